/*
 * Builds and drives SQLite account databases for the search tests. TTempDir gives a test a folder
 * that is removed when it goes out of scope. TDb wraps one connection whose statements throw on
 * failure. LikeSearch answers a TSearchRequest by putting one LIKE filter into both a count
 * statement and a row statement, so an index under test can be held to both the total and the
 * ordered ids. Errors that check sees become std::runtime_error carrying SQLite's own message.
 */
#include "searchFixture.h"

#include <unistd.h>

#include <random>
#include <sstream>
#include <stdexcept>

#include "historyGenerator.h"
#include "searchText.h"

namespace searchtest {

namespace {

// Today's search statements, written out here so that the index is checked against them and
// not against its own copy.
constexpr const char kRowPrefix[] =
    "select messages.id as id, quote(messages.guid) as guid, chatname, convo_id, timestamp, "
    "null as datestring, from_dispname, author, body_xml, conversations.displayname  from "
    "Messages left outer join conversations on messages.convo_id = conversations.id where "
    "Messages.type=61 and body_xml is not null and body_xml <> \"\" and ";
// It has the same joins and fixed where-clause as kRowPrefix, so adding one condition to both
// keeps the count and the rows over the same set of messages.
constexpr const char kCountPrefix[] =
    "select count(messages.id) from Messages left outer join conversations on "
    "messages.convo_id = conversations.id where Messages.type=61 and body_xml is not null and "
    "body_xml <> \"\" and ";

// SQLITE_ROW and SQLITE_DONE count as success, so the code from the last sqlite3_step can be
// passed in directly; any other code throws with the connection's current error message.
void check(sqlite3* db, int rc, const std::string& what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

// An empty optional becomes SQL NULL. A string is bound as text that SQLite copies
// (SQLITE_TRANSIENT), so the caller's buffer need not outlive the statement. Any other T is bound
// as a 64-bit integer, and if constexpr keeps the text branch out of integer instantiations.
template <typename T>
void bindOptional(sqlite3_stmt* st, int i, const std::optional<T>& v) {
    if (!v) {
        sqlite3_bind_null(st, i);
    } else if constexpr (std::is_same_v<T, std::string>) {
        sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_int64(st, i, *v);
    }
}

}  // namespace

// The name joins the process id with a draw from one 64-bit generator that every TTempDir in the
// process shares, seeded once. Parallel test processes, and several folders within one process,
// therefore get distinct paths.
TTempDir::TTempDir() {
    static std::mt19937_64 rng(std::random_device{}());
    path_ = std::filesystem::temp_directory_path() /
            ("search-test-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
    std::filesystem::create_directories(path_);
}

TTempDir::~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The file is created if it is absent. The 5000 ms busy timeout makes a statement wait for another
// connection's lock instead of failing at once with SQLITE_BUSY.
TDb::TDb(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    check(db_, rc, "open " + path);
    sqlite3_busy_timeout(db_, 5000);
}

TDb::~TDb() {
    sqlite3_close_v2(db_);
}

void TDb::exec(const std::string& sql) {
    check(db_, sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), sql);
}

// Returns the first column of the first row, or 0 when there is no row. The statement is finalized
// before check runs, so a throw does not leave it open.
int64_t TDb::scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    check(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), sql);
    int rc = sqlite3_step(st);
    int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    check(db_, rc, sql);
    return v;
}

const search::TIndexedMessage& TDb::insert(const search::TIndexedMessage& m) {
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "insert into Messages (id, type, timestamp, convo_id, chatname, body_xml, author) "
        "values (?, ?, ?, ?, ?, ?, 'someone')";
    check(db_, sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), sql);
    sqlite3_bind_int64(st, 1, m.id);
    sqlite3_bind_int64(st, 2, m.type);
    bindOptional(st, 3, m.timestamp);
    bindOptional(st, 4, m.convoId);
    bindOptional(st, 5, m.chatname);
    bindOptional(st, 6, m.body);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    check(db_, rc, sql);
    return m;
}

void TDb::update(const search::TIndexedMessage& m) {
    sqlite3_stmt* st = nullptr;
    const char* sql = "update Messages set type = ?, body_xml = ? where id = ?";
    check(db_, sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), sql);
    sqlite3_bind_int64(st, 1, m.type);
    bindOptional(st, 2, m.body);
    sqlite3_bind_int64(st, 3, m.id);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    check(db_, rc, sql);
}

void TDb::remove(int64_t id) {
    exec("delete from Messages where id = " + std::to_string(id));
}

void MakeHistory(const std::string& dbPath, int64_t messages, int chats, uint64_t seed) {
    sim::HistoryOptions o;
    o.account = "alice";
    o.fullName = "Alice Example";
    o.messages = messages;
    o.chats = chats;
    o.contacts = 40;
    o.seed = seed;
    sim::generateHistory(dbPath, o);
}

// The condition opens with 1=1 so that every clause can begin with "and". Text and names are bound
// as %value% parameters, and a date of zero adds no bound. Example: text "tea", people {"Bob"} and
// afterDate 100 give (1=1 and body_xml like ? and conversations.displayname like ? and timestamp >
// 100) with the values %tea% and %Bob%.
search::TSearchAnswer LikeSearch(const std::string& dbPath, const search::TSearchRequest& r) {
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
    if (r.afterDate != 0)
        condition += " and timestamp > " + std::to_string(r.afterDate);
    if (r.beforeDate != 0)
        condition += " and timestamp < " + std::to_string(r.beforeDate);
    condition += ") ";
    std::string rows = kRowPrefix + condition + " order by timestamp desc";
    // SQLite needs a LIMIT before an OFFSET, and -1 means no limit. So skip 5 with size 0 becomes
    // "limit -1 offset 5".
    if (r.size != 0 || r.skip != 0)
        rows += " limit " + std::to_string(r.size != 0 ? r.size : -1);
    if (r.skip != 0)
        rows += " offset " + std::to_string(r.skip);

    TDb db(dbPath);
    // A fresh connection reads the file through a mapping: no page is copied into its cache.
    db.exec("pragma mmap_size = 1073741824");
    auto run = [&](const std::string& sql, auto&& onRow) {
        sqlite3_stmt* st = nullptr;
        check(db.handle(), sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr), sql);
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].data(),
                              static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            onRow(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        check(db.handle(), rc, sql);
    };
    search::TSearchAnswer answer;
    // The count statement has no limit or offset, so count is every match while ids holds only the
    // requested page; both bind the same values in the same order.
    run(kCountPrefix + condition, [&](int64_t n) { answer.count = n; });
    run(rows, [&](int64_t id) { answer.ids.push_back(id); });
    return answer;
}

std::string Describe(const search::TSearchRequest& r) {
    std::ostringstream s;
    s << "text \"" << r.text << "\" people [";
    for (const auto& p : r.people)
        s << '"' << p << "\" ";
    s << "] after " << r.afterDate << " before " << r.beforeDate << " skip " << r.skip << " size "
      << r.size;
    return s.str();
}

std::string CanonicalOf(std::string_view text) {
    std::string out;
    search::AppendCanonicalText(out, text);
    return out;
}

}  // namespace searchtest
