// The search request's "query" over real HTTP, checked against a plain reference: a generated
// history of mixed scripts, accents, emoji, entities and markup, random queries of every form
// built as structures (so the reference never reads the query's text), each answered by the
// agent and by a straightforward scan of the generated messages with ICU's folding.
#include "queryReference.h"

namespace {

// ---- The generated history

const std::vector<Convo> kConvos = {
    {"#bo.k/$alice;77aa", "Bo Kowalski"}, {"19:project@thread.skype", "Project Ürsula"},
    {"#ann/$alice;01", "Ann Lee"},        {"19:trip@thread.skype", "東京 trip"},
    {"#zoe/$alice;0f", "Zoë Ångström"},   {"19:cafe@thread.skype", "Café CREW"},
};

struct Person {
    const char* handle;
    const char* name;
};
const Person kPeople[] = {{"bo.k", "Bo Kowalski"},    {"ann", "Ann Lee"},
                          {"kenji", "Kenji 佐藤"},    {"zoe", "Zoë Ångström"},
                          {"alice", "Alice Liddell"}, {"ÉMILE", "Émile Zola"}};

const std::vector<std::string> kPieces = {"meet",
                                          "meeting",
                                          "unmeet",
                                          "Meet",
                                          "MEETING",
                                          "coffee",
                                          "Coffee",
                                          "café",
                                          "CAFÉ",
                                          "cafe",
                                          "Kaffee",
                                          "Über",
                                          "uber",
                                          "über",
                                          "Straße",
                                          "STRASSE",
                                          "strasse",
                                          "friday",
                                          "Friday",
                                          "w1",
                                          "w12",
                                          "w123",
                                          "tea",
                                          "TEA",
                                          "the",
                                          "at",
                                          "for",
                                          "me",
                                          "naïve",
                                          "naive",
                                          "Ñandú",
                                          "привет",
                                          "Привет",
                                          "мир",
                                          "ёлка",
                                          "Σίσυφος",
                                          "σίσυφος",
                                          "東京",
                                          "東京タワー",
                                          "京都",
                                          "タワー",
                                          "会いましょう",
                                          "한국어",
                                          "🎉",
                                          "🚧",
                                          "❤️",
                                          "❤",
                                          "👍🏽",
                                          "don&apos;t",
                                          "it&apos;s",
                                          "Q&amp;A",
                                          "&quot;final&quot;",
                                          "&lt;3",
                                          "&#233;t&#233;",
                                          "été",
                                          "<b>bold</b>",
                                          "<b>co</b>ffee",
                                          "<a href=\"http://coffee.example/tea\">link</a>",
                                          "<ss type=\"smile\">:)</ss>",
                                          "<quote author=\"bo\">old friday</quote>",
                                          "e-mail",
                                          "email",
                                          "3.14",
                                          "OR",
                                          "or",
                                          "-",
                                          ",",
                                          "!",
                                          "(draft)",
                                          "ﬁne",
                                          "İstanbul",
                                          "istanbul"};

std::vector<Msg> makeHistory(std::mt19937_64& rng, int n) {
    std::vector<Msg> out;
    // Spread over about two years from 2023-01-01, one second apart at least.
    int64_t t = 1672531200;
    for (int i = 0; i < n; ++i) {
        Msg m;
        t += 1 + static_cast<int64_t>(rng() % 40000);
        m.timestamp = t;
        const int words = 1 + static_cast<int>(rng() % 9);
        for (int w = 0; w < words; ++w) {
            if (w)
                m.body += (rng() % 7 == 0) ? "" : " ";
            m.body += kPieces[rng() % kPieces.size()];
        }
        m.convo = static_cast<int>(rng() % kConvos.size());
        const Person& p = kPeople[rng() % std::size(kPeople)];
        m.author = p.handle;
        m.authorName = p.name;
        m.chatname = kConvos[m.convo].chatname;
        out.push_back(std::move(m));
    }
    return out;
}

const std::vector<std::string> kTerms = {
    "meet",    "MEET", "meeting", "unm",  "me",      "cof",    "coffee",   "cafe",     "CAFÉ",
    "caf",     "kaf",  "uber",    "ÜBER", "strasse", "Straße", "stras",    "w1",       "w12",
    "w",       "tea",  "the",     "fri",  "naive",   "nandu",  "привет",   "ПРИ",      "елка",
    "σισυφος", "ΣΊΣ",  "東京",    "京",   "京都",    "タワ",   "会",       "한국",     "🎉",
    "🚧",       "❤",    "❤️",  "👍",    "don't",   "dont",   "it's",     "q&a",      "final",
    "3",       "été",  "ete",     "bold", "href",    "link",   "smile",    ":)",       "old",
    "e-mail",  "mail", "email",   "3.14", "or",      "fine",   "istanbul", "İSTANBUL", "x",
    "zzz",     "co"};
const std::vector<std::string> kPhrases = {"meet coffee", "coffee w1",  "coffee w",    "the meet",
                                           "東京タワー",  "京タ",       "cafe tea",    "don't meet",
                                           "q a",         "old friday", "naive nandu", "привет мир",
                                           "🎉 🎉",         "at the",     "for"};
const std::vector<std::string> kNames = {"bo",      "bo.k",  "BO.K",  "kow",  "ann",      "lee",
                                         "ann lee", "佐",    "kenji", "zoe",  "angstrom", "emile",
                                         "ÉMILE",   "alice", "li",    "owal", "zola",     "e"};
const std::vector<std::string> kChats = {"bo",   "project", "ursula", "ÜRS",  "thread", "77aa",
                                         "trip", "東京",    "zoe",    "cafe", "crew",   "CREW",
                                         "@",    "ann lee", "kow",    "#ann", "skype",  "oject"};
const std::vector<std::string> kDays = {"2023-01-01", "2023-03-26", "2023-06-30", "2023-10-29",
                                        "2024-01-01", "2024-02-29", "2024-06-15", "2025-01-01"};

Query randomQuery(std::mt19937_64& rng) {
    Query q;
    const int groups = 1 + static_cast<int>(rng() % 3);
    for (int g = 0; g < groups; ++g) {
        Group group;
        const int items = 1 + (rng() % 4 == 0 ? 1 : 0);
        for (int i = 0; i < items; ++i) {
            Item it;
            it.negated = rng() % 5 == 0;
            switch (rng() % 10) {
                case 0:
                case 1:
                case 2:
                case 3:
                    it.kind = Kind::Term;
                    it.text = kTerms[rng() % kTerms.size()];
                    break;
                case 4:
                case 5:
                    it.kind = Kind::Phrase;
                    it.text = kPhrases[rng() % kPhrases.size()];
                    break;
                case 6:
                    it.kind = Kind::From;
                    it.text = kNames[rng() % kNames.size()];
                    break;
                case 7:
                    it.kind = Kind::In;
                    it.text = kChats[rng() % kChats.size()];
                    break;
                case 8:
                    it.kind = Kind::After;
                    it.text = kDays[rng() % kDays.size()];
                    break;
                default:
                    it.kind = Kind::Before;
                    it.text = kDays[rng() % kDays.size()];
                    break;
            }
            // A negated lone "or" would be read as the word, which the reference also does;
            // a term "OR" between items would join them instead, so it is never drawn bare.
            if (it.kind == Kind::Term && it.text == "OR")
                it.text = "or";
            group.push_back(it);
        }
        q.push_back(group);
    }
    return q;
}

class QuerySearchTest : public EndpointsTest {
  protected:
    void fill(int n, uint64_t seed) {
        std::mt19937_64 rng(seed);
        history_ = makeHistory(rng, n);
        TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
        cache.exec("begin");
        for (size_t c = 0; c < kConvos.size(); ++c) {
            cache.addConversation(static_cast<int64_t>(c + 1), kConvos[c].displayname);
            cache.addChat(kConvos[c].chatname, static_cast<int64_t>(c + 1), "alice");
        }
        for (size_t i = 0; i < history_.size(); ++i) {
            const Msg& h = history_[i];
            TestMessage m;
            m.guid = std::vector<unsigned char>{0xee, static_cast<unsigned char>(i >> 8),
                                                static_cast<unsigned char>(i)};
            m.chatname = h.chatname;
            m.convoId = h.convo + 1;
            m.timestamp = h.timestamp;
            m.author = h.author;
            m.fromDispname = h.authorName;
            m.body = h.body;
            cache.addMessage(m);
        }
        // Rows no search returns: another type, an empty body.
        TestMessage other;
        other.chatname = kConvos[0].chatname;
        other.convoId = 1;
        other.timestamp = history_.back().timestamp + 1;
        other.type = 50;
        other.body = "coffee meet";
        cache.addMessage(other);
        other.type = 61;
        other.body = "";
        cache.addMessage(other);
        cache.exec("commit");
    }

    struct Answer {
        std::vector<int64_t> times;  // of the items, in order
        int64_t count = -1;
    };

    Answer ask(json request, bool jsonp) {
        request["skypeId"] = "alice";
        httplib::Result r = jsonp ? get("/skype/message/search.jsonp?callback=cb&data=" +
                                        httplib::detail::encode_query_param(request.dump()))
                                  : post("/skype/message/search.json", request.dump());
        EXPECT_TRUE(r);
        if (!r)
            return {};
        EXPECT_EQ(r->status, 200) << request.dump() << " -> " << r->body;
        std::string body = r->body;
        if (jsonp) {
            EXPECT_EQ(body.rfind("cb(", 0), 0u);
            body = body.substr(3, body.size() - 5);
        }
        Answer a;
        json j = json::parse(body);
        a.count = j["count"].get<int64_t>();
        for (const json& item : j["items"])
            a.times.push_back(std::stoll(item["datePublishedTimeStamp"].get<std::string>()) / 1000);
        return a;
    }

    // The reference's answer: newest first (times are distinct), paged as the row statement.
    Answer expect(const Query& q, const std::vector<std::string>& people, int64_t after,
                  int64_t before, int64_t skip, int64_t size) {
        std::vector<int64_t> all;
        for (const Msg& m : history_) {
            if (after && !(m.timestamp > after))
                continue;
            if (before && !(m.timestamp < before))
                continue;
            bool named = true;
            for (const std::string& p : people)
                named = named && likeContains(kConvos[m.convo].displayname, p);
            if (named && refMatch(q, m, kConvos))
                all.push_back(m.timestamp);
        }
        std::sort(all.rbegin(), all.rend());
        Answer a;
        a.count = static_cast<int64_t>(all.size());
        const size_t from = std::min<size_t>(skip > 0 ? skip : 0, all.size());
        const size_t to =
            size > 0 ? std::min(all.size(), from + static_cast<size_t>(size)) : all.size();
        a.times.assign(all.begin() + from, all.begin() + to);
        return a;
    }

    std::vector<Msg> history_;
};

// Asked twice over: with the account's index, which decides every form itself, and without
// one, where every row is read and decided.
class QueryFormsTest : public QuerySearchTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (!GetParam())
            noIndex_ = std::make_unique<ScopedEnv>("PLOVIK_SEARCH_INDEX", "off");
        QuerySearchTest::SetUp();
    }
    void TearDown() override {
        QuerySearchTest::TearDown();
        noIndex_.reset();
    }
    bool logged(const std::string& part) {
        const auto lines = form_->LogViewLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::unique_ptr<ScopedEnv> noIndex_;
};

INSTANTIATE_TEST_SUITE_P(IndexOrNot, QueryFormsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "EveryRowRead"; });

TEST_P(QueryFormsTest, EveryFormAgreesWithThePlainReference) {
    fill(1500, 18);
    if (GetParam()) {
        // The first search opens the account's index; the rounds start once it is built.
        ask({{"text", "coffee"}}, false);
        ASSERT_TRUE(waitUntil([&] { return logged("/alice/main.db built: "); }, 60s));
    }
    std::mt19937_64 rng(1818);
    int nonEmpty = 0;
    for (int round = 0; round < 220; ++round) {
        Query q = randomQuery(rng);
        while (!refSearchable(q))
            q = randomQuery(rng);
        json request = {{"query", render(q)}, {"text", "zzzz-never"}};
        std::vector<std::string> people;
        int64_t after = 0, before = 0, skip = 0, size = 0;
        switch (round % 5) {
            case 1:
                request["size"] = size = 20;
                break;
            case 2:
                request["people"] = "cafe";
                people = {"cafe"};
                request["size"] = size = 7;
                request["skip"] = skip = 3;
                break;
            case 3:
                request["afterDate"] = after = 1690000000;
                request["beforeDate"] = before = 1710000000;
                break;
            case 4:
                request["skip"] = skip = 25;
                break;
        }
        const Answer want = expect(q, people, after, before, skip, size);
        const Answer got = ask(request, round % 3 == 0);
        EXPECT_EQ(got.count, want.count) << request.dump();
        EXPECT_EQ(got.times, want.times) << request.dump();
        nonEmpty += want.count > 0;
    }
    // The history and the queries were made so that most queries find something.
    EXPECT_GT(nonEmpty, 110);
    EXPECT_EQ(logged("Search answered by the index"), GetParam());
    EXPECT_NE(logged("Search answered by a scan"), GetParam());
}

TEST_F(QuerySearchTest, UnreadableQueriesAreRefusedOnBothRoutes) {
    fill(10, 1);
    struct Case {
        const char* query;
        const char* reason;
    };
    const Case cases[] = {
        {"coffee and \"tea", "Query: unclosed quotation mark at 12"},
        {"tea from:", "Query: from: without a name at 5"},
        {"before:2024-02-30", "Query: before: \"2024-02-30\" is not a date (YYYY-MM-DD) at 1"},
    };
    for (const Case& c : cases) {
        const json request = {{"skypeId", "alice"}, {"query", c.query}};
        auto r = post("/skype/message/search.json", request.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << c.query;
        EXPECT_EQ(r->body, c.reason);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
        auto p = get("/skype/message/search.jsonp?data=" +
                     httplib::detail::encode_query_param(request.dump()));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->status, 400) << c.query;
        EXPECT_EQ(p->body, c.reason);
    }
}

// A blank query is no query: the text keeps its LIKE meaning ("meet" inside "unmeet", "%" a
// wildcard), and a query given beside a text is the search.
TEST_F(QuerySearchTest, TextKeepsItsMeaningWhenTheQueryIsBlank) {
    fill(400, 7);
    int64_t unmeet = 0, likeMeet = 0;
    for (const Msg& m : history_) {
        likeMeet += likeContains(m.body, "meet");
        unmeet += likeContains(m.body, "unmeet");
    }
    ASSERT_GT(unmeet, 0);
    EXPECT_EQ(ask({{"text", "meet"}, {"query", " \t"}}, false).count, likeMeet);
    EXPECT_EQ(ask({{"text", "meet"}}, true).count, likeMeet);
    const Answer words = ask({{"text", "meet"}, {"query", "meet"}}, false);
    EXPECT_EQ(words.count, expect({{{Kind::Term, false, "meet"}}}, {}, 0, 0, 0, 0).count);
    EXPECT_LT(words.count, likeMeet);
}

// Messages of the same second come in the order of the text search (the row statement's), on
// every page.
TEST_F(QuerySearchTest, MessagesOfOneSecondComeInTheTextSearchsOrder) {
    TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
    cache.exec("begin");
    for (size_t c = 0; c < kConvos.size(); ++c) {
        cache.addConversation(static_cast<int64_t>(c + 1), kConvos[c].displayname);
        cache.addChat(kConvos[c].chatname, static_cast<int64_t>(c + 1), "alice");
    }
    for (int i = 0; i < 90; ++i) {
        TestMessage m;
        m.guid = std::vector<unsigned char>{0xdd, static_cast<unsigned char>(i)};
        const int c = (i * 7) % static_cast<int>(kConvos.size());
        m.chatname = kConvos[c].chatname;
        m.convoId = c + 1;
        m.timestamp = 1700000000 + i / 9;  // nine messages a second
        m.author = "ann";
        m.fromDispname = "Ann Lee";
        m.body = "word " + std::to_string(i);
        cache.addMessage(m);
    }
    cache.exec("commit");
    const auto urls = [&](json request) {
        request["skypeId"] = "alice";
        auto r = post("/skype/message/search.json", request.dump());
        std::vector<std::string> out;
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        if (!r || r->status != 200)
            return out;
        const json answer = json::parse(r->body);
        for (const json& item : answer["items"])
            out.push_back(item["url"].get<std::string>());
        return out;
    };
    for (auto [skip, size] : {std::pair<int, int>{0, 0}, {7, 11}, {85, 20}, {-3, -1}}) {
        const auto text = urls({{"text", "word"}, {"skip", skip}, {"size", size}});
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(urls({{"query", "word"}, {"skip", skip}, {"size", size}}), text)
            << skip << " " << size;
    }
}

}  // namespace
