#include "mavMemory.h"

#include <malloc.h>

#include <atomic>

namespace {
// Free memory in the arenas below this is left alone: a trim walks every arena and has the
// kernel drop pages from the address space of every thread, which costs the requests running
// meanwhile more than a few megabytes are worth.
constexpr size_t kWorthTrimming = 8u * 1024u * 1024u;
}  // namespace

void FixMallocThresholds() {
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

void ReleaseFreedMemory() {
    // Callers since the running trim began; zero while none runs.
    static std::atomic<unsigned> asked{0};
    unsigned seen = asked.fetch_add(1) + 1;
    if (seen != 1)
        return;
    for (;;) {
        if (::mallinfo2().fordblks >= kWorthTrimming)
            ::malloc_trim(0);
        unsigned expected = seen;
        if (asked.compare_exchange_strong(expected, 0))
            return;
        seen = expected;  // asked again meanwhile: one more pass serves them all
    }
}

TMemoryReleaser::TMemoryReleaser(std::chrono::milliseconds interval,
                                 std::function<void()> release)
    : interval_(interval), release_(std::move(release)) {}

TMemoryReleaser::~TMemoryReleaser() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TMemoryReleaser::ask() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    asked_ = true;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            asked_ = false;  // no thread to be had: the memory stays until the next ask
            return;
        }
    }
    changed_.notify_all();
}

int TMemoryReleaser::released() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
}

void TMemoryReleaser::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        changed_.wait(lock, [this] { return asked_ || stopping_; });
        // Not again before the interval has passed since the last release.
        changed_.wait_until(lock, due, [this] { return stopping_; });
        if (stopping_)
            return;
        asked_ = false;
        lock.unlock();
        release_();
        lock.lock();
        ++released_;
        due = std::chrono::steady_clock::now() + interval_;
    }
}
