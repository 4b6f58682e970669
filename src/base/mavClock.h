// The agent's "now". Whatever needs the time asks the clock it was given instead of the system,
// so a test can set the time (past 2038, a day boundary, a throttle's minute) instead of waiting
// for it or changing the machine's clock.
#pragma once

#include <atomic>
#include <cstdint>

namespace mav {

class IClock {
  public:
    virtual ~IClock() = default;
    // Wall-clock time in Unix milliseconds (UTC).
    virtual int64_t NowMs() const = 0;
    // A time that never goes back, in milliseconds from an arbitrary start: for deadlines and
    // intervals, which a change of the wall clock must not stretch or cut.
    virtual int64_t SteadyMs() const = 0;
    // Wall-clock time in whole Unix seconds, rounded down (also before 1970).
    int64_t NowSeconds() const;
};

// The machine's clocks. Lives as long as the process; safe from any thread.
const IClock& SystemClock();

// A clock that stands still until it is set or moved; both of its times move together. Safe
// from any thread.
class TManualClock : public IClock {
  public:
    explicit TManualClock(int64_t nowMs = 0) : nowMs_(nowMs) {}
    int64_t NowMs() const override { return nowMs_.load(); }
    int64_t SteadyMs() const override { return steadyMs_.load(); }
    // Sets the wall clock only (as a change of the machine's time would).
    void SetNowMs(int64_t nowMs) { nowMs_.store(nowMs); }
    // Moves both times forward by ms.
    void Advance(int64_t ms) {
        nowMs_.fetch_add(ms);
        steadyMs_.fetch_add(ms);
    }

  private:
    std::atomic<int64_t> nowMs_;
    std::atomic<int64_t> steadyMs_{0};
};

}  // namespace mav
