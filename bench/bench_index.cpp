// Times the instant-search index against today's LIKE statements on the same cached account of
// 1,000,000 generated messages: each search case (a page of 20 and the exact count) as p50 and
// p95 of both paths and their ratio; the index build against the sqlite3 shell building an
// FTS5 trigram table of the same bodies; the index size against the bodies' size; the peak
// memory while building; loading the saved index; a live write.
//
//   bench_index [--messages N] [--work DIR] [--runs N] [--like-runs N] [--no-fts]
//
// Needs skype-sim beside this program (it fills the account, once per work folder; default
// $TMPDIR/bench_index or /tmp/bench_index) and sqlite3 on PATH. Ten messages get the rare
// word "zanzibar" when the account is made.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "indexFile.h"
#include "searchIndex.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using search::TSearchAnswer;
using search::TSearchIndex;
using search::TSearchRequest;

namespace {

// Elapsed steady-clock time as fractional milliseconds, so searches well under a millisecond still
// show their size instead of rounding to zero.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Two percentiles in the unit of the samples given: milliseconds for the searches, microseconds
// for the live write hook.
struct Percentiles {
    double p50 = 0;
    double p95 = 0;
};

// Sorts a copy and picks by rank, so it needs at least one sample. p50 is the upper middle element
// and p95 the ceil(0.95·n)-th smallest. With the default 30 index runs, ceil(28.5) = 29 gives
// index 28, the second slowest. With the default 5 LIKE runs, ceil(4.75) = 5 gives index 4, so the
// LIKE p95 is simply its slowest run.
Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Percentiles p;
    p.p50 = v[v.size() / 2];
    p.p95 = v[static_cast<size_t>(std::ceil(0.95 * v.size())) - 1];
    return p;
}

// Owns one sqlite3 connection for its lifetime and closes it on destruction. A failed open throws,
// so a constructed Db always has a connection to use.
class Db {
  public:
    Db(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~Db() { sqlite3_close_v2(db_); }
    sqlite3* handle() { return db_; }
    // Runs one or more statements with no row callback. On error it copies SQLite's message, frees
    // it, then throws with the statement attached.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in " + sql);
        }
    }
    // First column of the first row as a 64-bit integer, or 0 when there is no row. A NULL result,
    // such as sum() over no rows, also reads as 0.
    int64_t scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
        int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        return v;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Today's search: the count and the page on one read-only connection in one transaction.
TSearchAnswer likeSearch(const std::string& dbPath, const TSearchRequest& r) {
    // Starting with "(1=1" lets each filter append " and …" the same way; the parenthesis is
    // closed after the last filter. Text and names become patterns with % on both ends, bound as
    // parameters, so any % or _ the user typed still acts as a LIKE wildcard.
    std::string condition = "(1=1";
    std::vector<std::string> values;
    if (!r.text.empty()) {
        condition += " and body_xml like ?";
        values.push_back("%" + r.text + "%");
    }
    for (const std::string& name : r.people) {
        condition += " and conversations.displayname like ?";
        values.push_back("%" + name + "%");
    }
    // Dates go into the SQL as literal numbers, not parameters; 0 means no bound, and both bounds
    // are exclusive.
    if (r.afterDate != 0)
        condition += " and timestamp > " + std::to_string(r.afterDate);
    if (r.beforeDate != 0)
        condition += " and timestamp < " + std::to_string(r.beforeDate);
    condition += ") ";
    const std::string from =
        " from Messages left outer join conversations on messages.convo_id = conversations.id "
        "where Messages.type=61 and body_xml is not null and body_xml <> \"\" and ";
    // The count and the page share one FROM clause and one condition, so the same bound values
    // match both statements by position.
    const std::string count = "select count(messages.id)" + from + condition;
    std::string rows =
        "select messages.id as id, quote(messages.guid) as guid, chatname, convo_id, timestamp, "
        "null as datestring, from_dispname, author, body_xml, conversations.displayname " +
        from + condition + " order by timestamp desc";
    // SQLite allows OFFSET only after LIMIT, so a skip with no page size gets "limit -1", which
    // means no limit. For example, size 20 with skip 10000 gives "limit 20 offset 10000".
    if (r.size != 0 || r.skip != 0)
        rows += " limit " + std::to_string(r.size != 0 ? r.size : -1);
    if (r.skip != 0)
        rows += " offset " + std::to_string(r.skip);

    // A new read-only connection per call, so each timed LIKE run includes opening the database.
    // The explicit transaction makes the count and the page read one snapshot.
    Db db(dbPath, SQLITE_OPEN_READONLY);
    db.exec("begin");
    TSearchAnswer answer;
    // Both statements go through the same loop; comparing the pointer with &count tells whether a
    // row is the count or a page id.
    for (const std::string* sql : {&count, static_cast<const std::string*>(&rows)}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.handle(), sql->c_str(), -1, &st, nullptr);
        // Parameters are bound in the order the placeholders were appended: the text first, then
        // each person.
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (sql == &count)
                answer.count = sqlite3_column_int64(st, 0);
            else
                answer.ids.push_back(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
    }
    db.exec("commit");
    return answer;
}

struct Case {
    std::string name;
    TSearchRequest request;
};

}  // namespace

int main(int argc, char** argv) {
    int64_t messages = 1000000;
    const char* tmp = std::getenv("TMPDIR");
    fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / "bench_index";
    int runs = 30;
    int likeRuns = 5;
    bool fts = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument. When it is missing the result is empty, which
        // atoll/atoi turn into 0.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--messages")
            messages = std::atoll(next().c_str());
        else if (a == "--work")
            work = next();
        else if (a == "--runs")
            runs = std::atoi(next().c_str());
        else if (a == "--like-runs")
            likeRuns = std::atoi(next().c_str());
        else if (a == "--no-fts")
            fts = false;
        else {
            // Any unknown option prints the usage and exits with status 2, before anything is
            // built.
            std::fprintf(stderr,
                         "usage: bench_index [--messages N] [--work DIR] [--runs N] "
                         "[--like-runs N] [--no-fts]\n");
            return 2;
        }
    }
    const fs::path appdata = work / "appdata";
    const std::string dbPath = (appdata / "Skype" / "alice" / "main.db").string();
    const fs::path simulator = fs::canonical("/proc/self/exe").parent_path() / "skype-sim";

    // The account.
    if (!fs::exists(dbPath)) {
        // The account is made only when main.db is absent, so a reused work folder keeps its
        // messages and the ten extra rows from the first run.
        fs::create_directories(appdata);
        std::printf("Making an account of %lld messages...\n", static_cast<long long>(messages));
        if (runStatus(shellQuote(simulator.string()) + " ctl --data " + shellQuote(appdata.string()) +
                " populate alice --messages " + std::to_string(messages) +
                " --chats 2000 --contacts 500 > /dev/null") != 0)
            return 1;
        Db db(dbPath, SQLITE_OPEN_READWRITE);
        // The extra rows copy real searchable messages, keeping their chats, authors and
        // timestamps. randomblob gives each one a fresh guid, and type 61 keeps it searchable.
        db.exec(
            "insert into Messages (is_permanent, convo_id, chatname, author, from_dispname, guid, "
            "timestamp, type, body_xml) select 1, convo_id, chatname, author, from_dispname, "
            "randomblob(32), timestamp, 61, body_xml || ' zanzibar' from Messages where type = 61 "
            "and body_xml <> '' order by random() limit 10");
    }
    // Casting to blob makes length() count bytes, not characters. The first sum uses the same
    // filter as the searches, the second covers every message; the timestamp range later places
    // the one-year window.
    int64_t searchableBytes = 0;
    int64_t allBytes = 0;
    int64_t stampLo = 0;
    int64_t stampHi = 0;
    {
        Db db(dbPath, SQLITE_OPEN_READONLY);
        searchableBytes = db.scalar(
            "select sum(length(cast(body_xml as blob))) from Messages where type = 61 and "
            "body_xml is not null and body_xml <> ''");
        allBytes = db.scalar("select sum(length(cast(body_xml as blob))) from Messages");
        stampLo = db.scalar("select min(timestamp) from Messages");
        stampHi = db.scalar("select max(timestamp) from Messages");
    }
    std::printf("Account: %s, %.1f MB; bodies of the searchable messages %.1f MB, of all %.1f MB\n",
                dbPath.c_str(), fs::file_size(dbPath) / 1e6, searchableBytes / 1e6, allBytes / 1e6);

    // Build, from nothing.
    fs::remove(search::IndexFilePath(dbPath));
    std::string buildLog;
    // Taken before resetPeak so that both memory figures are measured against the resident size at
    // the start. All /proc values are in KiB.
    const long rssBefore = statusKb("VmRSS");
    resetPeak();
    auto started = Clock::now();
    // The build's log lines are only collected here and printed after the timing, so printing them
    // does not count toward the build time.
    auto index = std::make_unique<TSearchIndex>(
        dbPath, [&](const std::string& line) { buildLog += line + "\n"; });
    index->open();
    index->waitForBuild(std::chrono::minutes(10));
    const double buildMs = msSince(started);
    // After resetPeak, VmHWM is the highest resident size reached since; subtracting the start
    // leaves what building and saving added.
    const long peakKb = statusKb("VmHWM") - rssBefore;
    const long restKb = statusKb("VmRSS") - rssBefore;
    const double memoryMb = index->memoryBytes() / 1e6;
    const double fileMb = fs::file_size(search::IndexFilePath(dbPath)) / 1e6;
    std::printf("%s", buildLog.c_str());
    // The log is printed first, so a failed build still shows why before the exit with status 1.
    if (index->state() != search::TIndexState::Ready) {
        std::fprintf(stderr, "The index is not ready\n");
        return 1;
    }

    // Load, as after a restart.
    index.reset();
    started = Clock::now();
    // No log callback this time. The index counts as loaded only if it is Ready as soon as open()
    // returns; otherwise the report says "BUILT AGAIN".
    index = std::make_unique<TSearchIndex>(dbPath);
    index->open();
    const double loadMs = msSince(started);
    const bool loaded = index->state() == search::TIndexState::Ready;

    // Stays -1 with --no-fts, so the printed FTS time and ratio come out negative then. The table
    // is built in a copy so the account stays unchanged. A failed shell run is reported but its
    // time is still recorded.
    double ftsMs = -1;
    if (fts) {
        const fs::path copy = work / "fts.db";
        fs::copy_file(dbPath, copy, fs::copy_options::overwrite_existing);
        started = Clock::now();
        runStatus("sqlite3 " + shellQuote(copy.string()) +
            " \"create virtual table ft using fts5(body, tokenize='trigram'); insert into "
            "ft(rowid, body) select id, body_xml from Messages where type = 61 and body_xml is "
            "not null and body_xml <> '';\"");
        ftsMs = msSince(started);
        fs::remove(copy);
    }

    // The ratio is the FTS time over the index build time: above 1 means the index built faster.
    std::printf(
        "\nIndex: build and save %.2f s (sqlite3 shell, FTS5 trigram table: %.2f s; ratio "
        "%.2f); load %.0f ms (%s)\n",
        buildMs / 1000, ftsMs / 1000, ftsMs / buildMs, loadMs, loaded ? "no build" : "BUILT AGAIN");
    std::printf(
        "Size: file %.1f MB, memory %.1f MB; %.2f x the searchable bodies, %.2f x all "
        "bodies (file)\n",
        fileMb, memoryMb, fileMb * 1e6 / searchableBytes, fileMb * 1e6 / allBytes);
    std::printf("Memory while building: peak %.1f MB above the start, %.1f MB after\n",
                peakKb / 1024.0, restKb / 1024.0);

    // A year of 365 days in seconds. The window starts halfway between the oldest and newest
    // timestamp, so it runs past the newest message when the account spans less than two years.
    const int64_t year = 365 * 24 * 3600;
    const int64_t mid = stampLo + (stampHi - stampLo) / 2;
    // Every case asks for a page of 20 from the start; only the last case changes skip.
    auto req = [](std::string text, std::vector<std::string> people = {}, int64_t after = 0,
                  int64_t before = 0) {
        TSearchRequest r;
        r.text = std::move(text);
        r.people = std::move(people);
        r.afterDate = after;
        r.beforeDate = before;
        r.size = 20;
        return r;
    };
    const std::vector<Case> cases = {
        {"word in half: the", req("the")},
        {"word in ten: zanzibar", req("zanzibar")},
        {"word in none: xylophone", req("xylophone")},
        {"% text: to%morrow", req("to%morrow")},
        {"_ text: meet_ng", req("meet_ng")},
        {"the, people Anna", req("the", {"Anna"})},
        {"zanzibar, people Anna", req("zanzibar", {"Anna"})},
        {"xylophone, people Anna", req("xylophone", {"Anna"})},
        {"the, one year", req("the", {}, mid, mid + year)},
        {"zanzibar, one year", req("zanzibar", {}, mid, mid + year)},
        {"the, people Anna, one year", req("the", {"Anna"}, mid, mid + year)},
        {"common long word: meeting", req("meeting")},
        {"meeting, people Anna, one year", req("meeting", {"Anna"}, mid, mid + year)},
        {"phrase: the meeting", req("the meeting")},
        {"across terms: don&apos;t", req("don&apos;t")},
        {"many to check: e t", req("e t")},
        {"page 500 of the",
         [&] {
             // Skipping 10000 rows with pages of 20 passes over 500 whole pages, which tests a
             // deep offset on a common word.
             TSearchRequest r = req("the");
             r.skip = 10000;
             return r;
         }()},
    };

    std::printf("\n%-32s %8s | %8s %8s | %8s %8s | %6s %6s | %s\n", "search (page of 20 + count)",
                "count", "index50", "index95", "LIKE50", "LIKE95", "x p50", "x p95", "same");
    std::printf("%-32s %8s | %17s | %17s |\n", "", "", "milliseconds", "milliseconds");
    // Each path gets one untimed warm-up search, then --runs index searches and --like-runs LIKE
    // searches; the last answer of each is compared.
    for (const Case& c : cases) {
        std::vector<double> indexMs;
        // Empty when the index gives no answer for the request; the row then reports "FELL BACK"
        // and counts as not the same.
        std::optional<TSearchAnswer> byIndex;
        index->search(c.request);  // warm
        for (int i = 0; i < runs; ++i) {
            auto t = Clock::now();
            byIndex = index->search(c.request);
            indexMs.push_back(msSince(t));
        }
        std::vector<double> likeMs;
        TSearchAnswer byLike = likeSearch(dbPath, c.request);  // warm
        for (int i = 0; i < likeRuns; ++i) {
            auto t = Clock::now();
            byLike = likeSearch(dbPath, c.request);
            likeMs.push_back(msSince(t));
        }
        Percentiles a = percentiles(indexMs);
        Percentiles b = percentiles(likeMs);
        // Matching needs the same count and the same page ids in the same order, since the LIKE
        // page is ordered by timestamp descending.
        bool same = byIndex && byIndex->ids == byLike.ids && byIndex->count == byLike.count;
        // The ratios are LIKE time over index time; for example, 12.0 means the index was twelve
        // times faster.
        std::printf("%-32s %8lld | %8.2f %8.2f | %8.1f %8.1f | %6.1f %6.1f | %s\n", c.name.c_str(),
                    static_cast<long long>(byLike.count), a.p50, a.p95, b.p50, b.p95, b.p50 / a.p50,
                    b.p95 / a.p95,
                    !byIndex ? "FELL BACK"
                    : same   ? "yes"
                             : "DIFFERENT");
    }

    // A live write: the row, then the hook, then a search that must see it.
    {
        // Each timestamp is above every existing one, so the 200 new rows are the newest. The hook
        // gets the same fields as the inserted row, and only the hook call itself is timed.
        Db db(dbPath, SQLITE_OPEN_READWRITE);
        std::vector<double> hookUs;
        const int64_t newest = db.scalar("select max(timestamp) from Messages");
        for (int i = 0; i < 200; ++i) {
            db.exec(
                "insert into Messages (convo_id, chatname, timestamp, type, body_xml) values "
                "(1, '#bench', " +
                std::to_string(newest + 1 + i) + ", 61, 'a live benchmark line')");
            search::TIndexedMessage m;
            m.id = sqlite3_last_insert_rowid(db.handle());
            m.type = 61;
            m.timestamp = newest + 1 + i;
            m.convoId = 1;
            m.chatname = "#bench";
            m.body = "a live benchmark line";
            auto t = Clock::now();
            index->messageWritten(m);
            // Milliseconds times 1000 gives microseconds, the unit printed for the hook.
            hookUs.push_back(msSince(t) * 1000);
        }
        Percentiles h = percentiles(hookUs);
        // If every hook reached the index, this should count all 200 rows; -1 is printed when the
        // index gives no answer.
        auto seen = index->search(req("benchmark line"));
        std::printf(
            "\nLive write hook: p50 %.1f us, p95 %.1f us; a search right after sees %lld "
            "of 200\n",
            h.p50, h.p95, seen ? static_cast<long long>(seen->count) : -1LL);
        // Every benchmark row shares the chatname '#bench', so one delete removes all 200.
        db.exec("delete from Messages where chatname = '#bench'");
        // The benchmark's own rows are gone again: the saved index must not keep them.
        index.reset();
        fs::remove(search::IndexFilePath(dbPath));
    }
    return 0;
}
