// The browse routes over real HTTP on a small cache: a message among its neighbours, the chats,
// a chat's pages, and the timeline of a search.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <tuple>

#include "db/messageDbFixture.h"
#include "endpointFixture.h"
#include "localZone.h"

using json = nlohmann::json;

namespace {

// One chat of the fixture: name is the chat's key in the cache and in requests, title its
// conversation's title, participants a space-separated list that the routes answer as an array.
struct Chat {
    std::string name, title, participants;
};
const Chat kBob{"#bob/$alice;1", "Bob Stone", "bob alice"};
// The apostrophes check that names and titles with quotes are stored, filtered and matched as
// literal text.
const Chat kObrien{"#o'brien/$alice;2", "O'Brien's Chat", "o'brien alice"};
const Chat kTeam{"19:team@thread.skype", "Team", "alice bob carol dave"};
const Chat kDave{"#dave/$alice;4", "Dave", "dave alice"};
// Its messages come several to a second, which the paging test relies on.
const Chat kBurst{"#erin/$alice;5", "Erin", "erin alice"};

class ChatBrowseTest : public EndpointsTest {
  protected:
    // Builds one cache for alice inside one transaction; conversation ids run 1 to 5 in the order
    // of the array, so the convo passed to add below must match each chat's position there.
    void SetUp() override {
        EndpointsTest::SetUp();
        TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
        cache.exec("begin");
        const Chat* chats[] = {&kBob, &kObrien, &kTeam, &kDave, &kBurst};
        for (int c = 0; c < 5; ++c) {
            cache.addConversation(c + 1, chats[c]->title);
            cache.addChat(chats[c]->name, c + 1, chats[c]->participants);
        }
        // Bob: 30 messages a minute apart; between them messages of other chats and rows no
        // search returns, none of which may come into Bob's context.
        for (int i = 1; i <= 30; ++i) {
            // For message i, Bob's lands at base_ + 60i, Dave's interleaved one a second later and
            // the other row two seconds later, so for i = 15 they fall at base_ + 900, 901 and
            // 902.
            add(cache, 0xb0, i, kBob, 1, base_ + 60 * i, "bob", "Bob", "bob " + std::to_string(i));
            add(cache, 0xd0, i, kDave, 4, base_ + 60 * i + 1, "dave", "Dave", "interleaved");
            TestMessage other;
            other.chatname = kBob.name;
            other.convoId = 1;
            other.timestamp = base_ + 60 * i + 2;
            other.type = 50;
            other.body = "not a text message";
            cache.addMessage(other);
        }
        // Dave: 1200 more, a second apart, for the cap.
        for (int i = 1; i <= 1200; ++i)
            add(cache, 0xd1, i, kDave, 4, base_ + 100000 + i, "dave", "Dave",
                "dave " + std::to_string(i));
        // Erin: 25 messages, five to a second.
        for (int i = 0; i < 25; ++i)
            add(cache, 0xe0, i, kBurst, 5, base_ + 200000 + i / 5, "erin", "Erin",
                "erin " + std::to_string(i));
        // These two single messages are the latest of all, at +300000 and +400000, which fixes the
        // recency order of the chats list.
        add(cache, 0xa0, 1, kObrien, 2, base_ + 300000, "o'brien", "Ann O'Brien", "hello");
        add(cache, 0xa0, 2, kTeam, 3, base_ + 400000, "carol", "Carol", "latest");
        cache.exec("commit");
    }

    // Adds one text message whose guid is three bytes: the tag, then i split into a high and a low
    // byte, so indexes up to 65535 stay distinct under one tag; url() must build the same bytes.
    static void add(TestProfileDb& db, unsigned char tag, int i, const Chat& chat, int convo,
                    int64_t time, const std::string& author, const std::string& name,
                    const std::string& body) {
        TestMessage m;
        m.guid = std::vector<unsigned char>{tag, static_cast<unsigned char>(i >> 8),
                                            static_cast<unsigned char>(i)};
        m.chatname = chat.name;
        m.convoId = convo;
        m.timestamp = time;
        m.author = author;
        m.fromDispname = name;
        m.body = body;
        db.addMessage(m);
    }
    // Builds the url the routes expect from the same three bytes: "x" then two lowercase hex
    // digits each, so url(0xd1, 600) is "xd10258"; the buffer fits those 7 characters and the
    // terminator.
    static std::string url(unsigned char tag, int i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "x%02x%02x%02x", tag, (i >> 8) & 0xff, i & 0xff);
        return buf;
    }

    // Posts request (for alice unless it names an account).
    httplib::Result ask(const std::string& path, json request) {
        // skypeId is filled in only when absent, so a case can send an invalid or unknown account
        // exactly as given.
        if (!request.contains("skypeId"))
            request["skypeId"] = "alice";
        return post(path, request.dump());
    }
    // Posts and expects 200, reporting path, request and body otherwise; on a failed connection or
    // another status it answers a null json, which later expectations then fail on.
    json ok(const std::string& path, const json& request) {
        auto r = ask(path, request);
        EXPECT_TRUE(r);
        if (!r)
            return json();
        EXPECT_EQ(r->status, 200) << path << " " << request.dump() << " -> " << r->body;
        return r->status == 200 ? json::parse(r->body) : json();
    }
    // The content text of each item, in the order the route gave them.
    static std::vector<std::string> contents(const json& answer) {
        std::vector<std::string> out;
        for (const json& item : answer["items"])
            out.push_back(item["content"].get<std::string>());
        return out;
    }
    // Inclusive list of prefix plus number, counting down when from exceeds to: range("bob ", 3,
    // 1) gives "bob 3", "bob 2", "bob 1", the form the newest-first paging test uses.
    static std::vector<std::string> range(const std::string& prefix, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1)
            out.push_back(prefix + std::to_string(i));
        return out;
    }

    // Seconds; every message time in the fixture is an offset from it.
    const int64_t base_ = 1700000000;
};

// Each case names the hit, how many of Bob's messages to ask for on each side of it, the contents
// expected and whether more messages lie beyond either edge of the window.
TEST_F(ChatBrowseTest, ContextIsTheMessageAmongItsChatsNeighboursOldestFirst) {
    struct Case {
        int hit, before, after;
        std::vector<std::string> items;
        bool earlier, later;
    };
    // Asking past either end stops the window at Bob's first or last message with hasEarlier or
    // hasLater false; the last case reaches both ends at once, and none of the interleaved rows
    // may appear.
    const Case cases[] = {
        {15, 3, 3, range("bob ", 12, 18), true, true},
        {1, 20, 5, range("bob ", 1, 6), false, true},      // the chat's first message
        {30, 20, 20, range("bob ", 10, 30), true, false},  // its last
        {29, 0, 1, range("bob ", 29, 30), true, false},
        {2, 1, 28, range("bob ", 1, 30), false, false},
    };
    for (const Case& c : cases) {
        // before and after count Bob's own messages only, so the interleaved rows between them
        // take no slot.
        const json a = ok("/skype/message/context.json", {{"skypeId", "alice"},
                                                          {"url", url(0xb0, c.hit)},
                                                          {"before", c.before},
                                                          {"after", c.after}});
        EXPECT_EQ(contents(a), c.items) << c.hit;
        EXPECT_EQ(a["hasEarlier"], c.earlier) << c.hit;
        EXPECT_EQ(a["hasLater"], c.later) << c.hit;
        EXPECT_EQ(a["chat"]["name"], kBob.name);
        EXPECT_EQ(a["chat"]["title"], kBob.title);
        EXPECT_EQ(a["chat"]["participants"], json({"bob", "alice"}));
        // Items of the search's shape, the hit named by its url.
        const json& hit = a["items"][c.hit - std::max(1, c.hit - c.before)];
        EXPECT_EQ(hit["url"], url(0xb0, c.hit));
        // Message timestamps come back as decimal strings in milliseconds, hence the seconds
        // followed by three zeros.
        EXPECT_EQ(hit["datePublishedTimeStamp"], std::to_string(base_ + 60 * c.hit) + "000");
        EXPECT_EQ(hit["chatName"], kBob.name);
    }
}

// Both sides ask for far more than allowed; the window dave 100 to dave 1100 around the 600th
// shows each side cut to 500 rather than the request refused.
TEST_F(ChatBrowseTest, ContextReadsMoreThan500AsTheCap) {
    const json a =
        ok("/skype/message/context.json",
           {{"skypeId", "alice"}, {"url", url(0xd1, 600)}, {"before", 100000}, {"after", 9999}});
    // Dave's 30 interleaved messages come before the 1200.
    EXPECT_EQ(contents(a), range("dave ", 100, 1100));
    EXPECT_TRUE(a["hasEarlier"]);
    EXPECT_TRUE(a["hasLater"]);
}

// A bad or unknown url counts as a missing message, while a count that is negative, fractional, a
// text or a boolean is refused with the member's name.
TEST_F(ChatBrowseTest, ContextRefusesBadInputAndAnswers404ForAnUnknownUrl) {
    const struct {
        json request;
        int status;
        std::string body;
    } cases[] = {
        {{{"url", "xffffff"}}, 404, "Message not found"},
        {{{"url", "not a url"}}, 404, "Message not found"},
        {{{"url", url(0xb0, 1)}, {"before", -1}}, 400, "before must be a whole number from 0"},
        {{{"url", url(0xb0, 1)}, {"after", 2.5}}, 400, "after must be a whole number from 0"},
        {{{"url", url(0xb0, 1)}, {"after", "ten"}}, 400, "after must be a whole number from 0"},
        {{{"url", url(0xb0, 1)}, {"before", "5"}}, 400, "before must be a whole number from 0"},
        {{{"url", url(0xb0, 1)}, {"before", true}}, 400, "before must be a whole number from 0"},
        {json::object(), 400, "url parameter must be specified"},
        {{{"url", url(0xb0, 1)}, {"skypeId", "../bob"}}, 400, "Invalid skypeId"},
    };
    for (const auto& c : cases) {
        auto r = ask("/skype/message/context.json", c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.request.dump();
        EXPECT_EQ(r->body, c.body) << c.request.dump();
        // The wildcard origin header is required on refusals too.
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    }
    // Sent through post directly since ask takes a json value; malformed JSON must also answer
    // 400.
    auto r = post("/skype/message/context.json", "{not json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

// Every conversation route, in both forms, answers an account the cache holds no copy of with
// 404 and no path; a text where a number belongs is refused, whatever its digits.
TEST_F(ChatBrowseTest, UnknownAccountsAndNumbersGivenAsTextsAreRefused) {
    // Paths lack their suffix so each route is called both as ".json" by POST and as ".jsonp" by
    // GET.
    const std::pair<std::string, json> routes[] = {
        {"/skype/message/context", {{"url", url(0xb0, 1)}}},
        {"/skype/chats", json::object()},
        {"/skype/chat/messages", {{"name", kBob.name}}},
    };
    for (const auto& [path, request] : routes) {
        json unknown = request;
        unknown["skypeId"] = "nobody";
        auto posted = ask(path + ".json", unknown);
        // The JSONP form carries the request as a url-encoded data parameter beside the callback
        // name.
        auto script = get(path + ".jsonp?callback=cb&data=" +
                          httplib::detail::encode_query_param(unknown.dump()));
        // Both results are checked through pointers, so one set of expectations serves both forms.
        for (const auto& r : {&posted, &script}) {
            ASSERT_TRUE(*r) << path;
            EXPECT_EQ((*r)->status, 404) << path;
            EXPECT_EQ((*r)->body, "Account not found") << path;
        }
    }
    // Each entry gives a path, a request with one number sent as text, and the member the refusal
    // must name; the timestamp case shows even a numeral string of plausible size is refused.
    const std::tuple<std::string, json, std::string> texts[] = {
        {"/skype/message/context.json", {{"url", url(0xb0, 1)}, {"after", "5"}}, "after"},
        {"/skype/chats.json", {{"skip", "1"}}, "skip"},
        {"/skype/chats.json", {{"size", "2"}}, "size"},
        {"/skype/chat/messages.json", {{"name", kBob.name}, {"size", "5"}}, "size"},
        {"/skype/chat/messages.json",
         {{"name", kBob.name}, {"beforeTimeStamp", "1700000000000"}},
         "beforeTimeStamp"},
    };
    for (const auto& [path, request, member] : texts) {
        auto r = ask(path, request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << path << " " << request.dump();
        EXPECT_EQ(r->body, member + " must be a whole number from 0") << path;
    }
}

TEST_F(ChatBrowseTest, JsonpFormsAnswerTheSame) {
    const json request = {{"skypeId", "alice"}, {"url", url(0xb0, 3)}, {"before", 1}, {"after", 1}};
    auto r = get("/skype/message/context.jsonp?callback=cb&data=" +
                 httplib::detail::encode_query_param(request.dump()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(r->body.rfind("cb(", 0), 0u);
    // The body is the callback name and its parenthesis, the JSON, then two closing characters;
    // substr drops the three leading and two trailing ones before parsing, and hit 3 with one
    // neighbour each side gives bob 2 to bob 4.
    EXPECT_EQ(contents(json::parse(r->body.substr(3, r->body.size() - 5))), range("bob ", 2, 4));
    for (const char* path : {"/skype/chats.jsonp", "/skype/chat/messages.jsonp"}) {
        // Only the status and the callback prefix are checked for these two routes.
        const json q = {{"skypeId", "alice"}, {"name", kBob.name}};
        r = get(std::string(path) +
                "?callback=cb&data=" + httplib::detail::encode_query_param(q.dump()));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path << r->body;
        EXPECT_EQ(r->body.rfind("cb(", 0), 0u) << path;
    }
}

TEST_F(ChatBrowseTest, ChatsComeMostRecentlyActiveFirstFilteredAndPaged) {
    const auto names = [](const json& a) {
        std::vector<std::string> out;
        for (const json& c : a["items"])
            out.push_back(c["name"].get<std::string>());
        return out;
    };
    // Order follows each chat's latest message: Team at +400000, O'Brien +300000, Erin +200004,
    // Dave +101200, Bob +1800.
    json a = ok("/skype/chats.json", {{"skypeId", "alice"}});
    EXPECT_EQ(names(a), (std::vector<std::string>{kTeam.name, kObrien.name, kBurst.name, kDave.name,
                                                  kBob.name}));
    // count is the number of matching chats, not the page size, as the paged call below shows with
    // count 5 for two items.
    EXPECT_EQ(a["count"], 5);
    const json& bob = a["items"][4];
    EXPECT_EQ(bob["title"], kBob.title);
    EXPECT_EQ(bob["messages"], 30);  // the rows no search returns are not counted
    // lastTimeStamp is a number in milliseconds, unlike the string timestamps of message items.
    EXPECT_EQ(bob["lastTimeStamp"], (base_ + 60 * 30) * 1000);
    EXPECT_EQ(a["items"][0]["participants"], json({"alice", "bob", "carol", "dave"}));

    // No skypeId here, so ask fills in alice.
    a = ok("/skype/chats.json", {{"skip", 1}, {"size", 2}});
    EXPECT_EQ(names(a), (std::vector<std::string>{kObrien.name, kBurst.name}));
    EXPECT_EQ(a["count"], 5);

    // Matching ignores case over title, name and participants, and % and _ are taken literally, so
    // they match no chat.
    const std::pair<std::string, std::vector<std::string>> filters[] = {
        {"o'brien", {kObrien.name}},  // title and name, any case, with its apostrophe
        {"BRIEN'S", {kObrien.name}},
        {"dave", {kTeam.name, kDave.name}},  // a participant
        {"%", {}},                           // no wildcard
        {"_", {}},
    };
    for (const auto& [text, expected] : filters) {
        a = ok("/skype/chats.json", {{"text", text}});
        EXPECT_EQ(names(a), expected) << text;
        EXPECT_EQ(a["count"], expected.size()) << text;
    }
    // A negative skip is refused.
    auto r = ask("/skype/chats.json", {{"skip", -2}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(ChatBrowseTest, AChatsPagesWalkBackThroughEveryMessageOnce) {
    // The chat, the page size, and every message expected over all pages, newest first.
    struct Case {
        Chat chat;
        int size;
        std::vector<std::string> all;
    };
    const Case cases[] = {
        {kBob, 7, range("bob ", 30, 1)},
        {kBurst, 7, range("erin ", 24, 0)},  // five to a second: no second cut between pages
        {kBurst, 3, range("erin ", 24, 0)},  // a page smaller than a second takes it whole
        {kObrien, 10, {"hello"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        json request = {{"name", c.chat.name}, {"size", c.size}};
        // At most 40 pages, so a route that keeps answering hasEarlier ends the loop instead of
        // hanging; Bob's 30 messages at 7 a page need 5.
        for (int page = 0; page < 40; ++page) {
            const json a = ok("/skype/chat/messages.json", request);
            ASSERT_FALSE(a.is_null());
            EXPECT_EQ(a["chat"]["title"], c.chat.title);
            const auto got = contents(a);
            seen.insert(seen.end(), got.begin(), got.end());
            if (!a["hasEarlier"].get<bool>())
                break;
            // An empty page with hasEarlier still true could never advance the cursor.
            ASSERT_FALSE(got.empty());
            // The oldest item's millisecond timestamp becomes the cursor; stoll turns the string
            // into the number the route requires, since a text is refused.
            request["beforeTimeStamp"] =
                std::stoll(a["items"].back()["datePublishedTimeStamp"].get<std::string>());
        }
        // Within a second the order is the newest row first.
        EXPECT_EQ(seen, c.all) << c.chat.name << " " << c.size;
    }
    // An unknown chat answers 404 and a page size of 0 is refused.
    auto r = ask("/skype/chat/messages.json", {{"name", "#nobody/$alice;9"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "Chat not found");
    r = ask("/skype/chat/messages.json", {{"name", kBob.name}, {"size", 0}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

class TimelineTest : public EndpointsTest {
  protected:
    // Held for each test; the bucket boundaries below are expected to follow this zone's calendar.
    LocalZone zone_;
};

TEST_F(TimelineTest, BucketsFollowTheLocalCalendarWithEmptyOnesIncluded) {
    // Written without a transaction; the five messages are "tick 1" to "tick 5".
    TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
    cache.addConversation(1, "Bob");
    cache.addChat("#bob/$alice;1", 1, "bob alice");
    // 22:30 UTC on 31 December is already the new year here.
    const int64_t times[] = {local(2023, 12, 30, 23, 30), local(2023, 12, 31, 0, 0),
                             local(2024, 1, 1, 0, 30), local(2024, 3, 31, 23, 59, 59),
                             local(2024, 3, 1)};
    int i = 0;
    for (int64_t t : times) {
        TestMessage m;
        m.guid = std::vector<unsigned char>{0x70, static_cast<unsigned char>(++i)};
        m.chatname = "#bob/$alice;1";
        m.convoId = 1;
        m.timestamp = t;
        m.author = "bob";
        m.fromDispname = "Bob";
        m.body = "tick " + std::to_string(i);
        cache.addMessage(m);
    }
    const int64_t ms = 1000;
    struct Case {
        const char* unit;
        std::vector<std::array<int64_t, 3>> buckets;
    };
    // Each bucket is from, to and count, bounds in milliseconds; 2023 holds the 30 and 31 December
    // messages, and the month list keeps February though it is empty.
    const Case cases[] = {
        {"year",
         {{local(2023, 1, 1) * ms, local(2024, 1, 1) * ms, 2},
          {local(2024, 1, 1) * ms, local(2025, 1, 1) * ms, 3}}},
        {"month",
         {{local(2023, 12, 1) * ms, local(2024, 1, 1) * ms, 2},
          {local(2024, 1, 1) * ms, local(2024, 2, 1) * ms, 1},
          {local(2024, 2, 1) * ms, local(2024, 3, 1) * ms, 0},
          {local(2024, 3, 1) * ms, local(2024, 4, 1) * ms, 2}}},
    };
    // Asked before the account's index is built (every match read) and again once it answers
    // (the times from the index).
    const auto logged = [&](const std::string& part) {
        // Counts log view lines containing part, reading the log anew on each call.
        const auto lines = form_->LogViewLines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    const std::string byIndex = "Search answered by the index";
    size_t indexedBefore = 0;
    // Round 0 runs before the index exists; round 1 first waits up to 60 seconds for the build
    // line and notes how many searches the index had answered by then.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            ASSERT_TRUE(waitUntil([&] { return logged("/alice/main.db built: ") > 0; },
                                  std::chrono::seconds(60)));
            indexedBefore = logged(byIndex);
        }
        for (const Case& c : cases) {
            for (const char* form : {"text", "query"}) {
                const json a = [&] {
                    // Each search goes once with "text" and once with "query", the page held to 2
                    // while count and timeline still cover all five matches.
                    auto r = post("/skype/message/search.json", json({{"skypeId", "alice"},
                                                                      {form, "tick"},
                                                                      {"size", 2},
                                                                      {"timeline", c.unit}})
                                                                    .dump());
                    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "");
                    return r && r->status == 200 ? json::parse(r->body) : json();
                }();
                ASSERT_FALSE(a.is_null());
                EXPECT_EQ(a["count"], 5);
                EXPECT_EQ(a["items"].size(), 2u);  // the timeline covers every match, not the page
                std::vector<std::array<int64_t, 3>> got;
                for (const json& b : a["timeline"])
                    got.push_back({b["from"].get<int64_t>(), b["to"].get<int64_t>(),
                                   b["count"].get<int64_t>()});
                EXPECT_EQ(got, c.buckets) << c.unit << " " << form << " round " << round;
            }
        }
    }
    // Every search of the second round went to the index, its page and its timeline alike:
    // 2 units, 2 forms, 2 searches each.
    EXPECT_EQ(logged(byIndex) - indexedBefore, 8u);
    // Days: every day from the 30th of December to the 31st of March, in a row, summing up.
    auto r = post("/skype/message/search.json",
                  json({{"skypeId", "alice"}, {"text", "tick"}, {"timeline", "day"}}).dump());
    ASSERT_TRUE(r && r->status == 200);
    const json days = json::parse(r->body)["timeline"];
    // From 30 December 2023 to 31 March 2024: 2 days of December, 31 of January, 29 of the leap
    // February and 31 of March, 93 buckets.
    ASSERT_EQ(days.size(), 2u + 31 + 29 + 31);
    // Each day must start where the previous one ended and span 86400 seconds, so no day is
    // skipped or doubled.
    int64_t sum = 0, at = local(2023, 12, 30) * ms;
    for (const json& d : days) {
        EXPECT_EQ(d["from"], at);
        at = d["to"].get<int64_t>();
        EXPECT_EQ(at - d["from"].get<int64_t>(), 86400 * ms);
        sum += d["count"].get<int64_t>();
    }
    EXPECT_EQ(sum, 5);
    // The second bucket is 31 December, holding the one message at its midnight.
    EXPECT_EQ(days[1]["count"], 1);
}

// The two messages lie 29 years apart: about 349 month buckets are accepted while over ten
// thousand day buckets are refused; a null timeline answers with no timeline member.
TEST_F(TimelineTest, UnknownUnitsAndTooManyBucketsAreRefused) {
    TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
    cache.addConversation(1, "Bob");
    cache.addChat("#bob/$alice;1", 1, "bob alice");
    for (int i = 0; i < 2; ++i) {
        TestMessage m;
        m.guid = std::vector<unsigned char>{0x71, static_cast<unsigned char>(i)};
        m.chatname = "#bob/$alice;1";
        m.convoId = 1;
        m.timestamp = i == 0 ? local(1995, 1, 1) : local(2024, 1, 1);
        m.author = "bob";
        m.fromDispname = "Bob";
        m.body = "far apart";
        cache.addMessage(m);
    }
    // "week", an empty text and a number are refused as units.
    const std::pair<json, int> cases[] = {{"week", 400}, {"", 400},      {7, 400},
                                          {"day", 400},  {"month", 200}, {nullptr, 200}};
    for (const auto& [unit, status] : cases) {
        auto r = post("/skype/message/search.json",
                      json({{"skypeId", "alice"}, {"text", "far"}, {"timeline", unit}}).dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status) << unit.dump() << " " << r->body;
        if (status == 200) {
            EXPECT_EQ(json::parse(r->body).contains("timeline"), !unit.is_null());
        }
    }
}

}  // namespace
