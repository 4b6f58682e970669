// Giving memory the agent no longer uses back to the system.
//
// Each listener thread allocates from a malloc arena of its own, and an arena gives back only
// the free memory at its very end; what a request leaves free in the middle (a request body,
// a parsed list, the database's page cache) stays resident until the arenas are trimmed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Fixes malloc's thresholds for the agent's life, at its start: blocks of 4 MiB and more are
// mapped apart (and given back when freed), and an arena gives back free memory at its end above
// 8 MiB. Left to itself malloc raises both after every large block freed, up to 32 and 64 MiB:
// the free end of a thread's arena, which no trim reaches, then kept what an index build freed
// (tens of MiB) for good.
void FixMallocThresholds();

// Hands the free pages of every malloc arena back to the system. One trim runs at a time:
// callers meanwhile return at once, and the running trim goes over the arenas once more for
// them. Safe from any thread; takes a few milliseconds when the arenas are large.
void ReleaseFreedMemory();

// Runs a release on a thread of its own whenever asked, at most once per interval and always
// once after the last time it was asked, so that callers never wait for it and a burst of
// requests costs one release, not one each.
class TMemoryReleaser {
  public:
    explicit TMemoryReleaser(std::chrono::milliseconds interval = std::chrono::seconds(1),
                             std::function<void()> release = ReleaseFreedMemory);
    // Stops the thread; a release not yet due is dropped.
    ~TMemoryReleaser();
    TMemoryReleaser(const TMemoryReleaser&) = delete;
    TMemoryReleaser& operator=(const TMemoryReleaser&) = delete;

    // Any thread; never waits for the release.
    void ask();
    // How many releases have run.
    int released() const;

  private:
    void run();

    const std::chrono::milliseconds interval_;
    const std::function<void()> release_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool stopping_ = false;
    int released_ = 0;
    std::thread thread_;  // started by the first ask()
};
