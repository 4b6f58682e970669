/*
 * Keeps a search index of one message database in memory and saved beside it. A worker thread
 * rebuilds it, the owner's writes are applied to it, and it answers text and query searches; it
 * returns nullopt whenever the caller should take the LIKE path. workerMutex_ guards the worker's
 * flags, writeMutex_ orders writers and the swapping of data_, dataMutex_ lets readers share
 * data_, and saveMutex_ runs one save at a time. Where two are held, writeMutex_ is taken before
 * dataMutex_. While a build runs, writes are queued in pending_ and replayed on the new data
 * before it replaces the old.
 */
#include "searchIndex.h"

#include <sqlite3.h>

#include <filesystem>

#include "indexBuilder.h"
#include "likePattern.h"
#include "mavMemory.h"
#include "queryText.h"
#include "rowOrder.h"
#include "searchQuery.h"
#include "sqliteDb.h"

namespace search {

namespace {

// The shortest pattern, and shortest literal run within it, for which the index answers text
// searches.
constexpr size_t kShortestText = 3;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TSearchIndex::TSearchIndex(std::string dbPath, TLog log)
    : dbPath_(std::move(dbPath)), indexPath_(IndexFilePath(dbPath_)), log_(std::move(log)) {}

// quit_ and stopBuild_ are set under workerMutex_, so the worker sees them when it wakes and an
// ongoing build stops early. Unsaved changes are then checkpointed and saved. Because quit_ is
// set, save skips reading the file back.
TSearchIndex::~TSearchIndex() {
    {
        std::lock_guard lock(workerMutex_);
        quit_ = true;
        stopBuild_ = true;
    }
    workerWake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    bool changed = false;
    {
        std::lock_guard writeLock(writeMutex_);
        changed = dirty_ && data_;
    }
    if (changed) {
        checkpoint();
        save();
    }
}

void TSearchIndex::checkpoint() {
    // The owner's writes have ended: the log goes into the database file now, so that the file
    // saved beside it still matches after the last connection closes (which would otherwise
    // move the log into the file then, and make the saved index look older than its database).
    try {
        TSqliteConnection db(dbPath_);
        // Waits up to 2000 ms for other connections' locks; a failure is only logged.
        db.setBusyTimeout(2000);
        db.exec("pragma wal_checkpoint(truncate)");
    } catch (const std::exception& e) {
        log("Search index: " + dbPath_ + " not checkpointed: " + e.what());
    }
}

void TSearchIndex::log(const std::string& line) const {
    if (log_)
        log_(line);
}

// A saved file whose fingerprint differs from the database, or one that fails to load, is
// discarded and a full build is requested. Otherwise the data is installed under both locks,
// already Ready and not dirty.
void TSearchIndex::open() {
    std::optional<TSavedIndex> saved;
    try {
        saved = LoadIndexFile(indexPath_);
        if (saved && !(saved->fingerprint == ReadDbFingerprint(dbPath_))) {
            log("Search index " + indexPath_ + " is older than its database; building it again");
            saved.reset();
        }
    } catch (const std::exception& e) {
        log("Search index: " + std::string(e.what()) + "; building it again");
        saved.reset();
    }
    if (!saved) {
        requestBuild(true);
        return;
    }
    std::lock_guard writeLock(writeMutex_);
    std::unique_lock dataLock(dataMutex_);
    data_ = std::make_unique<TIndexData>(std::move(saved->data));
    dataSource_ = saved->fingerprint;
    dirty_ = false;
    state_ = TIndexState::Ready;
}

void TSearchIndex::rebuild() {
    requestBuild(true);
}

// restart=true always schedules a build and stops one that is running, so it starts over.
// restart=false schedules only when no build is running or wanted. Returns false once quitting.
// Ready stays Ready, so searches keep using the current data while the build runs. The worker
// thread is started on the first request.
bool TSearchIndex::requestBuild(bool restart) {
    std::lock_guard lock(workerMutex_);
    if (quit_ || (!restart && (buildRunning_ || buildWanted_)))
        return false;
    buildWanted_ = true;
    if (buildRunning_)
        stopBuild_ = true;
    if (state_ != TIndexState::Ready)
        state_ = TIndexState::Building;
    if (!worker_.joinable())
        worker_ = std::thread([this] { runWorker(); });
    workerWake_.notify_all();
    return true;
}

bool TSearchIndex::waitForBuild(std::chrono::milliseconds timeout) {
    std::unique_lock lock(workerMutex_);
    // True when, within timeout, no build is wanted or running.
    return buildSettled_.wait_for(lock, timeout, [&] { return !buildWanted_ && !buildRunning_; });
}

// buildWanted_ is cleared before each build, so a request made during the build sets it again and
// causes one more pass. stopBuild_ is reset so a stop meant for the previous build does not end
// this one. The lock is released while building.
void TSearchIndex::runWorker() {
    std::unique_lock lock(workerMutex_);
    for (;;) {
        workerWake_.wait(lock, [&] { return quit_ || buildWanted_; });
        if (quit_)
            break;
        buildWanted_ = false;
        buildRunning_ = true;
        stopBuild_ = false;
        lock.unlock();
        buildOnce();
        lock.lock();
        buildRunning_ = false;
        buildSettled_.notify_all();
    }
    buildSettled_.notify_all();
}

// building_ is set and pending_ emptied before the database is read. Every write from then on is
// both applied to the current data and queued for replay on the new data.
void TSearchIndex::buildOnce() {
    {
        std::lock_guard writeLock(writeMutex_);
        building_ = true;
        pending_.clear();
    }
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock writeLock(writeMutex_, std::defer_lock);
    try {
        const TDbFingerprint source = ReadDbFingerprint(dbPath_);
        TBuildStats stats;
        std::unique_ptr<TIndexData> data;
        {
            TSqliteConnection db(dbPath_);
            data = std::make_unique<TIndexData>(BuildIndexData(db, stopBuild_, &stats));
        }
        // Logged before it answers anything, so the log tells when searches could use it.
        log("Search index of " + dbPath_ + " built: " + std::to_string(stats.messages) +
            " messages in " + std::to_string(secondsSince(started)) + " s");
        writeLock.lock();
        for (const TChange& change : pending_)
            applyToData(*data, change);
        pending_.clear();
        building_ = false;
        {
            std::unique_lock dataLock(dataMutex_);
            data_ = std::move(data);
            dataSource_ = source;
            dirty_ = true;
        }
        state_ = TIndexState::Ready;
        writeLock.unlock();
        save();
        return;
    } catch (const TBuildStopped&) {
    } catch (const TIndexUnsupported& e) {
        log("Search index of " + dbPath_ + " not used: " + e.what());
        // The lock may already be held if the exception came from replaying pending changes.
        if (!writeLock.owns_lock())
            writeLock.lock();
        std::unique_lock dataLock(dataMutex_);
        data_.reset();
        state_ = TIndexState::Unusable;
    } catch (const std::exception& e) {
        log("Search index of " + dbPath_ + " could not be built: " + e.what());
    }
    // A stopped or failed build keeps the old data, so the state goes back to Ready if data
    // remains. It becomes Absent only if still Building and not stopped; a stopped build leaves
    // Building, since a restart follows.
    if (!writeLock.owns_lock())
        writeLock.lock();
    building_ = false;
    pending_.clear();
    if (data_)
        state_ = TIndexState::Ready;
    else if (state_ == TIndexState::Building && !stopBuild_)
        state_ = TIndexState::Absent;
}

// A change is either one message to put or a list of ids to erase.
void TSearchIndex::applyToData(TIndexData& data, const TChange& change) {
    if (const auto* message = std::get_if<TIndexedMessage>(&change)) {
        data.put(*message);
        return;
    }
    for (int64_t id : std::get<std::vector<int64_t>>(change))
        data.erase(id);
}

// The change is queued for a running build even when there is no data yet, so a build from scratch
// does not miss it. A build is requested only after writeMutex_ is released, since requestBuild
// takes workerMutex_. If applying throws TIndexUnsupported, the data is dropped and a build is
// requested.
void TSearchIndex::apply(const TChange& change) {
    bool rebuildDue = false;
    {
        std::lock_guard writeLock(writeMutex_);
        if (building_)
            pending_.push_back(change);
        if (!data_)
            return;
        std::unique_lock dataLock(dataMutex_);
        try {
            applyToData(*data_, change);
            dirty_ = true;
            rebuildDue = data_->wantsRebuild();
        } catch (const TIndexUnsupported& e) {
            log("Search index of " + dbPath_ + " dropped: " + e.what());
            data_.reset();
            state_ = TIndexState::Absent;
            rebuildDue = true;
        }
    }
    if (rebuildDue)
        requestBuild(false);
}

void TSearchIndex::messageWritten(const TIndexedMessage& message) {
    apply(message);
}

void TSearchIndex::messagesDeleted(const std::vector<int64_t>& ids) {
    // An empty list changes nothing and is not applied.
    if (!ids.empty())
        apply(ids);
}

// Nothing is saved when there is no data, or when the database path now names another file than
// the one the data came from. If commit fails, the data is marked dirty again so a later save
// retries. After a successful commit, unless quitting, the saved file replaces the data in memory.
void TSearchIndex::save() {
    std::lock_guard saveLock(saveMutex_);
    TIndexFileWriter file(indexPath_);
    const TIndexData* written = nullptr;
    try {
        // Writers are held off while the file is written, so that the data and the
        // fingerprint belong together; the sync happens after.
        std::lock_guard writeLock(writeMutex_);
        if (!data_)
            return;
        const TDbFingerprint now = ReadDbFingerprint(dbPath_);
        if (!now.sameFile(dataSource_)) {
            log("Search index not saved: " + dbPath_ + " was replaced");
            return;
        }
        file.write(now, *data_);
        dirty_ = false;
        written = data_.get();
    } catch (const std::exception& e) {
        log("Search index not saved: " + std::string(e.what()));
        return;
    }
    try {
        file.commit();
    } catch (const std::exception& e) {
        log("Search index not saved: " + std::string(e.what()));
        std::lock_guard writeLock(writeMutex_);
        dirty_ = true;
        return;
    }
    {
        std::lock_guard lock(workerMutex_);
        if (quit_)
            return;
    }
    useSavedFile(written);
}

void TSearchIndex::useSavedFile(const TIndexData* written) {
    // The index just saved, read back from its file: its arrays then lie in the mapped file,
    // which the kernel can drop and read again, instead of in the agent's own memory.
    std::optional<TSavedIndex> saved;
    try {
        saved = LoadIndexFile(indexPath_);
    } catch (const std::exception& e) {
        log("Search index " + indexPath_ + " not read back: " + e.what());
        return;
    }
    if (!saved)
        return;
    std::lock_guard writeLock(writeMutex_);
    // A write since the save, or a newer build, keeps the index in memory until the next save.
    if (dirty_ || data_.get() != written)
        return;
    std::unique_ptr<TIndexData> built;
    {
        std::unique_lock dataLock(dataMutex_);
        // The exchange happens under dataMutex_, so a reader sees either the built data or the
        // loaded copy, never neither.
        built = std::exchange(data_, std::make_unique<TIndexData>(std::move(saved->data)));
    }
    // Freed on this thread, whose malloc arena keeps the pages until it is trimmed.
    built.reset();
    ReleaseFreedMemory();
}

size_t TSearchIndex::memoryBytes() const {
    std::shared_lock lock(dataMutex_);
    return data_ ? data_->memoryBytes() : 0;
}

std::optional<TSearchAnswer> TSearchIndex::search(const TSearchRequest& request) {
    return guarded([&] { return answer(request); });
}

std::optional<TSearchAnswer> TSearchIndex::search(const TQuerySearch& request) {
    return guarded([&] { return answer(request); });
}

// Searches run only when the state is Ready. Every exception becomes nullopt, sending the caller
// to the LIKE path. A damaged file also asks for a build, but only if none is running.
std::optional<TSearchAnswer> TSearchIndex::guarded(
    const std::function<std::optional<TSearchAnswer>()>& fn) {
    if (state_ != TIndexState::Ready)
        return std::nullopt;
    try {
        return fn();
    } catch (const TSqliteError&) {
        return std::nullopt;  // the LIKE path meets the same error and reports it
    } catch (const TIndexFileDamaged& e) {
        // A build already under way is not started over: searches keep coming while it runs.
        if (requestBuild(false))
            log("Search index of " + dbPath_ + " is damaged: " + e.what() + "; building it again");
        return std::nullopt;
    } catch (const std::exception& e) {
        log("Search index of " + dbPath_ + " failed: " + e.what());
        return std::nullopt;
    }
}

// The shared lock is released before requestBuild. A replaced file triggers a build only while the
// path exists.
bool TSearchIndex::dataMatchesFile() {
    std::shared_lock lock(dataMutex_);
    if (!data_)
        return false;
    if (IsSameDbFile(dbPath_, dataSource_))
        return true;
    lock.unlock();
    // A build under way may be the one for the new file (the owner asked for it); one
    // that read the old file is seen here again when it ends.
    if (std::filesystem::exists(dbPath_) && requestBuild(false))
        log("Search index: " + dbPath_ + " was replaced; building it again");
    return false;
}

// count covers every match; ids covers only the requested page. data_ must be non-null here, and
// callers hold dataMutex_ shared.
TSearchAnswer TSearchIndex::pageOf(const Roaring& result, int64_t skip, int64_t size,
                                   bool wantTimes, TSqliteConnection& db) const {
    TSearchAnswer answer;
    answer.count = static_cast<int64_t>(result.cardinality());
    for (uint32_t slot : data_->page(result, skip, size, ChatnameReader(db)))
        answer.ids.push_back(data_->messageId(slot));
    if (wantTimes)
        answer.times = data_->timesOf(result);
    return answer;
}

// Declines patterns that are too short, data from a replaced file, values longer than SQLite's
// LIKE limit, and any plan other than a walk of the time stamp index. The conversation lookup and
// the page's reads share one read transaction opened by "begin".
std::optional<TSearchAnswer> TSearchIndex::answer(const TSearchRequest& request) {
    TLikePattern pattern(request.text);
    if (pattern.textChars() < kShortestText || pattern.longestLiteralChars() < kShortestText)
        return std::nullopt;
    if (!dataMatchesFile())
        return std::nullopt;

    TSqliteConnection db(dbPath_, TSqliteConnection::ReadOnly);
    const TDateBounds bounds{request.afterDate, request.beforeDate};
    const TRowStatement row =
        SearchRowStatement(request.text, request.people, bounds, request.skip, request.size);
    // LIKE refuses longer patterns with an error, which the LIKE path reports.
    const auto likeLimit =
        static_cast<size_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
    for (const std::string& value : row.values)
        if (value.size() > likeLimit)
            return std::nullopt;
    db.exec("begin");
    if (!WalksTimestampIndex(db, row)) {
        // The exchange logs the warning once per index object.
        if (!planWarned_.exchange(true))
            log("Search index not used: SQLite does not walk the time stamp index for " + row.sql);
        return std::nullopt;
    }
    std::optional<std::vector<int64_t>> convoIds;
    if (!request.people.empty())
        convoIds = ConversationsNamed(db, request.people);

    std::shared_lock lock(dataMutex_);
    if (!data_)
        return std::nullopt;
    const Roaring result = data_->matching(pattern, bounds, convoIds ? &*convoIds : nullptr);
    return pageOf(result, request.skip, request.size, request.wantTimes, db);
}

// "x" stands in for the text only so the statement gains its LIKE clause. The plan checked is then
// the one a text search would get, and the page follows its order.
std::optional<TSearchAnswer> TSearchIndex::answer(const TQuerySearch& request) {
    if (!dataMatchesFile())
        return std::nullopt;
    TSqliteConnection db(dbPath_, TSqliteConnection::ReadOnly);
    const TDateBounds bounds{request.afterDate, request.beforeDate};
    db.exec("begin");
    // The page comes in the order of the text search's walk down the time stamp index.
    if (!WalksTimestampIndex(
            db, SearchRowStatement("x", request.people, bounds, request.skip, request.size))) {
        if (!planWarned_.exchange(true))
            log("Search index not used: SQLite does not walk the time stamp index");
        return std::nullopt;
    }
    std::optional<std::vector<int64_t>> convoIds;
    if (!request.people.empty())
        convoIds = ConversationsNamed(db, request.people);
    // The conversations' names, read once when an in: item asks.
    std::optional<std::vector<std::pair<int64_t, std::vector<std::string>>>> convoWords;
    // Conversation words are read at most once per search, on the first in: item. Each
    // conversation whose words hold the item's phrase is selected.
    const TConvosNamed convosNamed = [&](const TQueryItem& item) {
        if (!convoWords)
            convoWords = ConversationWords(db);
        std::vector<int64_t> ids;
        for (const auto& [id, words] : *convoWords)
            if (HoldsPhrase(words, item.words))
                ids.push_back(id);
        return ids;
    };

    // data_ may have been dropped while the database was read, so it is checked again under the
    // shared lock.
    std::shared_lock lock(dataMutex_);
    if (!data_)
        return std::nullopt;
    const Roaring result =
        data_->matching(request.query, bounds, convoIds ? &*convoIds : nullptr, convosNamed);
    return pageOf(result, request.skip, request.size, request.wantTimes, db);
}

}  // namespace search
