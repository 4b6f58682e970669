#include "mavDbCopier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "mavSkypeDbController.h"
#include "messageDbFixture.h"
#include "sqliteDb.h"
#include "testSupport.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

void put(const std::string& path, const std::string& content) {
    makeDirs(std::filesystem::path(path).parent_path().string());
    writeFile(path, content);
}

// A real database holding one text, so that a copy passes its check.
void putDb(const std::string& path, const std::string& text) {
    makeDirs(std::filesystem::path(path).parent_path().string());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE IF NOT EXISTS t (text TEXT); DELETE FROM t; INSERT INTO t VALUES ('" + text + "');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The text of a database made by putDb, or "<none>".
std::string readDb(const std::string& path) {
    if (!fileExists(path))
        return "<none>";
    TSqliteConnection connection(path, TSqliteConnection::ReadOnly);
    auto stmt = connection.prepare("SELECT text FROM t");
    return stmt->step() ? stmt->columnText(0) : "<empty>";
}

// The live folder lives at <root>/live/ (with the trailing slash the real one has), the cache
// at <root>/cache; the trash of the test's own home, where nothing of the cache may go, at
// <root>/home/data/Trash.
class CopierTest : public ::testing::Test {
  protected:
    std::string live() const { return root / "live/"; }
    std::string cache() const { return root / "cache"; }
    std::string trash() const { return root / "home/data/Trash/files"; }
    TLogMsgDelegate logger() {
        return [this](const std::string& line) { log.push_back(line); };
    }

    TestDir root;
    ScopedEnv home{"HOME", root / "home"};
    ScopedEnv dataHome{"XDG_DATA_HOME", root / "home/data"};
    std::vector<std::string> log;
};

}  // namespace

TEST_F(CopierTest, FreshCopyTakesFilesAndVisibleFolders) {
    putDb(live() + "alice/main.db", "database");
    put(live() + "alice/notes.txt", "notes");
    put(live() + "alice/.lock", "hidden file");
    put(live() + "alice/chatsync/ab/c.dat", "sync");
    put(live() + "alice/.thumbs/t.png", "hidden folder");

    TMavDbCopier(live(), logger()).copy("alice", cache());

    EXPECT_THAT(log, ElementsAre("Copying from " + root / "live/alice/",
                                 "Deleting destination " + root / "cache/alice",
                                 "Copying " + root / "live/alice/ to " + root / "cache/alice"));
    EXPECT_EQ(readDb(cache() + "/alice/main.db"), "database");
    EXPECT_EQ(readFile(cache() + "/alice/notes.txt"), "notes");
    EXPECT_EQ(readFile(cache() + "/alice/.lock"), "hidden file");
    EXPECT_EQ(readFile(cache() + "/alice/chatsync/ab/c.dat"), "sync");
    EXPECT_FALSE(fileExists(cache() + "/alice/.thumbs"));
}

// The previous copy is the agent's own: once the fresh one is in place it is removed for good,
// not moved to the user's trash, where a whole history would stay unseen.
TEST_F(CopierTest, PreviousCopyIsRemovedOnceTheFreshCopyIsInPlace) {
    makeDirs(root / "home/data");  // a trash could be made
    putDb(live() + "alice/main.db", "fresh");
    putDb(cache() + "/alice/main.db", "stale");
    put(cache() + "/alice/gone.txt", "only in the old copy");
    TMavSkypeDbController controller(nullptr, live(), logger());

    controller.copyDb("alice", cache() + "/");

    // The cache folder ends with "/": the destination shows the doubled separator.
    EXPECT_THAT(log, ElementsAre("Copying from " + root / "live/alice/",
                                 "Deleting destination " + root / "cache//alice",
                                 "Copying " + root / "live/alice/ to " + root / "cache//alice"));
    EXPECT_EQ(readDb(cache() + "/alice/main.db"), "fresh");
    EXPECT_FALSE(fileExists(cache() + "/alice/gone.txt"));
    EXPECT_FALSE(fileExists(cache() + "/.staging-alice"));
    EXPECT_FALSE(fileExists(trash()));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
        EXPECT_NE(entry.path().filename(), "gone.txt") << entry.path();
}

TEST_F(CopierTest, FailedCopyIsLoggedAndTheNextAccountIsStillCopied) {
    put(live() + "alice/main.db", "a");
    put(live() + "bob/main.db", "b");
    put(root / "blocked", "a file where the cache folder should be");
    TMavSkypeDbController controller(nullptr, live(), logger());

    const TCopyResult result = controller.copyAllDatabases(root / "blocked");

    EXPECT_EQ(result.copied, 0);
    EXPECT_EQ(result.failed, 2);
    EXPECT_THAT(result.error, HasSubstr(root / "blocked/"));
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0], "TMavSkypeDbController.copyAllDatabases()");
    EXPECT_THAT(log[4], StartsWith("Exception during copy: "));
    EXPECT_THAT(log[4], HasSubstr(root / "blocked/"));
    EXPECT_THAT(log[8], StartsWith("Exception during copy: "));
    EXPECT_THAT(log[5], StartsWith("Copying from " + root / "live/"));
    EXPECT_EQ(readFile(root / "blocked"), "a file where the cache folder should be");
}

TEST_F(CopierTest, CopyAllRescansAndCopiesEveryAccount) {
    putDb(live() + "alice/main.db", "a");
    TMavSkypeDbController controller(nullptr, live(), logger());
    putDb(live() + "bob/main.db", "b");
    put(live() + "Pictures/p.jpg", "not an account");

    const TCopyResult result = controller.copyAllDatabases(cache());

    EXPECT_EQ(result.copied, 2);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(readDb(cache() + "/alice/main.db"), "a");
    EXPECT_EQ(readDb(cache() + "/bob/main.db"), "b");
    EXPECT_FALSE(fileExists(cache() + "/Pictures"));
    EXPECT_EQ(log.size(), 7u);
}

TEST_F(CopierTest, AccountNamesThatLeaveTheFolderAreRefused) {
    put(cache() + "/alice/main.db", "cached");
    put(root / "precious.txt", "beside the cache");
    for (const std::string bad : {"..", ".", "", "../cache", "a/b"}) {
        log.clear();
        TMavDbCopier(live(), logger()).copy(bad, cache() + "/alice");
        EXPECT_THAT(log, ElementsAre("Exception during copy: Invalid skypeId")) << bad;
    }
    EXPECT_EQ(readFile(cache() + "/alice/main.db"), "cached");
    EXPECT_EQ(readFile(root / "precious.txt"), "beside the cache");
    EXPECT_FALSE(fileExists(trash()));
}

// The client may have committed rows that still live only in the write-ahead log; the copy
// takes the log with the database, so the cached copy holds every committed row.
TEST_F(CopierTest, CopyOfADatabaseInUseKeepsItsCommittedRows) {
    makeDirs(live() + "alice");
    const std::string livePath = live() + "alice/main.db";
    sqlite3* client = nullptr;
    ASSERT_EQ(sqlite3_open(livePath.c_str(), &client), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
        "CREATE TABLE Messages (id INTEGER PRIMARY KEY, body_xml TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
        "  INSERT INTO Messages (body_xml) SELECT 'message ' || i FROM n;";
    ASSERT_EQ(sqlite3_exec(client, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(fileExists(livePath + "-wal"));

    TMavSkypeDbController live_(nullptr, live(), logger());
    live_.copyDb("alice", cache());
    sqlite3_close(client);

    TMavSkypeDbController cached(nullptr, cache(), nullptr);
    auto connection = cached.makeDbConnection("alice");
    auto stmt = connection->prepare("SELECT count(*), max(body_xml) FROM Messages");
    ASSERT_TRUE(stmt->step());
    EXPECT_EQ(stmt->columnInt64(0), 500);
    EXPECT_EQ(stmt->columnText(1), "message 99");
}

// A copy that cannot be made whole leaves the working copy as it was: a damaged database in the
// live folder, a copy cancelled half-way, a cache folder that cannot take the staging copy.
TEST_F(CopierTest, FailedCopyKeepsThePreviousCopy) {
    putDb(cache() + "/alice/main.db", "working");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        TCancelled cancelled;
        const char* reason;
    } cases[] = {
        {"damaged", [&] { put(live() + "alice/main.db", std::string(8192, 'x')); }, {},
         "is damaged"},
        {"cancelled",
         [&] {
             putDb(live() + "alice/main.db", "new");
             put(live() + "alice/second.txt", "more");
         },
         [] { return true; }, "Copy cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(live());
        c.arrange();
        std::string error;
        EXPECT_FALSE(TMavDbCopier(live(), logger()).copy("alice", cache(), c.cancelled, &error));
        EXPECT_THAT(error, HasSubstr(c.reason));
        EXPECT_EQ(readDb(cache() + "/alice/main.db"), "working");
        EXPECT_FALSE(fileExists(cache() + "/.staging-alice"));
        EXPECT_FALSE(fileExists(trash()));
    }
}

// Readers of the cache see the old copy or the new one whole while copies replace it: a count
// and the rows read in one read transaction always agree, and no read fails.
TEST_F(CopierTest, SearchesDuringRepeatedCopiesNeverSeeAHalfCopy) {
    auto fill = [&](const std::string& path, int rows, const std::string& text) {
        makeDirs(std::filesystem::path(path).parent_path().string());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        const std::string sql =
            "DROP TABLE IF EXISTS t; CREATE TABLE t (text TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) + ") INSERT INTO t SELECT '" + text + "' || i FROM n;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    fill(live() + "alice/main.db", 20000, "live row ");
    fill(cache() + "/alice/main.db", 20000, "cached row ");
    TMavSkypeDbController controller(nullptr, live(), nullptr);
    TMavSkypeDbController cacheController(nullptr, cache(), nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, failures{0};
    std::string firstFailure;
    std::mutex failureMutex;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                try {
                    auto c = cacheController.makeDbConnection("alice", TSqliteConnection::ReadOnly);
                    c->exec("begin");
                    auto count = c->prepare("SELECT count(*) FROM t");
                    count->step();
                    const int64_t n = count->columnInt64(0);
                    count.reset();
                    auto rows = c->prepare("SELECT text FROM t");
                    int64_t seen = 0;
                    while (rows->step())
                        ++seen;
                    if (seen != n)
                        throw std::runtime_error("count " + std::to_string(n) + ", rows " +
                                                 std::to_string(seen));
                    ++reads;
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    if (failures++ == 0)
                        firstFailure = e.what();
                }
            }
        });
    for (int copy = 0; copy < 6; ++copy) {
        fill(live() + "alice/main.db", 20000 + copy * 1000, "live row ");
        EXPECT_TRUE(controller.copyDb("alice", cache()));
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(failures, 0) << firstFailure;
    EXPECT_GT(reads, 0);
    EXPECT_EQ(readDb(cache() + "/alice/main.db").substr(0, 9), "live row ");
}

// The copy, never the client's own database, gets an index of the messages not yet backed up,
// and the importer's parcel statement is answered from it. Rows the import never takes are not
// in it: they are never marked, and would pile up in front of the next parcel.
TEST_F(CopierTest, TheCopyIndexesTheMessagesNotYetBackedUp) {
    {
        TestProfileDb profile(root / "live", "alice");
        const auto add = [&](int64_t timestamp, int type, std::optional<std::string> body) {
            TestMessage m;
            m.timestamp = timestamp;
            m.type = type;
            m.body = std::move(body);
            profile.addMessage(m);
        };
        for (int64_t t = 1; t <= 3; ++t)
            add(t, 61, "taken");
        add(4, 61, "taken, sent already");
        profile.exec("update Messages set oldoptions = 1 where timestamp = 4");
        add(5, 50, "another type");
        add(6, 61, "");
        add(7, 61, std::nullopt);
    }
    const auto hasIndex = [](const std::string& file) {
        TSqliteConnection connection(file, TSqliteConnection::ReadOnly);
        auto stmt = connection.prepare(
            "select count(*) from sqlite_master where type = 'index' and name = "
            "'IX_Messages_unsent'");
        return stmt->step() && stmt->columnInt64(0) == 1;
    };

    TMavSkypeDbController(nullptr, live(), logger()).copyDb("alice", cache());

    EXPECT_FALSE(hasIndex(live() + "alice/main.db"));
    ASSERT_TRUE(hasIndex(cache() + "/alice/main.db"));
    TSqliteConnection connection(cache() + "/alice/main.db", TSqliteConnection::ReadOnly);
    auto plan = connection.prepare(
        "explain query plan " +
        TMavSkypeDbController::MakeQueryString("oldoptions is null", 100, 0));
    std::string details;
    while (plan->step())
        details += plan->columnText(3) + "\n";
    EXPECT_THAT(details, HasSubstr("IX_Messages_unsent"));
    connection.close();

    TSqliteConnection writable(cache() + "/alice/main.db");
    writable.exec("analyze");
    auto stat = writable.prepare("select stat from sqlite_stat1 where idx = 'IX_Messages_unsent'");
    ASSERT_TRUE(stat->step());
    EXPECT_THAT(stat->columnText(0), StartsWith("3 ")) << "entries: the three rows still to send";
}
