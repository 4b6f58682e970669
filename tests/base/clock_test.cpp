/*
 * Checks the millisecond clocks. The manual clock turns wall time into whole seconds by rounding
 * toward minus infinity, and its wall and steady times part when the wall time is set but move
 * together when it advances. The system clock reads the machine's time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "mavClock.h"

TEST(Clock, SecondsRoundDownOnBothSidesOf1970) {
    struct Case {
        int64_t ms, seconds;
    };
    // Floor, not truncation: -1 ms is second -1 and -1001 ms is second -2, while 999 ms is still
    // second 0.
    const Case cases[] = {{0, 0},         {999, 0},     {1000, 1},
                          {-1, -1},       {-1000, -1},  {-1001, -2},
                          // 2040-01-01T00:00:00Z, past the 32-bit wrap of 2038
                          {2208988800000, 2208988800}};
    for (const Case& c : cases)
        EXPECT_EQ(mav::TManualClock(c.ms).NowSeconds(), c.seconds) << c.ms;
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    mav::TManualClock clock(2208988800000);
    const int64_t steady = clock.SteadyMs();
    clock.SetNowMs(1000);  // the wall clock set back: deadlines keep their course
    EXPECT_EQ(clock.NowMs(), 1000);
    EXPECT_EQ(clock.SteadyMs(), steady);
    clock.Advance(60000);
    EXPECT_EQ(clock.NowMs(), 61000);
    EXPECT_EQ(clock.SteadyMs(), steady + 60000);
}

TEST(Clock, SystemClockIsTheMachinesTime) {
    using namespace std::chrono;
    const int64_t before =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Taken between two reads of the standard clock, so only the order is checked, never an exact
    // value.
    const int64_t now = mav::SystemClock().NowMs();
    const int64_t after =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_LE(mav::SystemClock().SteadyMs(), mav::SystemClock().SteadyMs());
}
