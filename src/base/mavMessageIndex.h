// The instant-search indexes of a data folder's account databases, as the database layer sees
// them: it asks an index for a search's page and count before it runs the LIKE statements, and
// tells it of every message it writes or deletes, right after the commit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A message search: the same inputs as the LIKE statements of a search.
struct TMessageSearch {
    std::string text;                 // must be in the body; "%" and "_" stay wildcards
    std::vector<std::string> people;  // each must be in the conversation's display name
    int64_t afterDate = 0;            // timestamp > afterDate; 0: no bound
    int64_t beforeDate = 0;           // timestamp < beforeDate; 0: no bound
    int64_t skip = 0;
    int64_t size = 0;  // 0: every row
    // When set, receives the time of every match (0 for none) once the index answered.
    std::optional<std::vector<int64_t>>* times = nullptr;
};

// A search by the query language (the search request's "query"), with the people, date
// members and paging of TMessageSearch.
struct TMessageQuerySearch {
    std::string query;
    std::vector<std::string> people;
    int64_t afterDate = 0;
    int64_t beforeDate = 0;
    int64_t skip = 0;
    int64_t size = 0;
    std::optional<std::vector<int64_t>>* times = nullptr;  // as in TMessageSearch
};

struct TMessageSearchAnswer {
    std::vector<int64_t> ids;  // message ids of the page, in the row statement's order
    int64_t count = 0;         // every row the search matches
    std::vector<int64_t> times;  // when asked for: the time of every match, 0 for none
};

// The columns of one Messages row an index keeps, as stored. Empty optionals are NULLs.
struct TMessageIndexRow {
    int64_t id = 0;
    int64_t type = 0;
    std::optional<int64_t> timestamp;
    std::optional<int64_t> convoId;
    std::optional<std::string> chatname;
    std::optional<std::string> body;  // body_xml
    std::optional<std::string> author;      // the author's handle
    std::optional<std::string> authorName;  // from_dispname
};

// The index of one account database. Thread-safe.
class TMessageIndex {
  public:
    virtual ~TMessageIndex() = default;
    // The search's page and count exactly as the LIKE statements give them, or nothing when the
    // index cannot answer (a short text, no index yet, a damaged one): the caller then runs them.
    virtual std::optional<TMessageSearchAnswer> search(const TMessageSearch& search) = 0;
    // The page and count of a query search, in the same order; nothing when the index cannot
    // answer (the caller then reads every row and decides each).
    virtual std::optional<TMessageSearchAnswer> searchQuery(const TMessageQuerySearch&) {
        return std::nullopt;
    }
    // A row was inserted, or its body or type changed: the row as it is now.
    virtual void messageWritten(const TMessageIndexRow& row) = 0;
    virtual void messagesDeleted(const std::vector<int64_t>& ids) = 0;
};

// The indexes of one data folder, one per account database file, owned with the database
// controller of that folder; they are saved when it goes away. Thread-safe.
class TMessageIndexes {
  public:
    virtual ~TMessageIndexes() = default;
    // The index of the database at dbPath, made and opened when first asked for (loaded when
    // its saved form still matches the database, else built in the background); nullptr when
    // there is no such file.
    virtual std::shared_ptr<TMessageIndex> indexOf(const std::string& dbPath) = 0;
    // Makes and opens the indexes of these databases on a worker, so that nobody waits for
    // them to load.
    virtual void openInBackground(std::vector<std::string> dbPaths) = 0;
    // These database files may have been replaced by fresh copies: the index of each replaced
    // one is built again, and those of databases new to the folder are opened.
    virtual void databasesReplaced(const std::vector<std::string>& dbPaths) = 0;
};
