// The instant-search index of one cached account database.
//
// It answers the message search (body text, people, time range, page) with exactly the ids
// and the count of the LIKE statements the cache controller runs, or says it cannot answer
// and the caller runs those statements. The index lives in memory, is saved beside the
// database as "<database>.search", and follows the database through the write hooks, which
// the owner calls for every message it inserts, changes or deletes, right after the change is
// committed.
//
// Thread-safe: searches run at once on any threads; hooks, builds and saves take turns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "indexData.h"
#include "indexFile.h"
#include "indexedMessage.h"
#include "queryLanguage.h"

class TSqliteConnection;

namespace search {

enum class TIndexState {
    Absent,    // nothing loaded and no build running (not opened, or the build failed)
    Building,  // the first build runs; searches fall back
    Ready,     // searches are answered (a rebuild may run behind)
    Unusable,  // the database is not one the index can follow; searches fall back
};

struct TSearchRequest {
    std::string text;                 // must be in the body; LIKE wildcards stay wildcards
    std::vector<std::string> people;  // each must be in the conversation's display name
    int64_t afterDate = 0;            // timestamp > afterDate; 0: no bound
    int64_t beforeDate = 0;           // timestamp < beforeDate; 0: no bound
    int64_t skip = 0;
    int64_t size = 0;  // 0: every row
    bool wantTimes = false;  // the answer names the time of every match
};

// A search by the query language, with the people, date members and paging of TSearchRequest.
struct TQuerySearch {
    TQuery query;
    std::vector<std::string> people{};
    int64_t afterDate = 0;
    int64_t beforeDate = 0;
    int64_t skip = 0;
    int64_t size = 0;
    bool wantTimes = false;
};

struct TSearchAnswer {
    std::vector<int64_t> ids;  // message ids of the page, in the order of the row statement
    int64_t count = 0;         // every row the search matches
    std::vector<int64_t> times;  // with wantTimes: the time of every match (0 for none)
};

class TSearchIndex {
  public:
    using TLog = std::function<void(const std::string&)>;

    explicit TSearchIndex(std::string dbPath, TLog log = {});
    // Stops a build and saves what changed since the last save.
    ~TSearchIndex();
    TSearchIndex(const TSearchIndex&) = delete;
    TSearchIndex& operator=(const TSearchIndex&) = delete;

    const std::string& dbPath() const { return dbPath_; }
    const std::string& indexPath() const { return indexPath_; }

    // Loads the saved index when it belongs to the database as it is now; otherwise (no file,
    // a damaged one, or a database changed since) starts a build in the background.
    void open();
    // Builds afresh in the background, after the cache copy was replaced for example. The
    // index in memory, if any, keeps answering until the new one takes its place.
    void rebuild();
    // Waits until no build runs or is due; false when the time ran out first.
    bool waitForBuild(std::chrono::milliseconds timeout);
    TIndexState state() const { return state_; }

    // The answer, or nothing when the index cannot give it: a text of fewer than 3
    // characters or without 3 characters free of wildcards, no index (yet), a database the
    // index does not match, or any database error (the LIKE path then reports it).
    std::optional<TSearchAnswer> search(const TSearchRequest& request);
    // The answer of a query search: every form is decided by the index. Nothing when there is
    // no index (yet), the database is not one it can follow, or any database error.
    std::optional<TSearchAnswer> search(const TQuerySearch& request);

    // A message row was inserted, or its body or type changed: the row as it is now, chat name
    // included (it orders the messages of one second). Call it right after the commit.
    void messageWritten(const TIndexedMessage& message);
    void messagesDeleted(const std::vector<int64_t>& ids);

    // Saves the index with the database's fingerprint. Call it when the owner's writes have
    // stopped (the destructor does): a write committed but not yet hooked would otherwise
    // be missing from a saved index that claims to match. Failures are logged.
    void save();

    // Bytes the index takes in memory, 0 without one.
    size_t memoryBytes() const;

  private:
    using TChange = std::variant<TIndexedMessage, std::vector<int64_t>>;

    void log(const std::string& line) const;
    // Answers from the file just saved of the index written, unless it changed since.
    void useSavedFile(const TIndexData* written);
    // Moves the database's write-ahead log into the database file.
    void checkpoint();
    // A build, stopping one under way when restart is set; false when none was asked for.
    bool requestBuild(bool restart);
    void runWorker();
    void buildOnce();
    void apply(const TChange& change);
    void applyToData(TIndexData& data, const TChange& change);
    std::optional<TSearchAnswer> answer(const TSearchRequest& request);
    std::optional<TSearchAnswer> answer(const TQuerySearch& request);
    // The count and the page of a result, with its times when asked for; data_ is held.
    TSearchAnswer pageOf(const Roaring& result, int64_t skip, int64_t size, bool wantTimes,
                         TSqliteConnection& db) const;
    // Runs an answer, turning what it throws into nothing (logged where it matters).
    std::optional<TSearchAnswer> guarded(const std::function<std::optional<TSearchAnswer>()>& fn);
    // False (and a build asked for) when the database file is no longer the one indexed.
    bool dataMatchesFile();

    const std::string dbPath_;
    const std::string indexPath_;
    const TLog log_;
    std::atomic<TIndexState> state_{TIndexState::Absent};
    std::atomic<bool> planWarned_{false};  // the plan that sends searches to LIKE is logged once

    // Searches share the data; writers hold writeMutex_ and then take the data alone.
    mutable std::shared_mutex dataMutex_;
    std::unique_ptr<TIndexData> data_;
    TDbFingerprint dataSource_;  // the database file the data was built from
    bool dirty_ = false;         // changed since the last save
    std::mutex writeMutex_;
    bool building_ = false;         // under writeMutex_
    std::vector<TChange> pending_;  // changes during a build, replayed on its result
    std::mutex saveMutex_;          // taken before writeMutex_

    std::mutex workerMutex_;
    std::condition_variable workerWake_;
    std::condition_variable buildSettled_;
    bool buildWanted_ = false;
    bool buildRunning_ = false;
    bool quit_ = false;
    std::atomic<bool> stopBuild_{false};
    std::thread worker_;
};

}  // namespace search
