// The search indexes of one data folder's account databases (the agent's cache): one
// TSearchIndex per database file, made and opened when first asked for or at start, built again
// when the cache copy replaced the file, and saved when they go away.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mavDelegates.h"
#include "mavMessageIndex.h"

namespace search {

// False when PLOVIK_SEARCH_INDEX is "off": every search then runs the LIKE statements (a
// switch for benchmarks and comparisons).
bool SearchIndexesWanted();

class TSearchIndexes : public TMessageIndexes {
  public:
    explicit TSearchIndexes(TLogMsgDelegate log);
    // Waits for the opening worker, stops the builds and saves what changed.
    ~TSearchIndexes() override;
    TSearchIndexes(const TSearchIndexes&) = delete;
    TSearchIndexes& operator=(const TSearchIndexes&) = delete;

    std::shared_ptr<TMessageIndex> indexOf(const std::string& dbPath) override;
    void openInBackground(std::vector<std::string> dbPaths) override;
    void databasesReplaced(const std::vector<std::string>& dbPaths) override;

  private:
    class TAccountIndex;

    // The index of dbPath, made if needed; opened unless closing. nullptr without the file.
    std::shared_ptr<TAccountIndex> opened(const std::string& dbPath);
    void log(const std::string& line) const;

    const TLogMsgDelegate log_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TAccountIndex>> indexes_;
    std::thread opener_;
    std::atomic<bool> closing_{false};
};

}  // namespace search
