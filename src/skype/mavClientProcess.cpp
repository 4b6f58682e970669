/*
 * Finds and kills client processes serving a given application-data folder by reading /proc. A
 * process counts as that folder's client when it is alive, owned by the current user, runs the
 * client program (compared ASCII-caselessly) and resolves to the same canonical data folder, from
 * its arguments or environment. SkypeClientRunsFor checks only the process named in the pid file.
 * KillSkypeClient also scans every /proc entry, sends SIGKILL and waits for the processes to
 * vanish.
 */
#include "mavClientProcess.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "mavUtils.h"

using Clock = std::chrono::steady_clock;

namespace {


// A missing or unreadable file gives an empty string.
std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A trailing NUL adds no empty entry ("a\0b\0" gives "a", "b"), but two NULs in a row give an
// empty one between them.
std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\0', start);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string readLink(const std::string& path) {
    char buffer[4096];
    // readlink does not terminate the text, so the length it returns builds the string; an error
    // or empty link gives "".
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The exe link of a process whose binary was replaced ends in " (deleted)", which is cut first:
// "/usr/bin/skype-sim (deleted)" gives "skype-sim".
std::string baseName(std::string path) {
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameAsciiCaseless(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string canonicalFolder(const std::string& path) {
    QFileInfo info(QString::fromStdString(path));
    // canonicalFilePath is empty for a path that does not exist, so a missing folder still
    // compares by its cleaned absolute path.
    QString canonical = info.canonicalFilePath();
    return (canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical)
        .toStdString();
}

std::string clientProgramName() {
    std::string program = SkypeClientProgram();
    // Without a configured program the default name is used; otherwise only its last path part is
    // compared.
    return program.empty() ? std::string("skype-sim") : baseName(program);
}

struct ProcessInfo {
    bool alive = false;  // exists, not a zombie, belongs to the current user
    std::string exeName;
    std::vector<std::string> args;
    std::string cwd;
    std::string environ;
};

ProcessInfo inspect(pid_t pid) {
    ProcessInfo p;
    std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    // A process of another user fails here, as does a pid with no /proc entry.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid())
        return p;
    std::string stat = readFileText(dir + "/stat");
    // The command name in stat may hold spaces or ')', so the state letter is found after the last
    // ')': in "12 (a) b) S ..." it is the S two bytes on; Z and X mark a zombie or dead process.
    auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
        stat[paren + 2] == 'X')
        return p;
    p.exeName = baseName(readLink(dir + "/exe"));
    p.args = splitNul(readFileText(dir + "/cmdline"));
    // When the exe link cannot be read, argv[0] names the program instead.
    if (p.exeName.empty() && !p.args.empty())
        p.exeName = baseName(p.args[0]);
    p.cwd = readLink(dir + "/cwd");
    p.environ = readFileText(dir + "/environ");
    p.alive = true;
    return p;
}

std::string environmentValue(const std::string& environ, const std::string& name) {
    for (const auto& entry : splitNul(environ))
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
    return {};
}

// The application-data folder a client process serves, and whether it is a client at all (a
// "ctl" command of the same program is not).
std::optional<std::string> servedFolder(const ProcessInfo& p) {
    std::string data;
    // Arguments start after the program name; "--data" takes the next argument, and "ctl" anywhere
    // rejects the process.
    for (size_t i = 1; i < p.args.size(); ++i) {
        if (p.args[i] == "--data" && i + 1 < p.args.size()) {
            data = p.args[++i];
        } else if (p.args[i] == "ctl") {
            return std::nullopt;
        }
    }
    if (data.empty())
        data = environmentValue(p.environ, "APPDATA");
    if (data.empty()) {
        std::string xdg = environmentValue(p.environ, "XDG_DATA_HOME");
        // With neither XDG_DATA_HOME nor HOME set, this gives "/.local/share".
        data = !xdg.empty() ? xdg : environmentValue(p.environ, "HOME") + "/.local/share";
    }
    if (!data.empty() && data[0] != '/')
        data = p.cwd + "/" + data;
    return canonicalFolder(data);
}

bool isClientFor(pid_t pid, const std::string& program, const std::string& folder) {
    ProcessInfo p = inspect(pid);
    if (!p.alive || !sameAsciiCaseless(p.exeName, program))
        return false;
    auto served = servedFolder(p);
    return served && *served == folder;
}

pid_t pidFromFile(const std::string& appDataFolder) {
    std::ifstream in(appDataFolder + "/Skype/skype-sim.pid");
    long pid = 0;
    // A missing file, unparsable text or a non-positive number all give 0, meaning no pid.
    return in >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool gone(pid_t pid) {
    return !inspect(pid).alive;
}

}  // namespace

bool SkypeClientRunsFor(const std::string& appDataFolder) {
    pid_t pid = pidFromFile(appDataFolder);
    // A client running without a pid file, or with one naming another process, is not seen here.
    return pid > 0 && isClientFor(pid, clientProgramName(), canonicalFolder(appDataFolder));
}

int KillSkypeClient(const std::string& appDataFolder) {
    const std::string folder = canonicalFolder(appDataFolder);
    const std::string program = clientProgramName();
    std::vector<pid_t> victims;
    if (pid_t pid = pidFromFile(appDataFolder); pid > 0 && isClientFor(pid, program, folder))
        victims.push_back(pid);
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            // Entries that are not wholly digits, and the agent's own pid, are skipped.
            if (pid <= 0 || *end || pid == ::getpid())
                continue;
            // The pid-file process is already listed, so the scan does not add it twice.
            if (std::find(victims.begin(), victims.end(), pid) != victims.end())
                continue;
            if (isClientFor(static_cast<pid_t>(pid), program, folder))
                victims.push_back(static_cast<pid_t>(pid));
        }
        ::closedir(proc);
    }
    int result = 0;
    std::vector<pid_t> killed;
    for (pid_t pid : victims)
        if (::kill(pid, SIGKILL) == 0) {
            // The result is 1 when at least one kill was sent, even if a process outlives the wait
            // below.
            result = 1;
            killed.push_back(pid);
        }
    // SIGKILL is delivered asynchronously: wait until the processes are really gone.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    // The deadline is shared, so all processes together get at most three seconds, polled every 5
    // ms.
    for (pid_t pid : killed)
        while (!gone(pid) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_t recorded = pidFromFile(appDataFolder);
    // The pid file is removed only when it still names a killed process, so a file a new client
    // has written since is kept.
    if (recorded > 0 && std::find(killed.begin(), killed.end(), recorded) != killed.end())
        std::remove((appDataFolder + "/Skype/skype-sim.pid").c_str());
    return result;
}

