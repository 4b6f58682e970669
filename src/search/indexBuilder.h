// Makes the index of an account database from scratch.
#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>

#include "indexData.h"
#include "sqliteDb.h"

namespace search {

class TBuildStopped : public std::runtime_error {
  public:
    TBuildStopped() : std::runtime_error("The search index build was stopped") {}
};

struct TBuildStats {
    size_t messages = 0;   // searchable messages indexed
    size_t bodyBytes = 0;  // bytes of their bodies
};

// Reads every searchable message in index order, in short read transactions (a writer waits
// for one of them at most), holding one body at a time. Fails with TIndexUnsupported for a database
// the index cannot follow, TBuildStopped once stop is set, TSqliteError for a database error.
TIndexData BuildIndexData(TSqliteConnection& db, const std::atomic<bool>& stop,
                          TBuildStats* stats = nullptr);

}  // namespace search
