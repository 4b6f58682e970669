/*
 * Provides the machine's wall and steady clocks behind the IClock interface, and whole-second wall
 * time derived from any clock's milliseconds.
 */
#include "mavClock.h"

#include <chrono>

namespace mav {

int64_t IClock::NowSeconds() const {
    const int64_t ms = NowMs();
    // Rounds down instead of toward zero, so -1500 ms gives -2 s and 1500 ms gives 1 s.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

namespace {

class TSystemClock : public IClock {
  public:
    int64_t NowMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    int64_t SteadyMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

const IClock& SystemClock() {
    static const TSystemClock clock;
    return clock;
}

}  // namespace mav
