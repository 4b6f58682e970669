#include "mavDbCopier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "mavSkypeDbController.h"
#include "testSupport.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

void put(const std::string& path, const std::string& content) {
    makeDirs(std::filesystem::path(path).parent_path().string());
    writeFile(path, content);
}

// The live folder lives at <root>/live/ (with the trailing slash the real one has), the cache
// at <root>/cache; the trash of the test's own home at <root>/home/data/Trash.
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
    put(live() + "alice/main.db", "database");
    put(live() + "alice/main.db-journal", "journal");
    put(live() + "alice/.lock", "hidden file");
    put(live() + "alice/chatsync/ab/c.dat", "sync");
    put(live() + "alice/.thumbs/t.png", "hidden folder");

    TMavDbCopier(live(), logger()).copy("alice", cache());

    EXPECT_THAT(log, ElementsAre("Copying from " + root / "live/alice/",
                                 "Deleting destination " + root / "cache/alice",
                                 "Copying " + root / "live/alice/ to " + root / "cache/alice"));
    EXPECT_EQ(readFile(cache() + "/alice/main.db"), "database");
    EXPECT_EQ(readFile(cache() + "/alice/main.db-journal"), "journal");
    EXPECT_EQ(readFile(cache() + "/alice/.lock"), "hidden file");
    EXPECT_EQ(readFile(cache() + "/alice/chatsync/ab/c.dat"), "sync");
    EXPECT_FALSE(fileExists(cache() + "/alice/.thumbs"));
}

TEST_F(CopierTest, PreviousCopyGoesToTheTrashBeforeTheFreshCopy) {
    put(live() + "alice/main.db", "fresh");
    put(cache() + "/alice/main.db", "stale");
    put(cache() + "/alice/gone.txt", "only in the old copy");
    TMavSkypeDbController controller(nullptr, live(), logger());

    controller.copyDb("alice", cache() + "/");

    // The cache folder ends with "/": the destination shows the doubled separator.
    EXPECT_THAT(log, ElementsAre("Copying from " + root / "live/alice/",
                                 "Deleting destination " + root / "cache//alice",
                                 "Copying " + root / "live/alice/ to " + root / "cache//alice"));
    EXPECT_EQ(readFile(cache() + "/alice/main.db"), "fresh");
    EXPECT_FALSE(fileExists(cache() + "/alice/gone.txt"));
    EXPECT_EQ(readFile(trash() + "/alice/main.db"), "stale");
    EXPECT_EQ(readFile(trash() + "/alice/gone.txt"), "only in the old copy");
}

TEST_F(CopierTest, FailedCopyIsLoggedAndTheNextAccountIsStillCopied) {
    put(live() + "alice/main.db", "a");
    put(live() + "bob/main.db", "b");
    put(root / "blocked", "a file where the cache folder should be");
    TMavSkypeDbController controller(nullptr, live(), logger());

    controller.copyAllDatabases(root / "blocked");

    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0], "TMavSkypeDbController.copyAllDatabases()");
    EXPECT_THAT(log[4], StartsWith("Exception during copy: "));
    EXPECT_THAT(log[4], HasSubstr(root / "blocked/"));
    EXPECT_THAT(log[8], StartsWith("Exception during copy: "));
    EXPECT_THAT(log[5], StartsWith("Copying from " + root / "live/"));
    EXPECT_EQ(readFile(root / "blocked"), "a file where the cache folder should be");
}

TEST_F(CopierTest, CopyAllRescansAndCopiesEveryAccount) {
    put(live() + "alice/main.db", "a");
    TMavSkypeDbController controller(nullptr, live(), logger());
    put(live() + "bob/main.db", "b");
    put(live() + "Pictures/p.jpg", "not an account");

    controller.copyAllDatabases(cache());

    EXPECT_EQ(readFile(cache() + "/alice/main.db"), "a");
    EXPECT_EQ(readFile(cache() + "/bob/main.db"), "b");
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
