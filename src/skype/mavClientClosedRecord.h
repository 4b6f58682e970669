// The note, in the agent's data folder, that the agent closed the chat client for a step of its
// own (a managed delete, the cache copy) and owes it a start. The note outlives the agent: one
// that ends before the client was started again (killed, power lost) finds it at its next start.
//
// Thread-safe. The note is written whole (temporary file, sync, rename) and its removal is
// synced, so after a crash it is either there, whole, or gone.
#pragma once

#include <mutex>
#include <optional>
#include <string>

class TClientClosedRecord {
  public:
    static constexpr const char* FileName = "client-closed.json";

    explicit TClientClosedRecord(std::string path);

    const std::string& path() const { return path_; }
    // Notes that the client was closed for step ("delete", "cache copy"). Writes nothing when a
    // note is there already. Throws when the note cannot be written.
    void Write(const std::string& step);
    // Removes the note if there is one. Throws when it cannot be removed.
    void Clear();
    // The step the note names, or nullopt without a note. A note that cannot be read still
    // counts, with an empty step: only the agent writes it.
    std::optional<std::string> Read() const;

  private:
    const std::string path_;
    mutable std::mutex mutex_;
};
