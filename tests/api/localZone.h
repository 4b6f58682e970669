// A fixed local time zone for tests of local calendar times, and local times in it.
#pragma once

#include <ctime>
#include <optional>

#include "testSupport.h"

// Two hours east of UTC without summer time, whatever the machine's zone.
class LocalZone {
  public:
    LocalZone() {
        env_.emplace("TZ", "XST-2");
        tzset();
    }
    ~LocalZone() {
        env_.reset();
        tzset();
    }

  private:
    std::optional<ScopedEnv> env_;
};

// Unix seconds of a local time in that zone.
inline int64_t local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int64_t>(timegm(&t)) - 2 * 3600;
}

