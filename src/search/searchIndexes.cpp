#include "searchIndexes.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "indexFile.h"
#include "searchIndex.h"

namespace search {

bool SearchIndexesWanted() {
    const char* setting = std::getenv("PLOVIK_SEARCH_INDEX");
    return !setting || std::string(setting) != "off";
}

class TSearchIndexes::TAccountIndex : public TMessageIndex {
  public:
    TAccountIndex(const std::string& dbPath, TLogMsgDelegate log)
        : log_(std::move(log)), index_(dbPath, log_) {}

    // Opens the index once; true for the call that opened it.
    bool open() {
        bool openedNow = false;
        std::call_once(opened_, [&] {
            openedNow = true;
            rememberFile();
            index_.open();
            if (index_.state() == TIndexState::Ready)
                log("loaded");
            else if (index_.state() == TIndexState::Building)
                log("is being built");
        });
        return openedNow;
    }

    // Builds afresh when the path names another file than the one the index was opened or
    // last built again for; the index answers for the old file until then (it sees the
    // replacement itself and leaves searches to the LIKE path).
    bool rebuildIfReplaced() {
        std::lock_guard lock(fileMutex_);
        if (file_ && IsSameDbFile(index_.dbPath(), *file_))
            return false;
        rememberFileLocked();
        index_.rebuild();
        return true;
    }

    std::optional<TMessageSearchAnswer> search(const TMessageSearch& s) override {
        auto answer = index_.search(
            {s.text, s.people, s.afterDate, s.beforeDate, s.skip, s.size, s.times != nullptr});
        if (!answer)
            return std::nullopt;
        return TMessageSearchAnswer{std::move(answer->ids), answer->count,
                                    std::move(answer->times)};
    }

    std::optional<TMessageSearchAnswer> searchQuery(const TMessageQuerySearch& s) override {
        auto answer = index_.search(TQuerySearch{ParseQuery(s.query), s.people, s.afterDate,
                                                 s.beforeDate, s.skip, s.size, s.times != nullptr});
        if (!answer)
            return std::nullopt;
        return TMessageSearchAnswer{std::move(answer->ids), answer->count,
                                    std::move(answer->times)};
    }

    // The write is committed already: a failure here must not make it look failed (a save
    // would be tried again), so the index is built afresh instead.
    void messageWritten(const TMessageIndexRow& row) override {
        following([&] {
            index_.messageWritten({row.id, row.type, row.timestamp, row.convoId, row.chatname,
                                   row.body, row.author, row.authorName});
        });
    }

    void messagesDeleted(const std::vector<int64_t>& ids) override {
        following([&] { index_.messagesDeleted(ids); });
    }

  private:
    void log(const std::string& what) const {
        if (log_)
            log_("Search index of " + index_.dbPath() + " " + what);
    }

    template <typename F>
    void following(F&& hook) {
        try {
            hook();
        } catch (const std::exception& e) {
            log("missed a write (" + std::string(e.what()) + "); building it again");
            index_.rebuild();
        }
    }

    void rememberFile() {
        std::lock_guard lock(fileMutex_);
        rememberFileLocked();
    }
    void rememberFileLocked() {
        try {
            file_ = ReadDbFingerprint(index_.dbPath());
        } catch (const std::exception&) {
            file_.reset();
        }
    }

    const TLogMsgDelegate log_;
    TSearchIndex index_;
    std::once_flag opened_;
    std::mutex fileMutex_;
    std::optional<TDbFingerprint> file_;  // the file as it was when opened or last rebuilt
};

TSearchIndexes::TSearchIndexes(TLogMsgDelegate log) : log_(std::move(log)) {}

TSearchIndexes::~TSearchIndexes() {
    closing_ = true;
    if (opener_.joinable())
        opener_.join();
    std::map<std::string, std::shared_ptr<TAccountIndex>> indexes;
    {
        std::lock_guard lock(mutex_);
        indexes.swap(indexes_);
    }
    // Each index stops its build (it checks often) and saves what changed since its last save.
    indexes.clear();
}

void TSearchIndexes::log(const std::string& line) const {
    if (log_)
        log_(line);
}

std::shared_ptr<TSearchIndexes::TAccountIndex> TSearchIndexes::opened(const std::string& dbPath) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(dbPath, error))
        return nullptr;
    std::shared_ptr<TAccountIndex> index;
    {
        std::lock_guard lock(mutex_);
        auto& slot = indexes_[dbPath];
        if (!slot)
            slot = std::make_shared<TAccountIndex>(dbPath, log_);
        index = slot;
    }
    // Outside the lock: loading a large index takes a moment, and other accounts need not wait.
    index->open();
    return index;
}

std::shared_ptr<TMessageIndex> TSearchIndexes::indexOf(const std::string& dbPath) {
    try {
        return opened(dbPath);
    } catch (const std::exception& e) {
        // The LIKE path answers without it; a write is never held up by its index.
        log("Search index of " + dbPath + " not opened: " + e.what());
        return nullptr;
    }
}

void TSearchIndexes::openInBackground(std::vector<std::string> dbPaths) {
    if (opener_.joinable())
        opener_.join();
    opener_ = std::thread([this, dbPaths = std::move(dbPaths)] {
        for (const std::string& path : dbPaths) {
            if (closing_)
                return;
            indexOf(path);
        }
    });
}

void TSearchIndexes::databasesReplaced(const std::vector<std::string>& dbPaths) {
    for (const std::string& path : dbPaths) {
        try {
            std::shared_ptr<TAccountIndex> index;
            {
                std::lock_guard lock(mutex_);
                auto found = indexes_.find(path);
                if (found != indexes_.end())
                    index = found->second;
            }
            // An index opened only now is opened from the new file already.
            if (!index || index->open()) {
                indexOf(path);
                continue;
            }
            if (index->rebuildIfReplaced())
                log("Search index of " + path + " is built again for the new copy");
        } catch (const std::exception& e) {
            log("Search index of " + path + " not built again: " + e.what());
        }
    }
}

}  // namespace search
