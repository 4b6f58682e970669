// A small RAII layer over the SQLite C API for the client stand-in. Unlike the agent's wrapper
// it may create databases, and it waits on a busy database instead of failing at once.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Statement;

class Database {
  public:
    // Opens (and when create is true, creates) the file; busy waits up to busyMs.
    Database(const std::string& path, bool create, int busyMs = 10000);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() { return db_; }
    void exec(const std::string& sql);
    Statement prepare(const std::string& sql);
    int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
    [[noreturn]] void fail(const std::string& what);

  private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

class Statement {
  public:
    Statement(Database& db, const std::string& sql);
    Statement(Statement&& other) noexcept;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t value);
    Statement& bindBlob(int index, const std::vector<unsigned char>& blob);
    Statement& bindNull(int index);
    // True while a row is available.
    bool step();
    void reset();
    std::string text(int column) const;
    int64_t int64(int column) const;
    bool isNull(int column) const;

  private:
    Database* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace sim
