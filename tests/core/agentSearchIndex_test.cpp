// The search index wired into the agent: searches over HTTP answered by the index are the LIKE
// answers byte for byte; saved and deleted messages reach it at once; it is kept through a
// restart, rebuilt when its file is damaged or the cache copy replaced the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "db/messageDbFixture.h"
#include "endpointFixture.h"
#include "mavSearchCondition.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "ovContentItemCollection.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char kByIndex[] = "Search answered by the index";
const char kByLike[] = "Search answered by LIKE";

struct TConversation {
    int64_t id;
    const char* displayname;  // nullptr: a conversation row without a display name
    const char* chatname;
};

// Names with wildcards and letters beyond ASCII, a group, one without a display name; messages
// of conversation 9 have no conversation row at all.
const TConversation kConversations[] = {
    {1, "Anna Berg", "#anna/$alice;1"},
    {2, "Bob Stone", "#bob/$alice;2"},
    {3, "Anna Berg, Bob Stone", "#anna/$;3"},
    {4, "Café Crew", "#cafe/$;4"},
    {5, "ÉCOLE team", "#ecole/$;5"},
    {6, "Project 50% off", "#promo/$;6"},
    {7, "under_score", "#under/$;7"},
    {8, nullptr, "#nameless/$;8"},
    {9, nullptr, "#orphan/$;9"},
};

// Bodies as the client stores them: XML-escaped, with wildcards and letters beyond ASCII.
const char* const kWords[] = {
    "the",       "the",      "the",        "meeting",
    "tomorrow",  "to",       "morrow",     "café",
    "Café",      "CAFÉ",     "résumé",     "naïve",
    "50%",       "a_b",      "don&apos;t", "it&apos;s",
    "&lt;b&gt;", "zanzibar", "lunch",      "e",
    "t",         "日本語",   "😀",          "x",
    "Meeting",   "THE",      "off",        "under_score",
    "100%",      "meet",     "ng",         "http://a.example/p?q=1&amp;r=2",
    "Anna",
};

class SearchIndexEndpoint : public EndpointsTest {
  protected:
    void SetUp() override {
        EndpointsTest::SetUp();
        cacheFolder_ = probe().skypeController()->cacheDataFolderValue();
        live_ = std::make_unique<TestProfileDb>(home_ / "Skype", "alice");
        cache_ = std::make_unique<TestProfileDb>(home_ / "PlovikChatSearch/cache", "alice");
        fillHistory(*cache_, 3000, 1);
        MakeCacheDatabase(cache_->path());  // as the agent's copy is made
    }

    // A generated history: ties within a second across chats, rows of other types, empty and
    // NULL bodies, two rows without a time stamp, and planted rows with words of their own.
    // More rows for a database that has some start at firstId.
    static void fillHistory(TestProfileDb& db, int messages, unsigned seed, int firstId = 1) {
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % n); };
        db.exec("begin");
        for (const TConversation& c : kConversations) {
            if (firstId != 1)
                break;
            if (c.id == 9)
                continue;
            if (c.displayname)
                db.addConversation(c.id, c.displayname);
            else
                db.exec("insert into Conversations (id, displayname) values (" +
                        std::to_string(c.id) + ", null)");
            db.addChat(c.chatname, c.id, "alice anna bob");
        }
        if (firstId == 1) {
            db.addContact("anna", "Anna Berg", "+4420", "", "+4477");
            db.addContact("bob", "Bob Stone");
        }
        const char* authors[] = {"alice", "anna", "bob", "carol"};
        int64_t stamp = 1600000000;
        for (int i = firstId; i < firstId + messages; ++i) {
            const TConversation& c = kConversations[pick(9)];
            TestMessage m;
            m.id = i;
            m.guid = std::vector<unsigned char>{0xab, static_cast<unsigned char>(i >> 8),
                                                static_cast<unsigned char>(i & 0xff)};
            m.chatname = c.chatname;
            m.convoId = c.id;
            stamp += pick(4);  // a quarter of the rows share their second with the one before
            m.timestamp = stamp;
            m.type = pick(20) == 0 ? 50 : 61;
            m.author = authors[pick(4)];
            m.fromDispname = m.author;
            std::string body;
            for (int w = 1 + pick(8); w > 0; --w)
                body += std::string(body.empty() ? "" : " ") + kWords[pick(std::size(kWords))];
            if (pick(50) == 0)
                body = "";
            m.body = body;
            if (pick(60) == 0)
                m.body.reset();
            if (i % 500 == 0) {
                m.type = 61;
                m.body = "planted" + std::to_string(i) + " the meeting";
            }
            db.addMessage(m);
        }
        if (firstId == 1)
            db.exec("update Messages set timestamp = null where id in (7, 8)");
        db.exec("commit");
    }

    // The search's answer over HTTP, for alice unless the request names an account.
    std::string search(json request) {
        if (!request.contains("skypeId"))
            request["skypeId"] = "alice";
        auto r = post("/skype/message/search.json", request.dump());
        return answer(r, request);
    }
    // The same on the JSONP route, the request in the "data" parameter.
    std::string searchJsonP(const json& request) {
        std::string data;
        for (unsigned char c : request.dump()) {
            static const char hex[] = "0123456789ABCDEF";
            if (std::isalnum(c))
                data += static_cast<char>(c);
            else
                data += std::string("%") + hex[c >> 4] + hex[c & 15];
        }
        return answer(get("/skype/message/search.jsonp?callback=cb&data=" + data), request);
    }
    std::string answer(const httplib::Result& r, const json& request) {
        EXPECT_TRUE(r) << request.dump();
        if (!r)
            return "";
        EXPECT_EQ(r->status, 200) << request.dump() << ": " << r->body;
        return r->body;
    }

    // The line that says which path answered the last search.
    std::string lastPath() {
        const auto lines = form_->LogViewLines();
        for (auto l = lines.rbegin(); l != lines.rend(); ++l)
            if (l->rfind("Search answered by ", 0) == 0)
                return *l;
        return "";
    }

    bool logged(const std::string& part) {
        const auto lines = form_->LogViewLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    size_t loggedCount(const std::string& part) {
        const auto lines = form_->LogViewLines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }

    // Waits until the index of alice's cache has been built n times.
    bool built(size_t n = 1) {
        return waitUntil([&] { return loggedCount("/alice/main.db built: ") >= n; }, 60s);
    }

    // The answer of the LIKE statements for the request, made as the search endpoint makes it,
    // by a cache controller without indexes.
    std::string likeAnswer(const json& request) {
        TMavSkypeDbController plain(probe().skypeController(), cacheFolder_, {});
        const TSqlCondition condition =
            BuildSearchCondition(request.value("text", ""), request.value("people", ""),
                                 request.value("afterDate", 0), request.value("beforeDate", 0));
        std::unique_ptr<TovContentItemCollection> items;
        const int64_t count = plain.searchMessages(
            "alice", condition, request.value("size", 0), request.value("skip", 0),
            CollectContentItems(probe().skypeController(), items));
        return items->SearchAnswerJson(count);
    }

    // Closes the agent and starts it again on the same home; between the two runs whileDown.
    void restart(const std::function<void()>& whileDown = {}) {
        client_.reset();
        form_.reset();
        if (whileDown)
            whileDown();
        port_ = freeTcpPort();
        env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_HTTP_PORT", std::to_string(port_)));
        form_ = MakeAgentCore(QStringList(), AliceClient(fake_));
        form_->StartUp();
        ASSERT_FALSE(form_->Terminating());
        openClient();
    }

    std::string indexFile() const { return cache_->path() + ".search"; }

    std::string cacheFolder_;
    std::unique_ptr<TestProfileDb> live_, cache_;
};

// Requests of every shape: words in many, few and no messages, fragments, wildcards, letters
// beyond ASCII and their case, people (quoted, empty names, wildcards), date bounds, paging.
// True when the text has 3 characters in a row without "%" or "_" among them.
bool indexable(const std::string& text) {
    size_t run = 0, longest = 0;
    for (unsigned char c : text) {
        if (c == '%' || c == '_')
            run = 0;
        else if ((c & 0xC0) != 0x80)
            longest = std::max(longest, ++run);
    }
    return longest >= 3;
}

std::vector<json> differentialRequests() {
    std::vector<json> requests = {
        {{"text", "the"}, {"size", 20}},
        {{"text", "the"}, {"size", 20}, {"skip", 40}},
        {{"text", "the"}, {"skip", 5}},
        {{"text", "the"}, {"size", -1}},
        {{"text", "the"}, {"size", 3}, {"skip", -5}},
        {{"text", "the"}, {"size", 20}, {"skip", 100000}},
        {{"text", "meeting"}},
        {{"text", "zanzibar"}, {"size", 5}},
        {{"text", "xylophone"}, {"size", 20}},
        {{"text", "to%morrow"}, {"size", 20}},
        {{"text", "meet_ng"}, {"size", 10}},
        {{"text", "50%"}, {"size", 20}},
        {{"text", "a_b"}, {"size", 20}},
        {{"text", "café"}, {"size", 20}},
        {{"text", "CAFÉ"}, {"size", 20}},
        {{"text", "cafÉ"}, {"size", 20}},
        {{"text", "naïve résumé"}},
        {{"text", "don&apos;t"}, {"size", 20}},
        {{"text", "don't"}, {"size", 20}},
        {{"text", "日本語"}, {"size", 20}},
        {{"text", "😀 x"}},
        {{"text", "e t"}, {"size", 20}},
        {{"text", "&amp;r=2"}, {"size", 20}},
        {{"text", "planted1500"}},
        {{"text", "the"}, {"people", "Anna"}, {"size", 20}},
        {{"text", "lunch"}, {"people", "anna bob"}},
        {{"text", "the"}, {"people", "\"Anna Berg\""}, {"size", 20}},
        {{"text", "the"}, {"people", "Anna,"}, {"size", 20}},
        {{"text", "the"}, {"people", "50%"}, {"size", 20}},
        {{"text", "meeting"}, {"people", "under_score"}},
        {{"text", "the"}, {"people", "café"}, {"size", 20}},
        {{"text", "the"}, {"afterDate", 1600001000}, {"beforeDate", 1600002000}, {"size", 20}},
        {{"text", "meeting"}, {"afterDate", 1600003000}, {"size", 20}, {"skip", 3}},
        {{"text", "the"}, {"beforeDate", 1600000100}},
    };
    std::mt19937 random(7);
    const auto pick = [&](size_t n) { return random() % n; };
    const char* people[] = {"Anna", "bob", "Crew", "team", "\"Bob Stone\""};
    for (int i = 0; i < 50; ++i) {
        std::string word = kWords[pick(std::size(kWords))];
        std::string text = word;
        switch (pick(4)) {
            case 0:  // a fragment of a word, cut between characters
                if (word.size() > 3) {
                    size_t from = pick(word.size() - 2);
                    size_t end = std::min(word.size(), from + 3 + pick(word.size() - from - 2));
                    const auto continuation = [&](size_t p) {
                        return p < word.size() &&
                               (static_cast<unsigned char>(word[p]) & 0xC0) == 0x80;
                    };
                    while (continuation(from))
                        --from;
                    while (continuation(end))
                        ++end;
                    text = word.substr(from, end - from);
                }
                break;
            case 1:  // two words with a blank or a wildcard between them
                text = word + " %_"[pick(3)] + kWords[pick(std::size(kWords))];
                break;
            default:
                break;
        }
        json r = {{"text", text}, {"size", json::array({0, 1, 20, 100})[pick(4)]}};
        if (pick(3) == 0)
            r["skip"] = pick(60);
        if (pick(4) == 0)
            r["people"] = people[pick(std::size(people))];
        if (pick(4) == 0) {
            r["afterDate"] = 1600000000 + static_cast<int64_t>(pick(4000));
            r["beforeDate"] = r["afterDate"].get<int64_t>() + static_cast<int64_t>(pick(3000));
        }
        requests.push_back(r);
    }
    return requests;
}

}  // namespace

// The first search of an account finds its index still being built and is answered by LIKE; once
// built, the index answers, with the same bytes.
TEST_F(SearchIndexEndpoint, TheFirstSearchFallsBackWhileTheIndexIsBuilt) {
    const json request = {{"text", "the"}, {"size", 20}};
    const std::string first = search(request);
    EXPECT_EQ(lastPath(), kByLike);
    ASSERT_TRUE(built());
    EXPECT_EQ(search(request), first);
    EXPECT_EQ(lastPath(), kByIndex);
}

// Many searches over HTTP, first with the index switched off, then with it: the same bytes.
TEST_F(SearchIndexEndpoint, IndexAnswersAreTheLikeAnswersByteForByte) {
    const std::vector<json> requests = differentialRequests();
    std::vector<std::string> like;
    {
        ScopedEnv off("PLOVIK_SEARCH_INDEX", "off");
        probe().skypeController()->SetCacheDataFolder(cacheFolder_);
        for (const json& r : requests) {
            like.push_back(search(r));
            EXPECT_EQ(lastPath(), kByLike) << r.dump();
        }
        EXPECT_FALSE(fileExists(indexFile())) << "no index without the switch";
        like.push_back(searchJsonP({{"skypeId", "alice"}, {"text", "planted2500"}}));
    }
    probe().skypeController()->SetCacheDataFolder(cacheFolder_);  // opens alice's index at once
    ASSERT_TRUE(built());
    size_t byIndex = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(search(requests[i]), like[i]) << requests[i].dump();
        // Only texts without 3 characters in a row free of wildcards are left to LIKE.
        const std::string text = requests[i]["text"];
        EXPECT_EQ(lastPath(), indexable(text) ? kByIndex : kByLike) << requests[i].dump();
        byIndex += lastPath() == kByIndex;
    }
    EXPECT_EQ(searchJsonP({{"skypeId", "alice"}, {"text", "planted2500"}}), like.back());
    EXPECT_EQ(lastPath(), kByIndex);
    EXPECT_GT(byIndex, requests.size() * 3 / 4) << byIndex << " of " << requests.size();
    EXPECT_GT(json::parse(like[0])["count"].get<int>(), 1000) << "a word in many messages";
}

// A message that the client reports reaches the index with its row: found at once, first.
TEST_F(SearchIndexEndpoint, AMessageSavedByThePipelineIsFoundAtOnce) {
    search({{"text", "the"}});
    ASSERT_TRUE(built());
    fake_->addUser({"bob", "Bob Stone", "", "", ""});
    fake_->addChat({"#bob/$alice;2", "Bob", "", {"alice", "bob"}});
    fake_->raiseMessageStatus(
        {"xab7777", "#bob/$alice;2", "alice", "Alice Liddell", "brandnewword & the <end>"},
        cmsSent);
    for (const json& r : {json{{"text", "brandnewword"}}, json{{"text", "the"}, {"size", 5}},
                          json{{"text", "&amp; the &lt;"}, {"people", "Bob"}}}) {
        const std::string answer = search(r);
        EXPECT_EQ(lastPath(), kByIndex) << r.dump();
        EXPECT_EQ(answer, likeAnswer(r)) << r.dump();
        const json parsed = json::parse(answer);
        ASSERT_FALSE(parsed["items"].empty()) << r.dump();
        EXPECT_EQ(parsed["items"][0]["url"], "xab7777") << r.dump();
    }
}

// A message saved after the index was built is found by the query language's words, accents,
// markup and entities included (the client's text is stored encoded, its "<" and "&" as
// entities), and by its author.
TEST_F(SearchIndexEndpoint, AMessageSavedAfterAQuerySearchIsFoundByItsFoldedWords) {
    search({{"text", "the"}});
    ASSERT_TRUE(built());
    const auto count = [&](const std::string& query) {
        const json answer = json::parse(search({{"query", query}, {"size", 5}}));
        EXPECT_EQ(lastPath(), "Search answered by the index") << query;
        return answer;
    };
    const int64_t before = count("grusse")["count"];
    fake_->addUser({"bob", "Bob Stone", "", "", ""});
    fake_->addChat({"#bob/$alice;2", "Bob", "", {"alice", "bob"}});
    fake_->raiseMessageStatus(
        {"xab7778", "#bob/$alice;2", "alice", "Alice Liddell", "Viele Gr\xC3\xBC\xC3\x9F" "e <b>aus</b> Z\xC3\xBCrich"},
        cmsSent);
    fake_->raiseMessageStatus(
        {"xab7779", "#bob/$alice;2", "alice", "Alice Liddell", "GRUSSE from a plain message"},
        cmsSent);
    const json found = count("grusse");
    EXPECT_EQ(found["count"].get<int64_t>(), before + 2);
    ASSERT_FALSE(found["items"].empty());
    EXPECT_EQ(found["items"][0]["url"], "xab7779");
    const json zurich = count("zurich aus");
    ASSERT_FALSE(zurich["items"].empty());
    EXPECT_EQ(zurich["items"][0]["url"], "xab7778");
    EXPECT_EQ(count("\"viele gr\"")["items"][0]["url"], "xab7778");
    EXPECT_EQ(count("from:alice grusse")["count"].get<int64_t>(),
              count("from:\"alice liddell\" grusse")["count"].get<int64_t>());
    EXPECT_GE(count("from:liddell grusse")["count"].get<int64_t>(), 2);
}

// Deletes through the endpoint, by GUID and by range, are gone from the index's answers at once.
TEST_F(SearchIndexEndpoint, DeletedMessagesAreGoneAtOnce) {
    search({{"text", "the"}});
    ASSERT_TRUE(built());
    const json planted = {{"text", "planted"}};
    const int before = json::parse(search(planted))["count"];
    ASSERT_EQ(before, 6);

    auto r = post("/skype/message/delete.json",
                  R"({"skypeId": "alice", "guidList": ["AB05DC", "AB01F4"]})");  // 1500, 500
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(search({{"text", "planted1500"}}))["count"], 0);
    EXPECT_EQ(lastPath(), kByIndex);
    EXPECT_EQ(json::parse(search(planted))["count"], before - 2);

    // Rows 1000 to 2000 lie inside this range (and rows that share their seconds).
    TSqliteConnection c(cache_->path());
    auto stamp = c.prepare("select timestamp from Messages where id = ?");
    const auto stampOf = [&](int id) {
        stamp->bindInt64(1, id);
        EXPECT_TRUE(stamp->step());
        const int64_t t = stamp->columnInt64(0);
        stamp->reset();
        return t;
    };
    const int64_t after = stampOf(1000) - 1, until = stampOf(2000) + 1;
    r = post("/skype/message/delete.json",
             json{{"skypeId", "alice"}, {"afterDate", after}, {"beforeDate", until}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    for (const json& q : {planted, json{{"text", "the"}, {"size", 20}, {"skip", 300}},
                          json{{"text", "meeting"}, {"afterDate", after - 100}, {"size", 50}}}) {
        EXPECT_EQ(search(q), likeAnswer(q)) << q.dump();
        EXPECT_EQ(lastPath(), kByIndex) << q.dump();
    }
    EXPECT_EQ(json::parse(search(planted))["count"], before - 4);  // 1000 and 2000 went too
}

// A delete that names the agent's own cache folder as the folder to delete from goes through the
// cache's controller: the index forgets the messages at once, as for any other delete.
TEST_F(SearchIndexEndpoint, ADeleteNamingTheCacheFolderKeepsTheIndexInStep) {
    search({{"text", "the"}});
    ASSERT_TRUE(built());
    ASSERT_EQ(json::parse(search({{"text", "planted1500"}}))["count"], 1);
    for (const std::string& folder : {cacheFolder_, cacheFolder_ + "/./"}) {
        auto r = post("/skype/message/delete.json",
                      json{{"skypeId", "alice"}, {"guidList", {"AB05DC"}}, {"manualLocation", true},
                           {"dbFolderPath", folder}}
                          .dump());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(search({{"text", "planted1500"}}))["count"], 0) << folder;
        EXPECT_EQ(lastPath(), kByIndex);
    }
}

// The index saved when the agent closes is loaded by the next run without a build, with the
// message saved during the first run in it.
TEST_F(SearchIndexEndpoint, TheIndexIsKeptThroughARestart) {
    search({{"text", "the"}});
    ASSERT_TRUE(built());
    ASSERT_TRUE(waitUntil([&] { return fileExists(indexFile()); }));  // saved after the build
    const auto savedAfterBuild = std::filesystem::last_write_time(indexFile());
    fake_->addChat({"#bob/$alice;2", "Bob", "", {"alice", "bob"}});
    fake_->raiseMessageStatus({"xab7778", "#bob/$alice;2", "alice", "Alice", "keptword"}, cmsSent);

    restart();
    EXPECT_GT(std::filesystem::last_write_time(indexFile()), savedAfterBuild) << "saved at close";
    ASSERT_TRUE(waitUntil([&] { return logged("/alice/main.db loaded"); }, 30s));
    const json kept = {{"text", "keptword"}};
    EXPECT_EQ(json::parse(search(kept))["count"], 1);
    EXPECT_EQ(lastPath(), kByIndex);
    EXPECT_EQ(search({{"text", "the"}, {"size", 20}}), likeAnswer({{"text", "the"}, {"size", 20}}));
    EXPECT_FALSE(logged("/alice/main.db built: ")) << "nothing was built again";
    EXPECT_FALSE(logged("being built"));
}

// A damaged index file is found when the account is first searched after a restart, and built
// again; the searches meanwhile are answered by LIKE, and right all along.
TEST_F(SearchIndexEndpoint, ADamagedIndexFileIsBuiltAgain) {
    fillHistory(*cache_, 20000, 3, 3001);  // a build that takes a while
    search({{"text", "the"}});
    ASSERT_TRUE(built());
    const json request = {{"text", "meeting"}, {"size", 20}};
    const std::string right = search(request);
    // The account's folder is away while the agent starts, so that the first search opens the
    // index: the build then starts with that search, which must fall back.
    const std::string account = home_ / "PlovikChatSearch/cache/alice";
    const std::string aside = home_ / "PlovikChatSearch/alice-aside";
    restart([&] {
        const auto size = std::filesystem::file_size(indexFile());
        std::fstream f(indexFile(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(size / 2));
        char c = 0;
        f.get(c);
        f.seekp(static_cast<std::streamoff>(size / 2));
        f.put(static_cast<char>(c ^ 0x20));
        f.close();
        std::filesystem::rename(account, aside);
    });
    std::filesystem::rename(aside, account);
    std::vector<std::string> paths;
    for (bool built = false; !built;) {
        EXPECT_EQ(search(request), right);
        paths.push_back(lastPath());
        // The build is logged before the index answers: a search answered before the line
        // came from the LIKE statements.
        built = logged("/alice/main.db built: ");
        if (!built) {
            EXPECT_EQ(paths.back(), kByLike) << "no answer from a damaged index";
        }
        ASSERT_LT(paths.size(), 2000u);
    }
    EXPECT_EQ(paths.front(), kByLike);
    EXPECT_EQ(search(request), right);
    EXPECT_EQ(lastPath(), kByIndex);
    EXPECT_TRUE(logged("building it again")) << "the damage is reported";
    EXPECT_FALSE(logged("/alice/main.db loaded"));
    restart();
    EXPECT_TRUE(waitUntil([&] { return logged("/alice/main.db loaded"); }, 30s))
        << "the file written by the new build is whole";
}

// "/prepare" replaces the cached database with a new copy: its index is built again, and the
// searches meanwhile give the old copy's answer or the new one's, never a mix.
TEST_F(SearchIndexEndpoint, APreparationLeadsToARebuild) {
    const json requests[] = {{{"text", "the"}, {"size", 20}}, {{"text", "planted"}}};
    // The signed-in user's own name comes from the client while it runs: it stays closed, so
    // that the answers differ only by the copy they come from.
    fake_->setRunning(false);
    search(requests[0]);
    ASSERT_TRUE(built());
    std::vector<std::string> before;
    for (const json& r : requests)
        before.push_back(search(r));
    fillHistory(*live_, 4000, 2);

    auto prepare = get("/prepare");
    ASSERT_TRUE(prepare);
    ASSERT_EQ(prepare->body, "OK");
    std::vector<std::vector<std::string>> seen(std::size(requests));
    while (probe().Preparing || !logged("is built again for the new copy") ||
           loggedCount("/alice/main.db built: ") < 2) {
        for (size_t i = 0; i < std::size(requests); ++i)
            seen[i].push_back(search(requests[i]));
        ASSERT_LT(seen[0].size(), 2000u);
    }
    EXPECT_FALSE(probe().lastErrorValue().size()) << probe().lastErrorValue();
    for (size_t i = 0; i < std::size(requests); ++i) {
        const std::string after = likeAnswer(requests[i]);
        ASSERT_NE(after, before[i]) << "the new copy answers differently";
        for (const std::string& answer : seen[i])
            EXPECT_TRUE(answer == before[i] || answer == after)
                << requests[i].dump() << "\n"
                << answer.substr(0, 3000) << "\nBEFORE\n"
                << before[i].substr(0, 3000) << "\nAFTER\n"
                << after.substr(0, 3000);
        EXPECT_EQ(search(requests[i]), after);
        EXPECT_EQ(lastPath(), kByIndex);
    }
    EXPECT_EQ(json::parse(search(requests[1]))["count"], 8) << "the new copy's planted rows";
}
