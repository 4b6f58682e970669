// The index's life: build, live writes and deletes, restart, a database changed behind its
// back or replaced, a damaged file, and the searches it leaves to the LIKE path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "searchFixture.h"
#include "searchIndex.h"

using namespace search;
using namespace searchtest;
using namespace std::chrono_literals;

namespace {

// Builds a request that sets only the text and the page length; the tests pass 0 or 1 as the page
// length when they care only about the count or about the top match.
TSearchRequest words(const std::string& text, int64_t size = 20) {
    TSearchRequest r;
    r.text = text;
    r.size = size;
    return r;
}

// Each test gets its own temporary directory with a generated main.db. The mutex lets log() read
// what the index's logging callback appends, whichever thread runs it.
class IndexLife : public testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("main.db");
        MakeHistory(path_, 3000, 20, 9);
    }

    // Opens an index whose log lines land in log_, then waits up to a minute for it to become
    // Ready. EXPECT is used rather than ASSERT because gtest's ASSERT cannot return from a
    // function that returns a value.
    std::unique_ptr<TSearchIndex> built() {
        auto index = std::make_unique<TSearchIndex>(path_, [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_ += line + "\n";
        });
        index->open();
        EXPECT_TRUE(index->waitForBuild(60s));
        EXPECT_EQ(index->state(), TIndexState::Ready);
        return index;
    }

    // The LIKE path is the reference: the index must give the same ids in the same order and the
    // same total. An empty answer means the index declined the request, so the comparison stops
    // there.
    void expectSameAsLike(TSearchIndex& index, const TSearchRequest& r) {
        auto answer = index.search(r);
        ASSERT_TRUE(answer) << Describe(r);
        TSearchAnswer like = LikeSearch(path_, r);
        EXPECT_EQ(answer->ids, like.ids) << Describe(r);
        EXPECT_EQ(answer->count, like.count) << Describe(r);
    }

    // Returns a copy taken under the lock, so callers never read log_ while the callback appends
    // to it.
    std::string log() {
        std::lock_guard lock(logMutex_);
        return log_;
    }

    TTempDir dir_;
    std::string path_;
    std::mutex logMutex_;
    std::string log_;
};

// Tests insert at this value plus one so the new message is the newest, which the ordering checks
// rely on.
int64_t newestStamp(TDb& db) {
    return db.scalar("select max(timestamp) from Messages");
}

}  // namespace

TEST_F(IndexLife, AWrittenMessageIsFoundAndADeletedOneGoneAtOnce) {
    auto index = built();
    TDb db(path_);
    const TIndexedMessage m =
        db.insert({9000001, 61, newestStamp(db) + 1, 1, "#new", "the brandnewword arrived"});
    // The insert alone does not reach the index; messageWritten is what makes the message
    // searchable.
    index->messageWritten(m);
    auto found = index->search(words("brandnewword"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ids, std::vector<int64_t>{m.id});
    EXPECT_EQ(found->count, 1);
    found = index->search(words("the", 1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ids, std::vector<int64_t>{m.id}) << "the newest message comes first";

    // An edit also goes through messageWritten, and the words of the old body must stop matching
    // at once.
    TIndexedMessage changed = m;
    changed.body = "renamedword";
    db.update(changed);
    index->messageWritten(changed);
    EXPECT_EQ(index->search(words("brandnewword"))->count, 0);
    EXPECT_EQ(index->search(words("renamedword"))->ids, std::vector<int64_t>{m.id});

    changed.type = 30;  // no longer a chat line
    db.update(changed);
    index->messageWritten(changed);
    EXPECT_EQ(index->search(words("renamedword"))->count, 0);

    // Picks a generated chat line holding "the" (the 41st such row), so the delete changes the
    // count that the LIKE comparison checks.
    const int64_t generated = db.scalar(
        "select id from Messages where type = 61 and body_xml like '%the%' limit 1 offset 40");
    db.remove(generated);
    index->messagesDeleted({generated, 424242424});  // an unknown id is ignored
    expectSameAsLike(*index, words("the", 0));
}

TEST_F(IndexLife, ARestartLoadsTheSavedIndexWithoutBuildingAgain) {
    auto index = built();
    TDb db(path_);
    const TIndexedMessage m =
        db.insert({9000002, 61, newestStamp(db) + 1, 2, "#new", "kept through a restart"});
    index->messageWritten(m);
    // Destroying the index saves it to the file that IndexFilePath names, as the next assertion
    // checks.
    index.reset();
    ASSERT_TRUE(std::filesystem::exists(IndexFilePath(path_)));

    TSearchIndex again(path_);
    again.open();
    // The state is Ready straight after open(), without waitForBuild, because the saved file is
    // loaded rather than built.
    EXPECT_EQ(again.state(), TIndexState::Ready) << "no build runs";
    EXPECT_EQ(again.search(words("restart"))->ids, std::vector<int64_t>{m.id});
    expectSameAsLike(again, words("meeting", 0));
}

// The agent's cache keeps a write-ahead log: the saved index still matches once the last
// connection has closed and the log is gone, and a log left by a crash is seen as a change.
TEST_F(IndexLife, ARestartLoadsTheIndexOfALoggedDatabase) {
    {
        // WAL mode is kept in the database file, so every later connection in this test uses the
        // log.
        TDb db(path_);
        db.exec("pragma journal_mode=wal");
    }
    auto index = built();
    TIndexedMessage m;
    {
        TDb db(path_);
        m = db.insert({9000004, 61, newestStamp(db) + 1, 2, "#new", "logged through a restart"});
        index->messageWritten(m);
        index.reset();  // saved while a writer's connection is still open
    }
    // Once the writer's connection has closed, the log is either gone or empty.
    EXPECT_FALSE(std::filesystem::exists(path_ + "-wal") &&
                 std::filesystem::file_size(path_ + "-wal") > 0);
    {
        TSearchIndex again(path_);
        again.open();
        ASSERT_EQ(again.state(), TIndexState::Ready) << "no build runs";
        const auto found = again.search(words("logged"));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->ids, std::vector<int64_t>{m.id});
    }
    // A write left in the log (the agent ended before it was checkpointed).
    TDb writer(path_);
    // With automatic checkpoints off and this connection kept open, the insert stays in the log
    // while the next index opens, so the index sees a changed database and builds.
    writer.exec("pragma wal_autocheckpoint=0");
    writer.insert({9000005, 61, newestStamp(writer) + 1, 2, "#new", "unsaved change"});
    TSearchIndex after(path_);
    after.open();
    ASSERT_TRUE(after.waitForBuild(60s));
    const auto found = after.search(words("unsaved"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ids, std::vector<int64_t>{9000005});
}

TEST_F(IndexLife, ADatabaseChangedBehindItsBackIsBuiltAgain) {
    // Builds the index and saves it by destroying it straight away.
    built().reset();  // saved
    {
        TDb db(path_);
        // Written without telling any index, so only a check of the file on the next open can
        // notice it.
        db.insert({9000003, 61, newestStamp(db) + 1, 3, "#x", "sneakyword written elsewhere"});
    }
    TSearchIndex index(path_);
    index.open();
    EXPECT_NE(index.state(), TIndexState::Ready);
    // An empty answer means the search is left to the LIKE path while the build runs.
    EXPECT_FALSE(index.search(words("sneakyword")));
    ASSERT_TRUE(index.waitForBuild(60s));
    EXPECT_EQ(index.search(words("sneakyword"))->ids, std::vector<int64_t>{9000003});
}

TEST_F(IndexLife, ADamagedIndexFileIsBuiltAgain) {
    built().reset();
    const std::string file = IndexFilePath(path_);
    // The size of the saved file is taken once; each round below ends by checking that the rebuilt
    // file has this size again, so every damage starts from a whole file.
    const auto size = std::filesystem::file_size(file);
    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    const Damage damages[] = {
        {"a byte changed in the middle",
         [&] {
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(size / 2);
             char c = 0;
             f.get(c);
             f.seekp(size / 2);
             // Flips one bit (0x20) of the middle byte and leaves the length as it is.
             f.put(static_cast<char>(c ^ 0x20));
         }},
        {"cut short", [&] { std::filesystem::resize_file(file, size - 100); }},
        {"empty", [&] { std::filesystem::resize_file(file, 0); }},
        {"another file", [&] { std::ofstream(file, std::ios::trunc) << "SQLite format 3"; }},
        // Opening a FIFO for reading would wait for a writer for ever.
        {"a FIFO", [&] {
             std::filesystem::remove(file);
             // An ASSERT here leaves only the lambda; gtest still records the failure.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        d.apply();
        auto index = std::make_unique<TSearchIndex>(path_, [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_ += line + "\n";
        });
        index->open();
        EXPECT_NE(index->state(), TIndexState::Ready);
        ASSERT_TRUE(index->waitForBuild(60s));
        expectSameAsLike(*index, words("the", 20));
        index.reset();
        // The database is unchanged, so the rebuilt index saves a file of the same size as before.
        EXPECT_EQ(std::filesystem::file_size(file), size) << "the file is whole again";
    }
    // At least one of the damages must be reported as a checksum mismatch in the shared log.
    EXPECT_NE(log().find("checksum does not match"), std::string::npos) << log();
}

TEST_F(IndexLife, AReplacedDatabaseIsNotAnsweredFromTheOldIndex) {
    auto index = built();
    const std::string other = dir_.file("other.db");
    MakeHistory(other, 2000, 10, 77);
    // Renaming another database over the path replaces the file while the index is still open on
    // the old one.
    std::filesystem::rename(other, path_);
    // The old index must decline rather than answer for the old file.
    EXPECT_FALSE(index->search(words("the")));
    ASSERT_TRUE(index->waitForBuild(60s));
    expectSameAsLike(*index, words("the"));
    expectSameAsLike(*index, words("meeting", 0));
}

TEST_F(IndexLife, TextsTheIndexCannotNarrowFallBack) {
    auto index = built();
    const std::string tooLong(50000, 'x');
    for (const std::string& text :
         {std::string("ab"), std::string("\xC3\xA9\xC3\xA9"), std::string(""), std::string("a%b"),
          std::string("__x"), std::string("ab%cd_ef"), tooLong}) {
        // Prints the size and the first 20 bytes, since the longest text is 50000 bytes.
        EXPECT_FALSE(index->search(words(text))) << text.size() << " bytes: " << text.substr(0, 20);
    }
    TSearchRequest longName = words("the");
    // An over-long name among the people is declined even with a text the index would accept.
    longName.people = {tooLong};
    EXPECT_FALSE(index->search(longName));
    // These pass where "ab" and "__x" are declined, so the refusals above are not about length or
    // underscores alone.
    EXPECT_TRUE(index->search(words("abc")));
    EXPECT_TRUE(index->search(words("ab_cde")));
}

TEST_F(IndexLife, SearchesFallBackUntilTheFirstBuildIsDone) {
    TSearchIndex unopened(path_);
    // Before open() the index is Absent and declines every search.
    EXPECT_EQ(unopened.state(), TIndexState::Absent);
    EXPECT_FALSE(unopened.search(words("the")));

    const std::string big = dir_.file("big.db");
    // A database large enough that the build is still running when the state is read right after
    // open().
    MakeHistory(big, 200000, 200, 4);
    TSearchIndex index(big);
    index.open();
    ASSERT_EQ(index.state(), TIndexState::Building);
    EXPECT_FALSE(index.search(words("the")));
    ASSERT_TRUE(index.waitForBuild(120s));
    EXPECT_EQ(index.state(), TIndexState::Ready);
    auto answer = index.search(words("the"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->count, LikeSearch(big, words("the")).count);
}

TEST_F(IndexLife, WritesDuringABuildAreKept) {
    const std::string big = dir_.file("big.db");
    MakeHistory(big, 200000, 200, 5);
    TDb db(big);
    db.exec("pragma synchronous = off");  // quick writes, spread over the build
    const int64_t newest = newestStamp(db);
    const int64_t oldest = db.scalar("select min(timestamp) from Messages");
    // Forty "meeting" chat lines spaced through the matches in id order; for example, i = 3 picks
    // offset 2991.
    std::vector<int64_t> victims;
    for (int i = 0; i < 40; ++i)
        victims.push_back(db.scalar(
            "select id from Messages where type = 61 and body_xml like '%meeting%' order by id "
            "limit 1 offset " +
            std::to_string(i * 997)));

    TSearchIndex index(big);
    index.open();
    ASSERT_EQ(index.state(), TIndexState::Building);
    int whileBuilding = 0;
    for (int i = 0; i < 40; ++i) {
        whileBuilding += index.state() == TIndexState::Building;
        // New ones, late ones (in rows the build may have read already or not yet), deletes.
        const int64_t stamp = i % 2 ? newest + i : oldest + (newest - oldest) * i / 40;
        index.messageWritten(db.insert(
            {9300000 + i, 61, stamp, 3, "#during", "duringbuild meeting " + std::to_string(i)}));
        // The row is deleted from the database first and the index told afterwards, in the same
        // order as a live delete.
        db.remove(victims[i]);
        index.messagesDeleted({victims[i]});
        std::this_thread::sleep_for(10ms);
    }
    // Counts how many of the 40 rounds found the build still running, so the test shows that the
    // writes really overlapped it.
    EXPECT_GE(whileBuilding, 10) << "most writes come while it builds";
    ASSERT_TRUE(index.waitForBuild(120s));
    for (const char* text : {"duringbuild", "meeting"}) {
        auto answer = index.search(words(text, 30));
        ASSERT_TRUE(answer) << text;
        TSearchAnswer like = LikeSearch(big, words(text, 30));
        EXPECT_EQ(answer->count, like.count) << text;
        EXPECT_EQ(answer->ids, like.ids) << text;
        // The query's words were kept through the build too.
        TQuerySearch query{ParseQuery(text)};
        query.size = 30;
        auto byQuery = index.search(query);
        ASSERT_TRUE(byQuery) << text;
        EXPECT_EQ(byQuery->count, like.count) << text;
        EXPECT_EQ(byQuery->ids, like.ids) << text;
    }
}

TEST_F(IndexLife, ADatabaseWithoutTheTimeStampIndexIsLeftToTheLikePath) {
    {
        TDb db(path_);
        // Without this time stamp index the build ends as Unusable, and every search is left to
        // the LIKE path.
        db.exec("drop index IX_Messages_timestamp");
    }
    TSearchIndex index(path_);
    index.open();
    ASSERT_TRUE(index.waitForBuild(60s));
    EXPECT_EQ(index.state(), TIndexState::Unusable);
    EXPECT_FALSE(index.search(words("the")));
}

TEST_F(IndexLife, AStatementSQLiteWouldSortIsLeftToTheLikePath) {
    auto index = built();
    {
        // Statistics that make an index on type look better than the walk down the time stamps.
        TDb db(path_);
        db.exec("create index IX_test_type on Messages (type); analyze;");
        // A sqlite_stat1 row of '3000 1' tells the planner the table has 3000 rows and one row per
        // type value, so the type index looks very selective.
        db.exec("update sqlite_stat1 set stat = '3000 1' where idx = 'IX_test_type'");
    }
    // The test changed the file, so a rebuild is needed before the state is Ready again.
    index->rebuild();  // the file changed; the statistics do not bother the build
    ASSERT_TRUE(index->waitForBuild(60s));
    ASSERT_EQ(index->state(), TIndexState::Ready);
    // The index declines the search and logs that the statement no longer walks the time stamp
    // index.
    EXPECT_FALSE(index->search(words("the")));
    EXPECT_NE(log().find("does not walk the time stamp index"), std::string::npos);
}

TEST_F(IndexLife, SearchesRunWhileMessagesAreWritten) {
    auto index = built();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // Each reader searches until done is set and skips the answers that come back empty.
        readers.emplace_back([&] {
            int64_t lastCount = 0;
            while (!done) {
                auto a = index->search(words("racemark", 5));
                if (!a)
                    continue;
                ++answered;
                // Writes only add matches, and a page is never longer than what it counts.
                EXPECT_GE(a->count, lastCount);
                EXPECT_EQ(a->ids.size(), std::min<int64_t>(a->count, 5));
                lastCount = a->count;
            }
        });
    }
    TDb db(path_);
    const int64_t newest = newestStamp(db);
    for (int i = 0; i < 200; ++i) {
        index->messageWritten(db.insert(
            {9100000 + i, 61, newest + i, 4, "#race", "racemark number " + std::to_string(i)}));
        index->messageWritten(db.insert({9200000 + i, 61, newest - i, 5, "#race", "the filler"}));
        auto now = index->search(words("racemark", 1));
        ASSERT_TRUE(now);
        EXPECT_EQ(now->count, i + 1);
        EXPECT_EQ(now->ids, std::vector<int64_t>{9100000 + i});
    }
    // Set before the joins; otherwise the readers never leave their loops.
    done = true;
    for (auto& r : readers)
        r.join();
    EXPECT_GT(answered, 0);
    // After all the concurrent writes, the index must still agree with the LIKE path.
    expectSameAsLike(*index, words("the", 50));
}
