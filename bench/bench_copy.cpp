// Times the cache copy of one account folder against `cp -r` of the same folder.
//
//   bench_copy [size-MiB (default 1024)] [work folder (default $TMPDIR or /tmp)]
//
// Builds <work>/plovik-bench-copy-XXXXXX/live/alice/main.db of about the given size (one table
// of random blobs), then runs each copy once to warm up and three times measured, with the
// page cache warm and dirty pages flushed before every run. The agent's copy includes removing
// the previous copy.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "mavDbCopier.h"

namespace fs = std::filesystem;

namespace {

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void makeDatabase(const std::string& path, uint64_t bytes) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    check(sqlite3_exec(db,
                       "PRAGMA page_size=4096; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                       "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB); BEGIN;",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO blobs (data) VALUES (?)", -1, &insert, nullptr), db,
          "prepare");
    constexpr size_t kBlob = 64 * 1024;
    std::vector<uint64_t> blob(kBlob / sizeof(uint64_t));
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (uint64_t written = 0; written < bytes; written += kBlob) {
        for (uint64_t& word : blob) {  // xorshift64: random enough that nothing compresses
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(kBlob), SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

template <typename F>
double timed(F&& run) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    run();
    return seconds(std::chrono::steady_clock::now() - start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    try {
        const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
        root = makeWorkFolder("copy", argc > 2 ? argv[2] : "");
        const std::string live = (root / "live").string() + "/";
        const std::string cache = (root / "cache").string();
        const std::string cpDest = (root / "cp").string();

        fs::create_directories(live + "alice");
        std::ofstream(live + "alice/config.xml") << "<config/>\n";
        auto made = std::chrono::steady_clock::now();
        makeDatabase(live + "alice/main.db", mib << 20);
        const uintmax_t size = fs::file_size(live + "alice/main.db");
        std::printf("main.db: %.1f MiB, made in %.1f s, in %s\n", size / 1048576.0,
                    seconds(std::chrono::steady_clock::now() - made), root.c_str());

        TMavDbCopier copier(live, [](const std::string&) {});
        const std::string cpCommand = "cp -r '" + live + "alice' '" + cpDest + "/alice'";
        std::vector<double> cpTimes, agentTimes;
        auto runCp = [&] {
            fs::remove_all(cpDest);
            fs::create_directories(cpDest);
            return timed([&] {
                if (std::system(cpCommand.c_str()) != 0)
                    throw std::runtime_error("cp failed");
            });
        };
        auto runAgent = [&] {
            double t = timed([&] { copier.copy("alice", cache); });
            if (fs::file_size(cache + "/alice/main.db") != size)
                throw std::runtime_error("the agent's copy is incomplete");
            return t;
        };
        // Each run starts right after the output of an earlier run is freed: cp's previous copy,
        // and the agent's copy from two runs ago, which its previous run removed (the previous
        // one is still the cache and is removed during the run). On a virtual machine,
        // writing into memory the guest has not used lately is far slower than reusing pages
        // it has just freed, so both sides get the same. The order alternates, so a neighbour
        // that keeps the machine busy for a while weighs on both. The agent warms up twice so
        // that its first measured run finds a previous copy and freed pages.
        runCp();
        runAgent();
        runAgent();
        for (int run = 1; run <= 3; ++run) {
            double cp = 0, agent = 0;
            if (run % 2) {
                cp = runCp();
                agent = runAgent();
            } else {
                agent = runAgent();
                cp = runCp();
            }
            cpTimes.push_back(cp);
            agentTimes.push_back(agent);
            std::printf("run %d: cp -r %.3f s, agent %.3f s\n", run, cp, agent);
        }
        const double cpMedian = median(cpTimes);
        const double agentMedian = median(agentTimes);
        std::printf("median: cp -r %.3f s (%.0f MiB/s), agent %.3f s (%.0f MiB/s), ratio %.2f\n",
                    cpMedian, size / 1048576.0 / cpMedian, agentMedian,
                    size / 1048576.0 / agentMedian, agentMedian / cpMedian);
        const std::string compare =
            "cmp -s '" + live + "alice/main.db' '" + cache + "/alice/main.db'";
        if (std::system(compare.c_str()) != 0)
            throw std::runtime_error("the agent's copy differs from the database");
        fs::remove_all(root);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_copy: %s\n", e.what());
        if (!root.empty())
            fs::remove_all(root);
        return 1;
    }
}
