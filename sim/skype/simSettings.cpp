/*
 * Keeps the client's settings file and its action log on disk. Settings are read leniently:
 * parseSettings turns unreadable or mistyped JSON into defaults field by field, so loadSettings
 * does not fail on bad content. updateSettings runs each read-change-write cycle under an
 * exclusive flock on a separate .lock file. It then writes a .tmp file and renames it over
 * simulator.json, so a reader sees the old file or the new one whole. Actions are appended as one
 * escaped line per call and read back as their non-empty lines.
 */
#include "simSettings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// QFileInfo makes a relative path absolute against the current directory, and cleanPath then drops
// "." and ".." parts and doubled slashes; "a/../b" run from /home becomes /home/b.
std::string absolutePath(const std::string& path) {
    return QDir::cleanPath(QFileInfo(QString::fromStdString(path)).absoluteFilePath())
        .toStdString();
}

class FileLock {
  public:
    // flock is retried while a signal interrupts it. The lock is released when the descriptor
    // closes in the destructor, so it is held for the object's lifetime; copying is deleted so two
    // objects never close one descriptor.
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw std::runtime_error("Cannot open " + path);
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_ = -1;
};

// Keeps only the string elements of the array under key, in order; ["a", 1, "b"] gives {"a", "b"},
// and a missing key or a non-array gives an empty list.
std::vector<std::string> stringList(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    if (j.contains(key) && j[key].is_array())
        for (const auto& v : j[key])
            if (v.is_string())
                out.push_back(v.get<std::string>());
    return out;
}

Settings parseSettings(const std::string& text) {
    Settings s;
    // With exceptions off, bad text parses to a discarded value that is not an object, so an empty
    // or broken file yields default Settings.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object())
        return s;
    // value() with a null default does not throw on a missing key; each field is taken only when
    // it has the expected type, and the others keep their defaults.
    if (j.value("account", nlohmann::json()).is_string())
        s.account = j["account"];
    if (j.value("fullName", nlohmann::json()).is_string())
        s.fullName = j["fullName"];
    s.allowed = stringList(j, "allowedApplications");
    s.denied = stringList(j, "deniedApplications");
    // hangOnShutdown is looked for only inside a "faults" object.
    if (j.contains("faults") && j["faults"].is_object())
        s.hangOnShutdown = j["faults"].value("hangOnShutdown", false);
    return s;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing file leaves the stream failed and yields an empty string, which parseSettings
    // turns into defaults.
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// skype is built from the already absolute appData, so every path derived from it is absolute too.
Paths::Paths(const std::string& appDataFolder)
    : appData(absolutePath(appDataFolder)), skype(appData + "/Skype") {}

std::string resolveAppData(const std::string& given) {
    if (!given.empty())
        return absolutePath(given);
    // An empty APPDATA is treated like an unset one.
    const char* env = std::getenv("APPDATA");
    if (env && *env)
        return absolutePath(env);
    return absolutePath(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString());
}

Settings loadSettings(const Paths& paths) {
    return parseSettings(readAll(paths.settings()));
}

Settings updateSettings(const Paths& paths, const std::function<void(Settings&)>& change) {
    // The folder must exist before the lock file and the temp file can be created in it.
    QDir().mkpath(QString::fromStdString(paths.skype));
    // The lock covers the load as well as the write, so two concurrent updates run one after the
    // other and the second one sees the first one's change.
    FileLock lock(paths.settings() + ".lock");
    Settings s = loadSettings(paths);
    change(s);
    // The file is rebuilt from the struct alone, so keys other than these five are not kept.
    nlohmann::json j = {
        {"account", s.account},
        {"fullName", s.fullName},
        {"allowedApplications", s.allowed},
        {"deniedApplications", s.denied},
        {"faults", {{"hangOnShutdown", s.hangOnShutdown}}},
    };
    std::string temp = paths.settings() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // The replace handler writes invalid UTF-8 as replacement characters instead of throwing
        // during dump.
        out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!out.flush())
            throw std::runtime_error("Cannot write " + temp);
    }
    // The stream was flushed and closed at the end of the block above, so the complete file is
    // renamed; rename replaces the old file in one step.
    if (std::rename(temp.c_str(), paths.settings().c_str()) != 0)
        throw std::runtime_error("Cannot write " + paths.settings());
    return s;
}

void checkAccountName(const std::string& handle) {
    if (handle.empty() || handle == "." || handle == ".." ||
        handle.find_first_of("/\\") != std::string::npos || handle.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid account name: " + handle);
}

void recordAction(const Paths& paths, const std::string& action) {
    std::string line;
    // Escaping line breaks keeps one action per line for readActions; "a\nb" is stored as the
    // characters a, \, n, b.
    for (char c : action) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    QDir().mkpath(QString::fromStdString(paths.skype));
    // With O_APPEND every write lands at the end of the file. A short write is reported only after
    // the descriptor is closed.
    int fd = ::open(paths.actions().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot write " + paths.actions());
    ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("Cannot write " + paths.actions());
}

std::vector<std::string> readActions(const Paths& paths) {
    std::vector<std::string> lines;
    std::istringstream in(readAll(paths.actions()));
    // Empty lines are skipped, and escaped breaks stay escaped.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

}  // namespace sim
