#include "mavMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// What a request thread frees in the middle of its malloc arena stays resident until the arenas
// are trimmed; then it goes back to the system.
TEST(Memory, FreedMemoryInTheMiddleOfAThreadsArenaGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces malloc";
#endif
    constexpr size_t kBytes = 64u << 20;
    std::vector<void*> blocks;
    blocks.reserve(kBytes / 256);
    std::thread([&blocks] {
        for (size_t i = 0; i < kBytes / 256; ++i) {
            blocks.push_back(std::malloc(256));
            static_cast<char*>(blocks.back())[0] = 1;
        }
    }).join();
    // Everything but the last block: the arena's end stays in use, so free() alone gives
    // nothing back.
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        std::free(blocks[i]);
    const long held = residentKb();
    ReleaseFreedMemory();
    const long after = residentKb();
    std::free(blocks.back());
    EXPECT_LT(after, held - 32 * 1024) << "held " << held << " kB";
}

// Asked for every request, the releaser runs at once the first time and then at most once per
// interval, on its own thread: a burst of asks costs one release, and nobody waits for it.
TEST(MemoryReleaser, ABurstOfAsksCostsOneRelease) {
    std::atomic<int> runs{0};
    {
        TMemoryReleaser releaser(std::chrono::hours(1), [&runs] { ++runs; });
        releaser.ask();
        ASSERT_TRUE(waitUntil([&] { return releaser.released() == 1; }));
        for (int i = 0; i < 1000; ++i)
            releaser.ask();
        EXPECT_EQ(releaser.released(), 1);
    }  // the release due in an hour is dropped, not waited for
    EXPECT_EQ(runs, 1);
}

// Whatever the order of asks and releases, the last ask is followed by a release.
TEST(MemoryReleaser, TheLastAskIsAlwaysFollowedByARelease) {
    std::atomic<int> asks{0};
    std::atomic<int> seenByLastRelease{-1};
    TMemoryReleaser releaser(std::chrono::milliseconds(0), [&] { seenByLastRelease = asks.load(); });
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t)
        askers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ++asks;
                releaser.ask();
            }
        });
    for (auto& a : askers)
        a.join();
    EXPECT_TRUE(waitUntil([&] { return seenByLastRelease == 2000; }));
}
