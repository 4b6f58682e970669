// The agent's cache copy under live traffic: its searches never wait for its writes, a fresh copy
// keeps the upload marks of the one it replaces, messages the agent missed are caught up from the
// client's database, and every write reaches the index in the order it was committed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "db/messageDbFixture.h"
#include "mavDbCopier.h"
#include "mavSkypeDbController.h"
#include "mavSqlCondition.h"
#include "mavUtils.h"

using ::testing::ElementsAre;

namespace {

std::vector<unsigned char> guid(int i) {
    return {0xcd, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
}

TestMessage messageOf(int i, const std::string& chat, int64_t convo, int64_t time) {
    TestMessage m;
    m.guid = guid(i);
    m.chatname = chat;
    m.convoId = convo;
    m.timestamp = time;
    m.author = "bob";
    m.fromDispname = "Bob";
    m.body = "message " + std::to_string(i);
    return m;
}

std::string text(const std::string& dbFile, const std::string& sql) {
    TSqliteConnection c(dbFile, TSqliteConnection::ReadOnly);
    auto s = c.prepare(sql);
    return s->step() ? s->columnText(0) : "<no row>";
}

// Counts the rows a search returns.
TMessageRowsConsumer countRows(int& n) {
    return [&n](TSqliteStatement& rows, const TLookupSourceFactory&) {
        while (rows.step())
            ++n;
    };
}

// An index that keeps the ids it was told of, in the order it was told.
class RecordingIndex : public TMessageIndex {
  public:
    std::optional<TMessageSearchAnswer> search(const TMessageSearch&) override { return std::nullopt; }
    void messageWritten(const TMessageIndexRow& row) override {
        std::lock_guard lock(mutex);
        events.push_back("write " + std::to_string(row.id));
        ids.insert(row.id);
        rows[row.id] = row;
    }
    void messagesDeleted(const std::vector<int64_t>& deleted) override {
        if (onDelete)
            onDelete();
        std::lock_guard lock(mutex);
        for (int64_t id : deleted) {
            events.push_back("delete " + std::to_string(id));
            ids.erase(id);
        }
    }
    std::function<void()> onDelete;
    std::mutex mutex;
    std::vector<std::string> events;
    std::set<int64_t> ids;
    std::map<int64_t, TMessageIndexRow> rows;
};

class OneIndex : public TMessageIndexes {
  public:
    explicit OneIndex(std::shared_ptr<RecordingIndex> index) : index_(std::move(index)) {}
    std::shared_ptr<TMessageIndex> indexOf(const std::string& dbPath) override {
        return std::filesystem::exists(dbPath) ? index_ : nullptr;
    }
    void openInBackground(std::vector<std::string>) override {}
    void databasesReplaced(const std::vector<std::string>&) override {}

  private:
    std::shared_ptr<RecordingIndex> index_;
};

class CacheUpkeep : public ::testing::Test {
  protected:
    void SetUp() override {
        live_ = std::make_unique<TestProfileDb>(dir_ / "live", "alice");
        cache_ = std::make_unique<TestProfileDb>(dir_ / "cache", "alice");
        for (TestProfileDb* db : {live_.get(), cache_.get()}) {
            db->addConversation(1, "Bob Stone");
            db->addChat("#bob/$alice;1", 1, "bob alice");
        }
    }

    std::shared_ptr<TMavSkypeDbController> cacheController(
        std::shared_ptr<RecordingIndex> index = nullptr) {
        return std::make_shared<TMavSkypeDbController>(
            &skype_, dir_ / "cache", [this](const std::string& l) { log_.push_back(l); },
            index ? std::make_unique<OneIndex>(index) : nullptr, TFolderOwner::Agent);
    }

    std::string liveDb() const { return live_->path(); }
    std::string cacheDb() const { return cache_->path(); }

    TestDir dir_;
    std::unique_ptr<TestProfileDb> live_, cache_;
    CountingSkypeController skype_;
    std::vector<std::string> log_;
};

}  // namespace

// A search of the cache reads while another connection holds the database's write lock: the
// cache's log lets readers and the writer go on side by side.
TEST_F(CacheUpkeep, SearchesOfTheCacheNeverWaitForAWriter) {
    for (int i = 1; i <= 3; ++i)
        cache_->addMessage(messageOf(i, "#bob/$alice;1", 1, 1000 + i));
    auto cache = cacheController();
    EXPECT_EQ(text(cacheDb(), "pragma journal_mode"), "wal");

    TSqliteConnection writer(cacheDb());
    writer.exec("begin exclusive");
    writer.exec("insert into Messages (guid, chatname, type, body_xml, timestamp) "
                "values (x'01', '#bob/$alice;1', 61, 'uncommitted', 2000)");
    int rows = 0;
    const int32_t count = cache->searchMessages("alice", TSqlCondition{"1=1", {}}, 0, 0, countRows(rows));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rows, 3);
    writer.exec("commit");
}

// The copy that replaces the cache is marked uploaded where the old one was, matched by GUID
// (the old copy's rows have ids of their own); marks of the client's own and other rows stay.
TEST_F(CacheUpkeep, AFreshCopyKeepsTheUploadMarksOfTheOldOne) {
    // The old copy: 1 and 2 uploaded, 3 not; 2 has an id the client's database does not use.
    cache_->addMessage(messageOf(1, "#bob/$alice;1", 1, 1001));
    TestMessage heard = messageOf(2, "#bob/$alice;1", 1, 1002);
    heard.id = 500;
    cache_->addMessage(heard);
    cache_->addMessage(messageOf(3, "#bob/$alice;1", 1, 1003));
    cache_->exec("update Messages set oldoptions = 1 where body_xml in ('message 1', 'message 2')");
    // The fresh copy has all three and a fourth, none marked.
    TestProfileDb fresh(dir_ / "staging", "alice");
    for (int i = 1; i <= 4; ++i)
        fresh.addMessage(messageOf(i, "#bob/$alice;1", 1, 1000 + i));

    auto cache = cacheController();
    bool swapped = false;
    cache->replaceDatabase("alice", fresh.path(), [&] {
        // The marks are in the new file before it takes the old one's place.
        EXPECT_EQ(text(fresh.path(),
                       "select group_concat(body_xml) from Messages where oldoptions = 1"),
                  "message 1,message 2");
        swapped = true;
    });
    EXPECT_TRUE(swapped);
}

// Messages the client stored while the agent did not hear of them reach the cache, with a chat
// the cache did not know; a second catch-up finds nothing more; what the cache has is kept once.
TEST_F(CacheUpkeep, TheCacheCatchesUpWithTheClientByGuid) {
    const int64_t now = GetTimeStamp();
    for (int i = 1; i <= 3; ++i) {
        live_->addMessage(messageOf(i, "#bob/$alice;1", 1, now - 100 + i));
        cache_->addMessage(messageOf(i, "#bob/$alice;1", 1, now - 100 + i));
    }
    // Missed: two in the known chat, one in a chat made since the copy.
    live_->addMessage(messageOf(4, "#bob/$alice;1", 1, now - 50));
    live_->addConversation(2, "Carol's group");
    live_->addChat("#carol/$group;2", 2, "carol alice dave");
    live_->addMessage(messageOf(5, "#carol/$group;2", 2, now - 40));
    live_->addMessage(messageOf(6, "#bob/$alice;1", 1, now - 30));
    // Long before the newest message of the cache: not read.
    live_->addMessage(messageOf(7, "#bob/$alice;1", 1, now - 30 * 24 * 3600));
    // The cache's own conversation ids differ from the client's.
    cache_->addConversation(9, "Unrelated");

    auto index = std::make_shared<RecordingIndex>();
    auto cache = cacheController(index);
    EXPECT_EQ(cache->catchUpWith("alice", liveDb()).added, 3);
    EXPECT_EQ(text(cacheDb(), "select group_concat(body_xml) from (select body_xml from "
                              "Messages order by timestamp, id)"),
              "message 1,message 2,message 3,message 4,message 5,message 6");
    // The new chat came with its conversation, and the message points at it.
    EXPECT_EQ(text(cacheDb(), "select c.displayname || '|' || ch.participants from Messages m "
                              "join Conversations c on c.id = m.convo_id join Chats ch on "
                              "ch.conv_dbid = c.id where m.body_xml = 'message 5'"),
              "Carol's group|carol alice dave");
    EXPECT_EQ(index->ids.size(), 3u);
    for (const auto& [id, row] : index->rows) {
        EXPECT_EQ(text(cacheDb(), "select body_xml from Messages where id = " + std::to_string(id)),
                  *row.body);
        EXPECT_EQ(row.convoId, std::stoll(text(cacheDb(), "select convo_id from Messages where id = " +
                                                              std::to_string(id))));
    }

    EXPECT_EQ(cache->catchUpWith("alice", liveDb()).added, 0);
    // No cached database for an account: nothing to catch up.
    EXPECT_EQ(cache->catchUpWith("bob", liveDb()).added, -1);
}

// A message the cache has already (caught up, or reported twice by the client) is not saved again;
// the index hears of the one row as it is now.
TEST_F(CacheUpkeep, AMessageIsSavedOnce) {
    auto index = std::make_shared<RecordingIndex>();
    auto cache = cacheController(index);
    TNewMessage m;
    m.chatName = "#bob/$alice;1";
    m.guid = "xcd0001";
    m.body = "once";
    m.authorHandle = "bob";
    cache->saveMessage("alice", m);
    cache->saveMessage("alice", m);
    EXPECT_THAT(index->events, ElementsAre("write 1", "write 1"));
    EXPECT_EQ(index->rows[1].body, "once");
    EXPECT_EQ(index->rows[1].chatname, "#bob/$alice;1");
    // Messages without a GUID cannot be told apart: each is kept.
    m.guid = "";
    cache->saveMessage("alice", m);
    cache->saveMessage("alice", m);
    EXPECT_EQ(text(cacheDb(), "select count(*) from Messages where body_xml = 'once'"), "3");
}

// A delete of the newest message frees its row id; a message saved at that moment takes the same
// id. The save waits until the delete's change reached the index, so the index ends up holding
// the new message instead of losing it for good.
TEST_F(CacheUpkeep, WritesReachTheIndexInTheOrderTheyWereCommitted) {
    cache_->addMessage(messageOf(1, "#bob/$alice;1", 1, 1001));
    cache_->addMessage(messageOf(2, "#bob/$alice;1", 1, 1002));
    auto index = std::make_shared<RecordingIndex>();
    auto cache = cacheController(index);

    std::thread saver;
    std::mutex m;
    std::condition_variable cv;
    bool saved = false;
    // While the delete tells the index, a save runs on another thread; it must not get in first.
    index->onDelete = [&] {
        saver = std::thread([&] {
            TNewMessage message;
            message.chatName = "#bob/$alice;1";
            message.guid = "xcd0009";
            message.body = "newest";
            cache->saveMessage("alice", message);
            std::lock_guard lock(m);
            saved = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return saved; }))
            << "the save was committed and indexed before the delete's change reached the index";
    };
    ASSERT_TRUE(cache->deleteMessagesByGuid("alice", {"CD0002"}, {}));
    saver.join();
    const int64_t newest = std::stoll(text(cacheDb(), "select id from Messages where body_xml = 'newest'"));
    EXPECT_EQ(newest, 2);  // the freed id
    EXPECT_THAT(index->events, ElementsAre("delete 2", "write 2"));
    EXPECT_EQ(index->ids.count(2), 1u);
}
