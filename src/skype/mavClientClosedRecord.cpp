/*
 * Keeps the client-closed note on disk as a JSON object of step, process id and time. Every call
 * holds the one mutex, so Write's existence check and its write cannot interleave with another
 * thread's call.
 */
#include "mavClientClosedRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "mavUtils.h"

namespace {

bool fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void syncFolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent, hence "."; a folder that cannot be opened is left
    // unsynced without error.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

TClientClosedRecord::TClientClosedRecord(std::string path) : path_(std::move(path)) {}

void TClientClosedRecord::Write(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first note wins: a second close before Clear keeps the step recorded first.
    if (fileExists(path_))
        return;
    const nlohmann::json note = {{"closedFor", step},
                                 {"pid", static_cast<long>(::getpid())},
                                 {"time", static_cast<long long>(::time(nullptr))}};
    WriteFileWhole(path_, note.dump(2) + "\n");
}

void TClientClosedRecord::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (::unlink(path_.c_str()) != 0) {
        if (errno == ENOENT)
            return;
        throw std::runtime_error("Cannot remove \"" + path_ + "\": " + std::strerror(errno));
    }
    // Syncing the folder makes the unlink durable, so a crash just after Clear does not bring the
    // note back.
    syncFolderOf(path_);
}

std::optional<std::string> TClientClosedRecord::Read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        return fileExists(path_) ? std::optional<std::string>(std::string()) : std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Parsing without exceptions yields a discarded value on malformed text, which fails is_object
    // and falls to the empty step.
    const auto note = nlohmann::json::parse(text.str(), nullptr, false);
    if (note.is_object() && note.contains("closedFor") && note["closedFor"].is_string())
        return note["closedFor"].get<std::string>();
    return std::string();
}
