#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "db/messageDbFixture.h"
#include "mavContact.h"
#include "mavSearchCondition.h"
#include "mavSkypeDbController.h"
#include "ovContentItemCollection.h"
#include "ovJson.h"

namespace {

// The content items of a condition, built the way a search builds them.
std::unique_ptr<TovContentItemCollection> queryItems(TMavSkypeDbController& db,
                                                     const std::string& skypeId,
                                                     const TSqlCondition& where, int64_t size,
                                                     int64_t skip) {
    return QueryContentItems(db, db.getOwnerSkypeController(), skypeId, where, size, skip);
}
std::unique_ptr<TovContentItemCollection> queryItems(TMavSkypeDbController& db,
                                                     const std::string& skypeId,
                                                     const std::string& where, int64_t size,
                                                     int64_t skip) {
    return queryItems(db, skypeId, TSqlCondition{where, {}}, size, skip);
}

const char kPrefix[] =
    "select messages.id as id, quote(messages.guid) as guid, chatname, convo_id, timestamp, "
    "null as datestring, from_dispname, author, body_xml, conversations.displayname  from "
    "Messages left outer join conversations on messages.convo_id = conversations.id where "
    "Messages.type=61 and body_xml is not null and body_xml <> \"\" and ";

TEST(MessageStatements, RowStatementTexts) {
    struct Case {
        int64_t size, skip;
        std::string tail;
    };
    const Case cases[] = {
        {0, 0, " order by timestamp desc"},
        {25, 0, " order by timestamp desc limit 25"},
        {20, 40, " order by timestamp desc limit 20 offset 40"},
        {0, 40, " order by timestamp desc limit -1 offset 40"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TMavSkypeDbController::MakeQueryString("(1=1) ", c.size, c.skip),
                  kPrefix + std::string("(1=1) ") + c.tail);
}

TEST(MessageStatements, CountStatementText) {
    EXPECT_EQ(TMavSkypeDbController::MakeCountQueryString("oldoptions is null"),
              "select count(messages.id) from Messages left outer join conversations on "
              "messages.convo_id = conversations.id where Messages.type=61 and body_xml is not "
              "null and body_xml <> \"\" and oldoptions is null");
}

// Counts the connections opened and the statements run while it lives.
class SqlTrace {
  public:
    SqlTrace() {
        connections = 0;
        statements.clear();
        sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&onOpen));
    }
    ~SqlTrace() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&onOpen)); }
    static int count(const std::string& fragment) {
        int n = 0;
        for (const auto& s : statements)
            n += s.find(fragment) != std::string::npos;
        return n;
    }
    static inline int connections = 0;
    static inline std::vector<std::string> statements;

  private:
    static int onStatement(unsigned, void*, void* stmt, void*) {
        statements.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    }
    static int onOpen(sqlite3* db, char**, const sqlite3_api_routines*) {
        ++connections;
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &onStatement, nullptr);
        return SQLITE_OK;
    }
};

std::vector<unsigned char> bytes(std::initializer_list<unsigned char> b) {
    return b;
}

const std::string kChat1 = "#alice/$bob;1";
const std::string kChat2 = "#alice/$carol;2";
const std::string kChat3 = "#alice/$obrien;3";
const std::string kGhostChat = "#alice/$ghost;9";

class MessageQueries : public ::testing::Test {
  protected:
    MessageQueries() : db_(dir_.path(), "alice") {
        db_.addConversation(1, "Bob Smith, Alice");
        db_.addConversation(2, "\xc3\x89quipe caf\xc3\xa9");
        db_.addConversation(3, "O'Brien chat");
        db_.addChat(kChat1, 1, "alice bob");
        db_.addChat(kChat2, 2, "carol");
        db_.addContact("bob",
                       "B\xc3\xb6"
                       "b Smith",
                       "+1", "+2", "+3");
        db_.addContact("carol", "");
        db_.addContact("o'brien", "Pat O'Brien");
        const struct {
            int64_t id;
            std::optional<std::vector<unsigned char>> guid;
            std::string chat;
            int64_t convo, ts;
            int type;
            std::string author, disp;
            std::optional<std::string> body;
        } rows[] = {
            {1, bytes({0x00, 0xff, 0xab}), kChat1, 1, 1000, 61, "bob", "Bob", "hello world"},
            {2, bytes({1}), kChat1, 1, 2000, 61, "alice", "Alice", "it's fine"},
            {3, bytes({2}), kChat2, 2, 3000, 61, "carol", "Zo\xc3\xab",
             "caf\xc3\xa9 au lait\nline two"},
            {4, bytes({3}), kChat2, 2, 4000, 50, "carol", "Carol", "hello other type"},
            {5, bytes({4}), kChat1, 1, 5000, 61, "bob", "Bob", ""},
            {6, bytes({5}), kChat1, 1, 5500, 61, "bob", "Bob", std::nullopt},
            {7, bytes({6}), kGhostChat, 99, 6000, 61, "ghost", "Ghost", "hello from nowhere"},
            {8, std::nullopt, kChat1, 1, 7000, 61, "bob", "Bob", "50% off"},
            {9, bytes({7}), kChat3, 3, 8000, 61, "o'brien", "O'B", "500 apples"},
            {10, bytes({8}), kChat1, 1, 9000, 61, "bob", "Bob", "a_c and more"},
            {11, bytes({9}), kChat1, 1, 9500, 61, "bob", "Bob", "xabcx"},
        };
        for (const auto& r : rows) {
            TestMessage m;
            m.id = r.id;
            m.guid = r.guid;
            m.chatname = r.chat;
            m.convoId = r.convo;
            m.timestamp = r.ts;
            m.type = r.type;
            m.author = r.author;
            m.fromDispname = r.disp;
            m.body = r.body;
            db_.addMessage(m);
        }
        skype_.handle = "alice";
        skype_.fullName = "Alice Liddell";
        controller_ = std::make_shared<TMavSkypeDbController>(
            &skype_, dir_.path(), [this](const std::string& line) { log_.push_back(line); });
        skype_.useCacheController(controller_);
    }

    std::vector<int64_t> timestamps(const TSqlCondition& where, int64_t size = 0,
                                    int64_t skip = 0) {
        auto items = queryItems(*controller_, "alice", where, size, skip);
        auto& collection = dynamic_cast<TovContentItemCollection&>(*items);
        std::vector<int64_t> out;
        for (int i = 0; i < collection.Count(); ++i)
            out.push_back(collection.get(i)->datePublished);
        return out;
    }

    TOvContentItem* itemAt(TOvContentItemCollectionBase& items, int32_t timestamp) {
        auto& collection = dynamic_cast<TovContentItemCollection&>(items);
        for (int i = 0; i < collection.Count(); ++i)
            if (collection.get(i)->datePublished == timestamp)
                return collection.get(i);
        return nullptr;
    }

    TestDir dir_;
    TestProfileDb db_;
    CountingSkypeController skype_;
    std::vector<std::string> log_;
    std::shared_ptr<TMavSkypeDbController> controller_;
};

using V = std::vector<int64_t>;

// Only text messages with a body are rows, and the count counts exactly those.
TEST_F(MessageQueries, CountAndRowsSeeOnlyTextMessagesNewestFirst) {
    EXPECT_EQ(controller_->countMessages("alice", "1=1"), 8);
    EXPECT_EQ(timestamps({"1=1", {}}), (V{9500, 9000, 8000, 7000, 6000, 3000, 2000, 1000}));
    EXPECT_EQ(controller_->countMessages("alice", "timestamp > 100000"), 0);
}

TEST_F(MessageQueries, SizeAndSkip) {
    struct Case {
        int64_t size, skip;
        V expected;
    };
    const Case cases[] = {
        {2, 0, {9500, 9000}},
        {2, 3, {7000, 6000}},
        {0, 5, {3000, 2000, 1000}},
        {3, 7, {1000}},
        {0, 8, {}},
        {0, 0, {9500, 9000, 8000, 7000, 6000, 3000, 2000, 1000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timestamps({"1=1", {}}, c.size, c.skip), c.expected)
            << "size " << c.size << " skip " << c.skip;
}

TEST_F(MessageQueries, MissingConversationAndNullGuidStillComeBack) {
    auto items = queryItems(*controller_, "alice", "1=1", 0, 0);
    TOvContentItem* ghost = itemAt(*items, 6000);
    ASSERT_NE(ghost, nullptr);
    ASSERT_EQ(ghost->coAuthors.count(), 1);  // no participant is a contact
    EXPECT_EQ(ghost->coAuthors.get(0)->name, "");
    TOvContentItem* noGuid = itemAt(*items, 7000);
    ASSERT_NE(noGuid, nullptr);
    EXPECT_EQ(noGuid->url, "null");
    EXPECT_EQ(itemAt(*items, 1000)->url, "x00ffab");
}

TEST_F(MessageQueries, RowsBecomeItemsWithContactsAndParticipants) {
    auto items = queryItems(*controller_, "alice", "1=1", 0, 0);
    TOvContentItem* fromBob = itemAt(*items, 1000);
    ASSERT_NE(fromBob, nullptr);
    EXPECT_EQ(fromBob->author->name,
              "B\xc3\xb6"
              "b Smith");
    EXPECT_EQ(fromBob->author->mobilePhone, "+3");
    EXPECT_EQ(fromBob->tags, std::vector<std::string>{"alice"});
    ASSERT_EQ(fromBob->coAuthors.count(), 1);  // alice bob: only bob is a contact
    EXPECT_EQ(fromBob->coAuthors.get(0)->skypeHandle, "bob");

    TOvContentItem* fromMe = itemAt(*items, 2000);
    EXPECT_EQ(fromMe->author->name, "Alice Liddell");
    EXPECT_EQ(fromMe->author->skypeHandle, "");

    // Stored participants naming one person give way to the chat name: alice carol.
    TOvContentItem* fromCarol = itemAt(*items, 3000);
    EXPECT_EQ(fromCarol->author->name, "carol");
    ASSERT_EQ(fromCarol->coAuthors.count(), 1);
    EXPECT_EQ(fromCarol->coAuthors.get(0)->name, "carol");

    // Handles with an apostrophe are looked up like any other.
    TOvContentItem* fromObrien = itemAt(*items, 8000);
    EXPECT_EQ(fromObrien->author->name, "Pat O'Brien");
}

TEST_F(MessageQueries, SearchTextsAreValuesNotSql) {
    struct Case {
        std::string text, people;
        int64_t after, before;
        V expected;
    };
    const Case cases[] = {
        {"it's", "", 0, 0, {2000}},
        {"50%", "", 0, 0, {8000, 7000}},
        {"a_c", "", 0, 0, {9500, 9000}},
        {"'); drop table Messages; --", "", 0, 0, {}},
        {"HELLO", "", 0, 0, {6000, 1000}},
        {"", "bob", 0, 0, {9500, 9000, 7000, 2000, 1000}},
        {"", "Bob,Alice", 0, 0, {9500, 9000, 7000, 2000, 1000}},
        {"", "Bob,Carol", 0, 0, {}},
        {"", "\"O'Brien\"", 0, 0, {8000}},
        {"", "caf\xc3\xa9", 0, 0, {3000}},
        {"", ",", 0, 0, {9500, 9000, 8000, 7000, 3000, 2000, 1000}},
        {"", "", 2000, 8000, {7000, 6000, 3000}},
        {"hello", "", 1000, 0, {6000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.people);
        TSqlCondition where = BuildSearchCondition(c.text, c.people, c.after, c.before);
        // The count is the number of rows every page together returns.
        EXPECT_EQ(controller_->countMessages("alice", where), static_cast<int>(c.expected.size()));
        EXPECT_EQ(timestamps(where), c.expected);
    }
    EXPECT_EQ(controller_->countMessages("alice", "1=1"), 8);
}

TEST_F(MessageQueries, LogShowsTheStatementWithValuesInlined) {
    log_.clear();
    queryItems(*controller_, "alice", BuildSearchCondition("it's", "", 0, 0), 10, 0);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], kPrefix + std::string("(1=1 and body_xml like '%it''s%')  order by "
                                             "timestamp desc limit 10"));
}

TEST_F(MessageQueries, ConditionValuesMustMatchThePlaceholders) {
    EXPECT_THROW(controller_->countMessages("alice", TSqlCondition{"author = ?", {}}),
                 std::runtime_error);
    EXPECT_THROW(queryItems(*controller_, "alice", TSqlCondition{"1=1", {"x"}}, 0, 0),
                 std::runtime_error);
    EXPECT_EQ(controller_->countMessages("alice", TSqlCondition{"author = ?", {"o'brien"}}), 1);
}

TEST_F(MessageQueries, SqliteErrorsReachTheCaller) {
    try {
        controller_->countMessages("alice", "nosuch = 1");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no such column: nosuch");
    }
    EXPECT_THROW(queryItems(*controller_, "alice", "1=", 0, 0), std::runtime_error);
    EXPECT_THROW(controller_->rawQueryMessages("alice", "1=", 0, 0), std::runtime_error);
}

TEST_F(MessageQueries, MissingDatabaseIsNotCreated) {
    makeDirs(dir_ / "nobody");
    const std::string path = dir_.path() + "/nobody/main.db";
    for (int op = 0; op < 3; ++op) {
        try {
            if (op == 0)
                controller_->countMessages("nobody", "1=1");
            if (op == 1)
                queryItems(*controller_, "nobody", "1=1", 0, 0);
            if (op == 2)
                controller_->rawQueryMessages("nobody", "1=1", 0, 0);
            FAIL() << op;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MessageQueries, RawRowsKeepTheirConnection) {
    auto rows = controller_->rawQueryMessages("alice", "oldoptions is null", 3, 1);
    std::vector<std::string> guids;
    controller_.reset();  // the row set does not need the controller
    for (; !rows->Eof(); rows->Next()) {
        guids.push_back(rows->Row().text("guid"));
        EXPECT_FALSE(rows->Row().isNull("id"));
        EXPECT_TRUE(rows->Row().isNull("datestring"));
    }
    EXPECT_EQ(guids, (std::vector<std::string>{"X'08'", "X'07'", "NULL"}));
    rows->Next();  // past the end stays at the end
    EXPECT_TRUE(rows->Eof());

    auto none = skype_.cacheDbController()->rawQueryMessages("alice", "1=0", 0, 0);
    EXPECT_TRUE(none->Eof());
}

TEST_F(MessageQueries, Participants) {
    const std::pair<std::string, std::string> cases[] = {
        {kChat1, "alice bob"},     // stored with several names
        {kChat2, "alice carol"},   // stored with one name: from the chat name
        {kChat3, "alice obrien"},  // no row: from the chat name
        {"it's;x", "it's"},        // a quote in a chat name is just a character
        {"#a/$b/$c", "a b c"},    {"", ""},
    };
    for (const auto& [chat, expected] : cases)
        EXPECT_EQ(controller_->getParticipants("alice", chat), expected) << chat;
}

TEST_F(MessageQueries, Contacts) {
    auto bob = controller_->getContact("alice", "bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->name,
              "B\xc3\xb6"
              "b Smith");
    EXPECT_EQ(bob->workPhone, "+1");
    EXPECT_EQ(bob->homePhone, "+2");
    EXPECT_EQ(bob->mobilePhone, "+3");
    EXPECT_EQ(bob->emailAddress, "");
    EXPECT_EQ(bob->skypeHandle, "bob");
    auto carol = controller_->getContact("alice", "carol");
    ASSERT_NE(carol, nullptr);
    EXPECT_EQ(carol->name, "carol");
    EXPECT_EQ(controller_->getContact("alice", "nobody"), nullptr);
    EXPECT_EQ(controller_->getContact("alice", "x' or '1'='1"), nullptr);
    ASSERT_NE(controller_->getContact("alice", "o'brien"), nullptr);
}

TEST_F(MessageQueries, OneSearchUsesOneConnectionAndAsksEachLookupOnce) {
    SqlTrace trace;
    auto items = queryItems(*controller_, "alice", "1=1", 0, 0);
    ASSERT_EQ(items->Count(), 8);
    EXPECT_EQ(SqlTrace::connections, 1);
    // Authors bob, carol, ghost, o'brien; the participants add alice and obrien.
    EXPECT_EQ(SqlTrace::count("from Contacts"), 6);
    // Four chats among the rows.
    EXPECT_EQ(SqlTrace::count("from Chats"), 4);
    EXPECT_EQ(skype_.handleCalls, 1);
    EXPECT_EQ(skype_.fullNameCalls, 1);
}

TEST_F(MessageQueries, LookupsUseTheSignedInUsersDatabase) {
    TestProfileDb other(dir_.path(), "zoe");
    other.addContact("bob", "Bob as Zoe knows him");
    skype_.handle = "zoe";
    SqlTrace trace;
    auto items = queryItems(*controller_, "alice", "1=1", 0, 0);
    EXPECT_EQ(SqlTrace::connections, 2);
    EXPECT_EQ(itemAt(*items, 1000)->author->name, "Bob as Zoe knows him");
    EXPECT_EQ(itemAt(*items, 1000)->tags, std::vector<std::string>{"zoe"});
    // carol is unknown there: named after the message's display name.
    EXPECT_EQ(itemAt(*items, 3000)->author->name, "Zo\xc3\xab");
}

TEST_F(MessageQueries, SearchAnswerCarriesStoredTextUnchanged) {
    TSqlCondition where = BuildSearchCondition("", "", 2500, 0);
    const int count = controller_->countMessages("alice", where);
    auto items = queryItems(*controller_, "alice", where, 0, 0);
    const std::string answer = items->SearchAnswerJson(count);
    EXPECT_NE(answer.find("B\xc3\xb6"
                          "b Smith"),
              std::string::npos);
    EXPECT_EQ(answer.find("\\u00"), std::string::npos);

    nlohmann::json j = nlohmann::json::parse(answer);
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["count"], count);
    ASSERT_EQ(j["items"].size(), 6u);
    const nlohmann::json* cafe = nullptr;
    for (const auto& item : j["items"])
        if (item["datePublishedTimeStamp"] == "3000000")
            cafe = &item;
    ASSERT_NE(cafe, nullptr);
    EXPECT_EQ((*cafe)["content"], "caf\xc3\xa9 au lait\nline two");
    EXPECT_EQ((*cafe)["title"], "Zo\xc3\xab");
    EXPECT_EQ((*cafe)["text"], "Zo\xc3\xab");
    EXPECT_EQ((*cafe)["plainText"], "Zo\xc3\xab");
    EXPECT_EQ((*cafe)["url"], "x02");
    std::set<std::string> keys;
    for (const auto& member : cafe->items())
        keys.insert(member.key());
    EXPECT_EQ(keys, (std::set<std::string>{"nimboId", "id", "url", "title", "text", "plainText",
                                           "content", "datePublishedTimeStamp", "owner", "author",
                                           "tags", "coAuthors", "chatName", "chatTitle"}));
    // The chat's name and the conversation's name, as stored.
    EXPECT_EQ((*cafe)["chatName"], kChat2);
    EXPECT_EQ((*cafe)["chatTitle"], "\xc3\x89quipe caf\xc3\xa9");
    EXPECT_EQ((*cafe)["tags"], nlohmann::json::array({"alice"}));
    EXPECT_EQ((*cafe)["author"]["name"], "carol");

    // The minimal form has the items only, and text as stored.
    const std::string minimal = items->AsJson();
    EXPECT_EQ(minimal.rfind("{\"items\":[{", 0), 0u);
    EXPECT_NE(minimal.find("caf\xc3\xa9 au lait\nline two"), std::string::npos);
    EXPECT_EQ(minimal.find("\"count\""), std::string::npos);
}

// The stored bytes stay as they are; the answer shows U+FFFD for each one that is not UTF-8, so
// strict JSON parsers read it.
TEST_F(MessageQueries, InvalidUtf8IsReplacedInTheSearchAnswer) {
    TestMessage m;
    m.guid = bytes({0xaa});
    m.chatname = kChat1;
    m.convoId = 1;
    m.timestamp = 20000;
    m.author = "bob";
    m.fromDispname = "B\xff";
    m.body = "bad \xff byte\t";
    db_.addMessage(m);
    auto items = queryItems(*controller_, "alice", BuildSearchCondition("bad", "", 0, 0), 0, 0);
    const std::string answer = items->SearchAnswerJson(1);
    EXPECT_NE(answer.find("\"content\": \"bad \xef\xbf\xbd byte\\t\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"title\": \"B\xef\xbf\xbd\""), std::string::npos);
    EXPECT_EQ(answer.find('\xff'), std::string::npos);
    nlohmann::json parsed;
    EXPECT_TRUE(JsonTryParse(answer, parsed));
}

TEST_F(MessageQueries, CollectionRowsMatchItemsMadeOneByOne) {
    auto fromQuery = queryItems(*controller_, "alice", "1=1", 0, 0);
    auto& collection = dynamic_cast<TovContentItemCollection&>(*fromQuery);
    // The same rows, each made into an item on its own through the cache controller.
    TSqliteConnection connection(db_.path());
    auto stmt = connection.prepare(TMavSkypeDbController::MakeQueryString("1=1", 0, 0));
    TJsonWriter answer(TJsonStyle::Local, LOCAL_JSON_INDENT);
    answer.beginObject().key("items").beginArray();
    int index = 0;
    while (stmt->step()) {
        TOvContentItem single("", &skype_, *stmt, "");
        ASSERT_NE(collection.get(index), nullptr);
        EXPECT_EQ(collection.get(index)->asJson(), single.asJson()) << index;
        single.writeJson(answer);
        ++index;
    }
    answer.endArray().key("count").integer(3).endObject();
    EXPECT_EQ(index, collection.Count());
    EXPECT_EQ(collection.get(index), nullptr);
    // The search answer's items are those items with their chat's name and conversation name.
    nlohmann::json expected = nlohmann::json::parse(answer.text());
    auto rows = connection.prepare(TMavSkypeDbController::MakeQueryString("1=1", 0, 0));
    for (auto& item : expected["items"]) {
        ASSERT_TRUE(rows->step());
        item["chatName"] = rows->text("chatname");
        if (!rows->text("displayname").empty())
            item["chatTitle"] = rows->text("displayname");
    }
    EXPECT_EQ(nlohmann::json::parse(collection.SearchAnswerJson(3)), expected);

    // A collection made over the cache controller's look-ups gives the same answer.
    TSqliteStatement again(connection, TMavSkypeDbController::MakeQueryString("1=1", 0, 0));
    TovContentItemCollection direct("", &skype_, again);
    EXPECT_EQ(direct.SearchAnswerJson(3), collection.SearchAnswerJson(3));
}

// The answer written as the rows are read is the answer built whole, byte for byte, whatever
// the pieces it is handed on in.
TEST_F(MessageQueries, StreamedSearchAnswerIsTheWholeAnswer) {
    TestMessage odd;
    odd.guid = bytes({0xaa});
    odd.chatname = kChat1;
    odd.convoId = 1;
    odd.timestamp = 20000;
    odd.author = "bob";
    odd.fromDispname = "B\xff";
    odd.body = "bad \xff byte\t \"quoted\"";
    db_.addMessage(odd);
    struct Case {
        TSqlCondition where;
        int64_t size, skip;
        size_t pieceBytes;
    };
    const Case cases[] = {
        {BuildSearchCondition("", "", 0, 0), 0, 0, 64 * 1024},  // one piece
        {BuildSearchCondition("", "", 0, 0), 0, 0, 1},          // a piece per value
        {BuildSearchCondition("", "", 0, 0), 3, 2, 100},
        {BuildSearchCondition("bad", "", 0, 0), 0, 0, 10},
        {BuildSearchCondition("", "", 2500, 0), 0, 0, 300},
        {BuildSearchCondition("no such text", "", 0, 0), 0, 0, 1},  // no items
    };
    for (const Case& c : cases) {
        const std::string what = ReadableCondition(c.where) + " piece " +
                                 std::to_string(c.pieceBytes);
        std::unique_ptr<TovContentItemCollection> items;
        const int32_t count = controller_->searchMessages(
            "alice", c.where, c.size, c.skip, CollectContentItems(&skype_, items));
        const std::string whole = items->SearchAnswerJson(count);

        std::vector<std::string> pieces;
        TSearchAnswerStream stream(
            [&pieces](std::string_view piece) { pieces.emplace_back(piece); }, c.pieceBytes);
        stream.finish(controller_->searchMessages("alice", c.where, c.size, c.skip,
                                                  stream.items(&skype_)));
        std::string streamed;
        for (const std::string& piece : pieces) {
            EXPECT_FALSE(piece.empty()) << what;
            streamed += piece;
        }
        EXPECT_EQ(streamed, whole) << what;
        if (c.pieceBytes < 100) {
            EXPECT_GT(pieces.size(), 5u) << what;
        }
    }
}

// A sink that cannot take more stops the search at once: nothing more is read or written.
TEST_F(MessageQueries, AStreamedAnswerStopsWhenItsSinkThrows) {
    int pieces = 0;
    TSearchAnswerStream stream(
        [&pieces](std::string_view) {
            if (++pieces == 8)
                throw std::runtime_error("the client went");
        },
        1);
    EXPECT_THROW(controller_->searchMessages("alice", BuildSearchCondition("", "", 0, 0), 0, 0,
                                             stream.items(&skype_)),
                 std::runtime_error);
    EXPECT_EQ(pieces, 8);
}

}  // namespace
