// A thin RAII wrapper over the SQLite C API with the connection rules every database
// operation follows: open read-write and never create, no busy timeout unless asked for, and a
// step that meets SQLITE_BUSY or SQLITE_LOCKED is tried again after 10 ms, 8 attempts in all.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TSqliteError : public std::runtime_error {
  public:
    // code: SQLite's result code, when SQLite gave one (0 for the wrapper's own errors).
    explicit TSqliteError(const std::string& message, int code = 0)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    // Another connection held the database (SQLITE_BUSY or SQLITE_LOCKED) past the retries:
    // the same statement may succeed later.
    bool busy() const;

  private:
    int code_;
};

class TSqliteStatement;

class TSqliteConnection {
  public:
    // ReadOnly connections never write, so they never roll a hot journal back either: a
    // database left half-written by another writer fails to open instead.
    enum Mode { ReadWrite, ReadOnly };

    // Nothing is opened until the first statement (or open()).
    explicit TSqliteConnection(std::string path, Mode mode = ReadWrite);
    ~TSqliteConnection();
    TSqliteConnection(const TSqliteConnection&) = delete;
    TSqliteConnection& operator=(const TSqliteConnection&) = delete;

    const std::string& path() const { return path_; }
    Mode mode() const { return mode_; }
    // Lets SQLite wait up to ms for a lock another connection holds before a statement meets
    // SQLITE_BUSY (0: no waiting). Applies from the next open.
    void setBusyTimeout(int ms) { busyTimeoutMs_ = ms; }
    // Statements (pragmas) run right after the file is opened, before any other.
    void setOpenStatements(std::string sql) { openStatements_ = std::move(sql); }
    // Opens the file (never creating it); fails with "Cannot open file <path>" when it is
    // missing.
    void open();
    void close();
    sqlite3* handle();

    std::unique_ptr<TSqliteStatement> prepare(const std::string& sql);
    // Runs one statement that returns no rows of interest.
    void exec(const std::string& sql);
    std::string errorMessage();

  private:
    std::string path_;
    Mode mode_;
    int busyTimeoutMs_ = 0;
    std::string openStatements_;
    sqlite3* db_ = nullptr;
};

class TSqliteStatement {
  public:
    TSqliteStatement(TSqliteConnection& connection, const std::string& sql);
    ~TSqliteStatement();
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Parameters by 1-based position or by name (":name").
    void bindText(int index, std::string_view value);
    void bindText(const std::string& name, std::string_view value);
    void bindInt64(int index, int64_t value);
    void bindInt64(const std::string& name, int64_t value);
    void bindBlob(int index, const std::vector<unsigned char>& value);
    void bindBlob(const std::string& name, const std::vector<unsigned char>& value);
    void bindNull(int index);

    // Advances to the next row; false when the statement is done. Retries busy/locked.
    bool step();
    void reset();

    int columnCount() const;
    // Index of a column by its name, or -1 (names compare without regard to ASCII case).
    int columnIndex(std::string_view name) const;
    bool hasColumn(std::string_view name) const { return columnIndex(name) >= 0; }
    bool isNull(int index) const;
    // Text of a column (NULL reads as ""); bytes are passed through unchanged.
    std::string columnText(int index) const;
    // The same without a copy, valid until the statement steps or resets.
    std::string_view columnView(int index) const;
    int64_t columnInt64(int index) const;  // NULL reads as 0
    // By name; a missing column fails with "Field '<name>' not found".
    std::string text(std::string_view name) const;
    int64_t int64(std::string_view name) const;
    bool isNull(std::string_view name) const;

    sqlite3_stmt* handle() { return stmt_; }

  private:
    int requireColumn(std::string_view name) const;
    int paramIndex(const std::string& name) const;
    void check(int rc);

    TSqliteConnection& connection_;
    sqlite3_stmt* stmt_ = nullptr;
    std::vector<std::string> columnNames_;
    bool rowsGiven_ = false;  // since the last reset
};

// One write transaction: begun at construction (taking the write lock at once, with the busy
// retry of every statement), committed by commit(), rolled back if it was not.
class TSqliteTransaction {
  public:
    explicit TSqliteTransaction(TSqliteConnection& connection);
    ~TSqliteTransaction();
    TSqliteTransaction(const TSqliteTransaction&) = delete;
    TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;
    void commit();

  private:
    TSqliteConnection& connection_;
    bool open_ = true;
};

// Ids as a JSON array, for statements that read a list of ids with json_each(?).
std::string JsonIdArray(const std::vector<int64_t>& ids);
