// The saved index beside its database, and the fingerprint that ties the two together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "indexData.h"

namespace search {

// Which file a database path names, and the state it was in: any write through SQLite moves
// the change counter in its header (rollback journal) or grows the write-ahead log beside it
// until a checkpoint writes the database file; the modification time and size of the file and
// the size of the log tell. walModifiedNs is no longer read (0).
struct TDbFingerprint {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    uint32_t changeCounter = 0;
    uint64_t walSize = 0;
    int64_t walModifiedNs = 0;

    bool sameFile(const TDbFingerprint& o) const { return device == o.device && inode == o.inode; }
    bool operator==(const TDbFingerprint&) const = default;
};

// Fails with std::runtime_error when the database file cannot be read.
TDbFingerprint ReadDbFingerprint(const std::string& dbPath);
// True when the path still names the file of the fingerprint (false when it names none).
bool IsSameDbFile(const std::string& dbPath, const TDbFingerprint& fingerprint);

// "<database path>.search"
std::string IndexFilePath(const std::string& dbPath);

// Writes an index file in two steps: write() puts it beside its final name (while the index
// must hold still), commit() syncs it and renames it over the final name. A file that was not
// committed is removed.
class TIndexFileWriter {
  public:
    explicit TIndexFileWriter(std::string path);
    ~TIndexFileWriter();
    TIndexFileWriter(const TIndexFileWriter&) = delete;
    TIndexFileWriter& operator=(const TIndexFileWriter&) = delete;

    void write(const TDbFingerprint& fingerprint, const TIndexData& data);
    void commit();

  private:
    void discard();

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

struct TSavedIndex {
    TDbFingerprint fingerprint;
    TIndexData data;
};
// Nothing when there is no file; TIndexFileDamaged when it is not a whole index file of this
// version with its checksum right.
std::optional<TSavedIndex> LoadIndexFile(const std::string& path);

}  // namespace search
