/*
 * Wraps the SQLite C API in a connection that opens its handle on first use, prepared statements
 * that read columns by index or by name, and an immediate write transaction, all reporting
 * failures as TSqliteError. handle() opens the connection, applying the busy timeout and any open
 * statements. Statements are prepared through that handle, and both preparing and stepping retry
 * busy or locked results a fixed number of times with a short pause. A transaction begins in its
 * constructor and is rolled back by its destructor unless commit ran first. JsonIdArray writes ids
 * as a JSON array.
 */
#include "sqliteDb.h"

#include <strings.h>
#include <chrono>
#include <thread>

namespace {
// With 8 attempts and no pause after the last, preparing or stepping waits about 7 pauses of 10
// ms, roughly 70 ms, before the busy error is thrown.
constexpr int kBusyAttempts = 8;
constexpr auto kBusyPause = std::chrono::milliseconds(10);

bool isBusy(int rc) {
    // Extended result codes keep the primary code in the low byte, so SQLITE_BUSY_SNAPSHOT also
    // counts as busy.
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}
}  // namespace

bool TSqliteError::busy() const {
    return isBusy(code_);
}

TSqliteConnection::TSqliteConnection(std::string path, Mode mode)
    : path_(std::move(path)), mode_(mode) {}

TSqliteConnection::~TSqliteConnection() {
    close();
}

void TSqliteConnection::open() {
    // Opening happens once; later calls reuse the handle until close().
    if (db_)
        return;
    sqlite3* db = nullptr;
    const int flags = mode_ == ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 hands back a handle even on failure; it must be closed.
        sqlite3_close(db);
        throw TSqliteError("Cannot open file " + path_, rc);
    }
    // A timeout of zero or less leaves SQLite's default busy handling in place.
    if (busyTimeoutMs_ > 0)
        sqlite3_busy_timeout(db, busyTimeoutMs_);
    // These statements run on every open, before db_ is set, so a failure leaves the connection
    // closed and the next handle() call tries again.
    if (!openStatements_.empty()) {
        char* error = nullptr;
        const int execRc = sqlite3_exec(db, openStatements_.c_str(), nullptr, nullptr, &error);
        if (execRc != SQLITE_OK) {
            const std::string message = error ? error : "error";
            sqlite3_free(error);
            sqlite3_close(db);
            throw TSqliteError(message, execRc);
        }
    }
    db_ = db;
}

void TSqliteConnection::close() {
    if (db_) {
        // sqlite3_close_v2 puts off freeing the handle until statements still alive are finalized,
        // so closing never fails because of them.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

sqlite3* TSqliteConnection::handle() {
    // Because this opens on demand, any caller that reaches the handle can get the open errors as
    // exceptions.
    open();
    return db_;
}

std::unique_ptr<TSqliteStatement> TSqliteConnection::prepare(const std::string& sql) {
    return std::make_unique<TSqliteStatement>(*this, sql);
}

// Steps to the end and drops any rows; only the first statement of sql runs, because the text
// after it is not prepared.
void TSqliteConnection::exec(const std::string& sql) {
    TSqliteStatement stmt(*this, sql);
    while (stmt.step()) {
    }
}

std::string TSqliteConnection::errorMessage() {
    return db_ ? sqlite3_errmsg(db_) : std::string("database is not open");
}

TSqliteStatement::TSqliteStatement(TSqliteConnection& connection, const std::string& sql)
    : connection_(connection) {
    sqlite3* db = connection_.handle();
    int rc = SQLITE_OK;
    for (int attempt = 1;; ++attempt) {
        rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (!isBusy(rc) || attempt >= kBusyAttempts)
            break;
        std::this_thread::sleep_for(kBusyPause);
    }
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw TSqliteError(sqlite3_errmsg(db), rc);
    }
    // Column names are read once here, so name look-ups never have to ask SQLite again.
    int n = sqlite3_column_count(stmt_);
    columnNames_.reserve(n);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        columnNames_.emplace_back(name ? name : "");
    }
}

TSqliteStatement::~TSqliteStatement() {
    sqlite3_finalize(stmt_);
}

void TSqliteStatement::check(int rc) {
    if (rc != SQLITE_OK)
        throw TSqliteError(sqlite3_errmsg(connection_.handle()), rc);
}

int TSqliteStatement::paramIndex(const std::string& name) const {
    int index = sqlite3_bind_parameter_index(stmt_, name.c_str());
    // SQLite returns 0 for an unknown name; the name must include its prefix, as in ":id".
    if (index == 0)
        throw TSqliteError("Parameter " + name + " not found");
    return index;
}

void TSqliteStatement::bindText(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so value only has to live until the call
    // returns.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
}
void TSqliteStatement::bindText(const std::string& name, std::string_view value) {
    bindText(paramIndex(name), value);
}
void TSqliteStatement::bindInt64(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
}
void TSqliteStatement::bindInt64(const std::string& name, int64_t value) {
    bindInt64(paramIndex(name), value);
}
void TSqliteStatement::bindBlob(int index, const std::vector<unsigned char>& value) {
    check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
}
void TSqliteStatement::bindBlob(const std::string& name, const std::vector<unsigned char>& value) {
    bindBlob(paramIndex(name), value);
}
void TSqliteStatement::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
}

bool TSqliteStatement::step() {
    for (int attempt = 1;; ++attempt) {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            rowsGiven_ = true;
            return true;
        }
        if (rc == SQLITE_DONE)
            return false;
        // A retry starts the statement over: only before its first row, or the caller would
        // get those rows twice.
        if (isBusy(rc) && attempt < kBusyAttempts && !rowsGiven_) {
            sqlite3_reset(stmt_);
            std::this_thread::sleep_for(kBusyPause);
            continue;
        }
        throw TSqliteError(sqlite3_errmsg(connection_.handle()), rc);
    }
}

void TSqliteStatement::reset() {
    // sqlite3_reset keeps the bound values, so the statement can run again after new binds or with
    // the same ones, and busy retries are allowed again.
    sqlite3_reset(stmt_);
    rowsGiven_ = false;
}

int TSqliteStatement::columnCount() const {
    return static_cast<int>(columnNames_.size());
}

int TSqliteStatement::columnIndex(std::string_view name) const {
    for (size_t i = 0; i < columnNames_.size(); ++i) {
        const std::string& c = columnNames_[i];
        // Matching is ASCII case-insensitive with equal lengths; "ID" finds a column named "id",
        // and when two columns share a name the first one wins.
        if (c.size() == name.size() && strncasecmp(c.data(), name.data(), name.size()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int TSqliteStatement::requireColumn(std::string_view name) const {
    int index = columnIndex(name);
    if (index < 0)
        throw TSqliteError("Field '" + std::string(name) + "' not found");
    return index;
}

bool TSqliteStatement::isNull(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string TSqliteStatement::columnText(int index) const {
    return std::string(columnView(index));
}

std::string_view TSqliteStatement::columnView(int index) const {
    // The view points into SQLite's buffer and stays valid only until the next step, reset or
    // conversion of that column; NULL gives an empty view.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)))
             : std::string_view();
}

int64_t TSqliteStatement::columnInt64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

std::string TSqliteStatement::text(std::string_view name) const {
    return columnText(requireColumn(name));
}
int64_t TSqliteStatement::int64(std::string_view name) const {
    return columnInt64(requireColumn(name));
}
bool TSqliteStatement::isNull(std::string_view name) const {
    return isNull(requireColumn(name));
}

TSqliteTransaction::TSqliteTransaction(TSqliteConnection& connection) : connection_(connection) {
    // "begin immediate" takes the write lock at once, so a busy database fails here, after exec's
    // retries, and not at the first write.
    connection_.exec("begin immediate");
}

TSqliteTransaction::~TSqliteTransaction() {
    if (!open_)
        return;
    // Ends the transaction and discards its changes; nothing may leave a destructor.
    sqlite3_exec(connection_.handle(), "rollback", nullptr, nullptr, nullptr);
}

void TSqliteTransaction::commit() {
    connection_.exec("commit");
    open_ = false;
}

std::string JsonIdArray(const std::vector<int64_t>& ids) {
    // For {3, 10} the result is "[3,10]"; an empty list gives "[]".
    std::string json = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            json += ',';
        json += std::to_string(ids[i]);
    }
    return json + "]";
}
