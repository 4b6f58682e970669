/*
 * Wraps the SQLite C API: a Database owns one connection, and each Statement owns one prepared
 * statement and keeps a pointer to its Database to report errors, so a Database must outlive its
 * Statements. The bind calls return the Statement, so calls can be chained, and each failure
 * becomes a runtime_error carrying SQLite's message.
 */
#include "simDb.h"

#include <stdexcept>

namespace sim {

// Without create, a missing file fails to open. A failed open can still leave a handle that has to
// be closed, and the busy timeout makes calls on a locked database retry for up to busyMs
// milliseconds before failing.
Database::Database(const std::string& path, bool create, int busyMs) : path_(path) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("Cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, busyMs);
}

Database::~Database() {
    sqlite3_close(db_);
}

// Reports the most recent error on this connection.
void Database::fail(const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db_));
}

// sqlite3_exec runs every statement in the text, so a whole schema script can be passed at once.
void Database::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

Statement Database::prepare(const std::string& sql) {
    return Statement(*this, sql);
}

Statement::Statement(Database& db, const std::string& sql) : db_(&db) {
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
        db.fail("prepare");
}

// The moved-from statement is set to null, and finalizing a null statement does nothing, so only
// one destructor releases it.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to stay valid during the
// call.
Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        db_->fail("bind");
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        db_->fail("bind");
    return *this;
}

Statement& Statement::bindBlob(int index, const std::vector<unsigned char>& blob) {
    if (sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        db_->fail("bind");
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        db_->fail("bind");
    return *this;
}

// Returns true for each row and false when done; any other result throws.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_->fail("step");
}

// Clearing the bindings sets every parameter back to NULL, so the next run cannot reuse old values
// by mistake.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// The length comes from column_bytes, so embedded NUL bytes are kept, and a NULL column gives an
// empty string.
std::string Statement::text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, column)) : std::string();
}

int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace sim
