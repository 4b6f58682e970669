// Small helpers the benchmarks share: timing, running shell commands, a work folder, the
// process's memory, a client controller signed in as alice.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ovControllerBases.h"

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its exit status, a failure told on standard error.
inline int runStatus(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0)
        std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
    return rc;
}

inline void run(const std::string& command) {
    if (runStatus(command) != 0)
        throw std::runtime_error("failed: " + command);
}

// A fresh folder "<parent>/plovik-bench-<name>-XXXXXX"; parent defaults to $TMPDIR, else /tmp.
inline std::string makeWorkFolder(const std::string& name, std::string parent = "") {
    if (parent.empty())
        parent = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    std::string pattern = parent + "/plovik-bench-" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder in " + parent);
    return pattern;
}

// Resets the resident high-water mark (VmHWM) to what is resident now (Linux 4.0 and later).
inline void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
inline long statusKb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

// The client controller as the cache and the importer see it: signed in as alice, with the
// given cache controller (if any); searches do not go through it.
class TBenchSkypeController : public TMavSkypeControllerBase {
  public:
    explicit TBenchSkypeController(std::shared_ptr<TMavSkypeDbControllerBase> cache = nullptr) {
        if (cache)
            setCacheDbController(std::move(cache));
    }
    std::string GetSkypeHandle() override { return "alice"; }
    std::string GetSkypeFullName() override { return "Alice Liddell"; }
    std::unique_ptr<TOvContentItemCollectionBase> SearchMessages(const std::string&,
                                                                 const std::string&,
                                                                 const std::string&, int64_t,
                                                                 int64_t, int64_t, int64_t,
                                                                 int64_t&) override {
        throw std::runtime_error("not used");
    }
};
