// Account databases for the search index tests, and the LIKE search the index must agree with.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "indexedMessage.h"
#include "searchIndex.h"

namespace searchtest {

// A folder of its own under the system's temporary folder, removed with everything in it.
class TTempDir {
  public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// An open database for the test's own reads and writes.
class TDb {
  public:
    explicit TDb(const std::string& path);
    ~TDb();
    TDb(const TDb&) = delete;
    TDb& operator=(const TDb&) = delete;
    sqlite3* handle() { return db_; }
    void exec(const std::string& sql);
    int64_t scalar(const std::string& sql);
    // Inserts the row as given (NULLs included) and returns it for the hook.
    const search::TIndexedMessage& insert(const search::TIndexedMessage& m);
    // Writes body and type of an existing row.
    void update(const search::TIndexedMessage& m);
    void remove(int64_t id);

  private:
    sqlite3* db_ = nullptr;
};

// A generated history with the client's own schema and indexes.
void MakeHistory(const std::string& dbPath, int64_t messages, int chats, uint64_t seed);

// The search as the cache controller runs it with LIKE: the row statement's ids in its order
// and the count statement's number, both with the same filter.
search::TSearchAnswer LikeSearch(const std::string& dbPath, const search::TSearchRequest& r);

// The canonical form of a text, as the index keeps it beside the body.
std::string CanonicalOf(std::string_view text);

// The answer printed for a failure message.
std::string Describe(const search::TSearchRequest& r);

}  // namespace searchtest
