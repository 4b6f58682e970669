// Times the agent's message search (count, rows, content items and the answer text) against
// the sqlite3 command-line shell running the same two statements with JSON output, on a cached
// account filled by the chat-client stand-in's history generator. Also reports the peak heap of
// each search against the size of its answer.
//
//   bench_search [messages (default 1000000)] [work folder (default $TMPDIR or /tmp)]
//
// Needs skype-sim beside this program (it fills the account) and sqlite3 on PATH. Each search
// runs once to warm up and three times measured; medians are printed. The peak counts the heap
// the search adds plus SQLite's own high-water mark, so a small answer shows mostly SQLite's
// page cache.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavSearchCondition.h"
#include "benchSupport.h"
#include "mavSkypeDbController.h"
#include "ovContentItemCollection.h"

namespace fs = std::filesystem;

// Heap accounting: every operator new of the program counts, by the size malloc really gave.
namespace {
std::atomic<size_t> gHeapNow{0};
std::atomic<size_t> gHeapPeak{0};

void* counted(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    size_t now = gHeapNow += malloc_usable_size(p);
    size_t peak = gHeapPeak.load();
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}
void uncounted(void* p) {
    if (!p)
        return;
    gHeapNow -= malloc_usable_size(p);
    std::free(p);
}
}  // namespace

void* operator new(size_t n) {
    return counted(n);
}
void* operator new[](size_t n) {
    return counted(n);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
    uncounted(p);
}

namespace {

struct Search {
    const char* name;
    std::string text, people;
    int64_t size, skip;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    try {
        const long long messages = argc > 1 ? std::stoll(argv[1]) : 1000000;
        root = makeWorkFolder("search", argc > 2 ? argv[2] : "");
        const fs::path sim = fs::canonical("/proc/self/exe").parent_path() / "skype-sim";
        if (!fs::exists(sim))
            throw std::runtime_error(sim.string() + " is missing: build the skype-sim target");
        auto made = std::chrono::steady_clock::now();
        run(shellQuote(sim.string()) + " ctl --data " + shellQuote(root.string()) +
            " populate alice --messages " + std::to_string(messages) + " > /dev/null");
        const std::string cache = (root / "Skype").string();
        const std::string db = cache + "/alice/main.db";
        std::printf("main.db: %lld messages, %.1f MiB, made in %.1f s\n", messages,
                    fs::file_size(db) / 1048576.0,
                    seconds(std::chrono::steady_clock::now() - made));

        TBenchSkypeController skype;
        TMavSkypeDbController controller(&skype, cache, [](const std::string&) {});
        const Search searches[] = {
            {"page of 50, no filter", "", "", 50, 1000},
            {"text 'weekend'", "weekend", "", 0, 0},
            {"person 'Maria'", "", "Maria", 0, 0},
            {"everything", "", "", 0, 0},
        };
        std::printf("%-22s %9s %10s %10s %10s %7s %10s %8s\n", "search", "rows", "answer MiB",
                    "agent s", "sqlite3 s", "ratio", "peak MiB", "peak/ans");
        for (const Search& s : searches) {
            const TSqlCondition where = BuildSearchCondition(s.text, s.people, 0, 0);
            const std::string readable = ReadableCondition(where);
            const std::string cli =
                "sqlite3 -json " + shellQuote(db) + " " +
                shellQuote(TMavSkypeDbController::MakeCountQueryString(readable) + "; " +
                           TMavSkypeDbController::MakeQueryString(readable, s.size, s.skip) + ";") +
                " > /dev/null";
            std::vector<double> agentTimes, cliTimes;
            size_t answerSize = 0, peak = 0;
            int rows = 0;
            for (int i = 0; i < 4; ++i) {
                const size_t before = gHeapNow;
                gHeapPeak = before;
                sqlite3_memory_highwater(1);
                auto start = std::chrono::steady_clock::now();
                {
                    const int32_t count = controller.countMessages("alice", where);
                    auto items = QueryContentItems(controller, controller.getOwnerSkypeController(), "alice",
                                                   where, s.size, s.skip);
                    rows = items->Count();
                    const std::string answer = items->SearchAnswerJson(count);
                    items.reset();
                    answerSize = answer.size();
                }
                const double agent = seconds(std::chrono::steady_clock::now() - start);
                // SQLite allocates on its own: its high-water mark is added (a bound from above).
                peak = gHeapPeak - before + static_cast<size_t>(sqlite3_memory_highwater(1));
                start = std::chrono::steady_clock::now();
                run(cli);
                const double shell = seconds(std::chrono::steady_clock::now() - start);
                if (i > 0) {
                    agentTimes.push_back(agent);
                    cliTimes.push_back(shell);
                }
            }
            const double a = median(agentTimes), c = median(cliTimes);
            std::printf("%-22s %9d %10.2f %10.3f %10.3f %7.2f %10.2f %8.2f\n", s.name, rows,
                        answerSize / 1048576.0, a, c, a / c, peak / 1048576.0,
                        static_cast<double>(peak) / static_cast<double>(answerSize));
        }
        fs::remove_all(root);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_search: %s\n", e.what());
        if (!root.empty())
            fs::remove_all(root);
        return 1;
    }
}
