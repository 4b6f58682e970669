// Writes to a profile database: new messages and chats, deletes, marks, the preparation pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db/messageDbFixture.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class DbWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = std::make_unique<TestProfileDb>(dir_.path(), "alice");
        controller_ = std::make_shared<TMavSkypeDbController>(
            &skype_, dir_.path(), [this](const std::string& l) { log_.push_back(l); });
        skype_.handle = "alice";
        skype_.useCacheController(controller_);
    }

    // One value of the database, read on a connection of the test's own.
    std::string value(const std::string& sql) {
        TSqliteConnection c(db_->path());
        auto s = c.prepare(sql);
        return s->step() ? s->columnText(0) : "<no row>";
    }
    int64_t number(const std::string& sql) { return std::stoll(value(sql)); }

    TNewMessage message(const std::string& chat, const std::string& guid) {
        TNewMessage m;
        m.chatName = chat;
        m.guid = guid;
        m.body = "fish & <chips>";
        m.authorHandle = "bob";
        m.authorName = "Bob Stone";
        m.participants = "Bob Stone | Alice";
        m.participantCount = 2;
        m.newChatDisplayNames = "Bob Stone Alice";
        m.newChatHandles = "bob alice";
        return m;
    }

    // Messages 1..n with the GUIDs AB01, AB02, ..., one second apart from 1001 on.
    void addMessages(int n) { addBobChat(*db_, n, 1000, 1); }

    TestDir dir_;
    std::unique_ptr<TestProfileDb> db_;
    CountingSkypeController skype_;
    std::shared_ptr<TMavSkypeDbController> controller_;
    std::vector<std::string> log_;
};

}  // namespace

TEST(GuidForms, BlobOfAClientGuidAndBytesOfQuotedDigits) {
    EXPECT_EQ(GuidBlob("x0a1b"), (std::vector<unsigned char>{0x0a, 0x1b}));
    EXPECT_EQ(GuidBlob("xAB"), (std::vector<unsigned char>{0xab}));
    // Half as long as the whole text; digits stop at the first other character.
    EXPECT_EQ(GuidBlob("x0aZZ"), (std::vector<unsigned char>{0x0a, 0x00}));
    EXPECT_EQ(GuidBlob("x" + std::string(64, 'f')).size(), 32u);
    EXPECT_EQ(GuidBytesOfDigits("0A1B"), std::optional<std::string>("\x0a\x1b"));
    for (const char* other : {"0a1b", "x0A1B", "0A1", "0G"})
        EXPECT_FALSE(GuidBytesOfDigits(other)) << other;
}

// A message of a chat the database does not know brings its conversation and chat rows, all
// pointing at the same conversation; a known chat adds the message alone. Chat names with an
// apostrophe are values like any other.
TEST_F(DbWrites, SavingMakesTheChatWhenNeededAndFindsItAgain) {
    db_->addConversation(7, "Earlier");
    int n = 0;
    for (const std::string chat : {"#o'brien/$alice;1", "#o'brien/$alice;1", "#carol/$alice;2"})
        controller_->saveMessage("alice", message(chat, "x0a0" + std::to_string(++n)));

    EXPECT_EQ(number("select count(*) from Conversations"), 3);
    EXPECT_EQ(number("select count(*) from Chats"), 2);
    EXPECT_EQ(value("select conv_dbid from Chats where name = '#o''brien/$alice;1'"), "8");
    EXPECT_EQ(value("select participants from Chats where name = '#o''brien/$alice;1'"),
              "bob alice");
    EXPECT_EQ(value("select displayname from Conversations where id = 8"), "Bob Stone Alice");
    EXPECT_EQ(number("select count(*) from Messages where convo_id = 8"), 2);
    EXPECT_EQ(number("select count(*) from Messages where convo_id = 9"), 1);
    EXPECT_EQ(value("select body_xml || '|' || reason || '|' || author || '|' || from_dispname || "
                    "'|' || type || '|' || participant_count || '|' || quote(guid) from Messages "
                    "limit 1"),
              "fish &amp; &lt;chips&gt;|Bob Stone | Alice|bob|Bob Stone|61|2|X'0A01'");
    const int64_t now = GetTimeStamp();
    EXPECT_LE(std::abs(number("select max(timestamp) from Messages") - now), 5);
    // The saved message is found by its GUID in the quoted form.
    EXPECT_EQ(controller_->getMessageIdByGuid("alice", "X'0A03'"), 3);
    EXPECT_EQ(controller_->getMessageIdByGuid("alice", "X'FFFF'"), -1);
    EXPECT_EQ(log_.back(), "getMessageIdByGuid: select id from Messages where quote(guid) = \"X'FFFF'\"");
    // A GUID that comes again (a message edited, or reported again after a restart) changes
    // the stored message instead of adding a second one.
    TNewMessage edited = message("#o'brien/$alice;1", "x0a01");
    edited.body = "fish & chips, edited";
    controller_->saveMessage("alice", edited);
    EXPECT_EQ(number("select count(*) from Messages"), 3);
    EXPECT_EQ(value("select body_xml from Messages where id = 1"), "fish &amp; chips, edited");
    EXPECT_EQ(controller_->getMessageIdByGuid("alice", "X'0A01'"), 1);
}

// A write that fails half-way leaves nothing of itself behind.
TEST_F(DbWrites, AFailedSaveLeavesNoConversationBehind) {
    db_->exec("create trigger refuse before insert on Messages begin select raise(abort, 'full'); end;");
    EXPECT_THROW(controller_->saveMessage("alice", message("#new/$alice;1", "x01")), std::runtime_error);
    EXPECT_EQ(number("select count(*) from Conversations"), 0);
    EXPECT_EQ(number("select count(*) from Chats"), 0);
}

// GUIDs match only in the form the database prints them (upper-case digits); progress is
// reported per GUID; a failure half-way deletes nothing at all.
TEST_F(DbWrites, DeleteByGuidMatchesExactlyAndReportsProgressPerGuid) {
    addMessages(6);
    std::vector<std::pair<std::string, double>> progress;
    auto record = [&](const std::string& kind, double p) { progress.emplace_back(kind, p); };
    EXPECT_TRUE(
        controller_->deleteMessagesByGuid("alice", {"AB01", "AB02", "xab03", "AB04"}, record));
    // "xab03" (the client's form) matches nothing; the others go.
    EXPECT_EQ(value("select group_concat(body_xml, ',') from Messages order by id"),
              "message 3,message 5,message 6");
    EXPECT_THAT(progress, ElementsAre(std::make_pair(std::string("delete"), 0.0),
                                      std::make_pair(std::string("delete"), 25.0),
                                      std::make_pair(std::string("delete"), 50.0),
                                      std::make_pair(std::string("delete"), 75.0)));
    EXPECT_EQ(log_.front(), "Deleting 4 messages by GUID");
    EXPECT_EQ(log_.back(), "deleteMessagesByGuid() succeeded");

    progress.clear();
    EXPECT_TRUE(controller_->deleteMessagesByGuid("alice", {"ab05"}, record));  // lower-case
    EXPECT_EQ(number("select count(*) from Messages"), 3);

    progress.clear();
    log_.clear();
    EXPECT_TRUE(controller_->deleteMessagesByGuid("alice", {}, record));
    EXPECT_TRUE(progress.empty());
    EXPECT_THAT(log_, ElementsAre("Deleting 0 messages by GUID", "deleteMessagesByGuid() succeeded"));

    db_->exec("create trigger refuse before delete on Messages when old.id = 5 begin select "
              "raise(abort, 'locked row'); end;");
    EXPECT_FALSE(controller_->deleteMessagesByGuid("alice", {"AB03", "AB05"}, record));
    // AB03 went before AB05 failed, and came back with the rollback.
    EXPECT_EQ(value("select group_concat(body_xml, ',') from Messages order by id"),
              "message 3,message 5,message 6");
    EXPECT_EQ(log_.back(), "deleteMessagesByGuid(): locked row");
}

TEST_F(DbWrites, DeleteByConditionRemovesExactlyItsRows) {
    addMessages(5);
    EXPECT_TRUE(controller_->deleteMessages(
        "alice", TSqlCondition{"messages.timestamp > 1001 and messages.timestamp < 1004", {}}));
    EXPECT_EQ(value("select group_concat(timestamp, ',') from Messages order by id"), "1001,1004,1005");
    EXPECT_EQ(log_[0], "Deleting from " + db_->path());
    EXPECT_EQ(log_[1], "delete from Messages where messages.timestamp > 1001 and messages.timestamp < 1004");
    EXPECT_THROW(controller_->deleteMessages("alice", TSqlCondition{"", {}}), std::runtime_error);
    EXPECT_EQ(number("select count(*) from Messages"), 3);
}

TEST_F(DbWrites, MarksSetTheUploadMarkOnTheNamedMessagesOnly) {
    addMessages(20);
    controller_->markMessagesAsImported("alice", "-1");
    EXPECT_EQ(number("select count(*) from Messages where oldoptions = 1"), 0);
    controller_->markMessagesAsImported("alice", "-1,17,18");
    controller_->markMessageAsImported("alice", 3);
    EXPECT_EQ(value("select group_concat(id, ',') from Messages where oldoptions = 1 order by id"),
              "3,17,18");
    EXPECT_EQ(controller_->countMessages("alice", "oldoptions is null"), 17);
    EXPECT_THROW(controller_->markMessagesAsImported("alice", "1) or (1=1"), std::runtime_error);
    EXPECT_EQ(number("select count(*) from Messages where oldoptions = 1"), 3);
}

// The pass stores each message's participants, worked out once per chat, for the newest
// parcelSize messages (all for 0), and only for the rows a search can return.
TEST_F(DbWrites, PreparationStoresParticipantsOfTheNewestMessages) {
    addMessages(1000);
    TestMessage call;
    call.chatname = "#bob/$alice;1";
    call.convoId = 1;
    call.timestamp = 5000;
    call.type = 30;
    call.body = "call";
    db_->addMessage(call);
    int asked = 0;
    auto participants = [&](const std::string& chat, const std::string& display) {
        ++asked;
        return chat + " with " + display;
    };
    controller_->prepareDbForSearch("alice", 25, participants);
    EXPECT_EQ(number("select count(*) from Messages where reason is not null"), 25);
    EXPECT_EQ(value("select min(timestamp) from Messages where reason is not null"), "1976");
    EXPECT_EQ(asked, 1);

    log_.clear();
    controller_->prepareDbForSearch("alice", 0, participants);
    EXPECT_EQ(number("select count(*) from Messages where reason = '#bob/$alice;1 with Bob Stone'"),
              1000);
    EXPECT_EQ(value("select reason from Messages where type = 30"), "");
    EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                            [](const std::string& l) { return l.rfind("Loaded ", 0) == 0; }),
              21);
    EXPECT_NE(std::find(log_.begin(), log_.end(), "Loaded 1000 messages"), log_.end());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "Loaded total of 1000 messages for processing"),
              log_.end());
    EXPECT_EQ(log_.back(), "Processed 1000 records");
}

// The count counts what a search can return: messages of other types and empty bodies are
// left out, as the rows leave them out.
TEST_F(DbWrites, CountAgreesWithTheRows) {
    addMessages(3);
    TestMessage other;
    other.chatname = "#bob/$alice;1";
    other.convoId = 1;
    other.type = 30;
    other.body = "a call";
    db_->addMessage(other);
    other.type = 61;
    other.body = "";
    db_->addMessage(other);
    EXPECT_EQ(controller_->countMessages("alice", "1=1"), 3);
}
