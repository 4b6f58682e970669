// The calendar periods of the agent's time zone that a timeline counts matches in.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "agentServices.h"

using TTimelineUnit = ISearchService::TTimelineUnit;
using TTimelineBucket = ISearchService::TTimelineBucket;

// The start (Unix seconds) of the local year, month or day that holds t.
int64_t PeriodStart(int64_t t, TTimelineUnit unit);
// The start of the period after the one starting at start.
int64_t NextPeriodStart(int64_t start, TTimelineUnit unit);

// Counts times into periods; the buckets run from the oldest time's period to the newest's.
class TTimelineCounter {
  public:
    explicit TTimelineCounter(TTimelineUnit unit) : unit_(unit) {}
    void add(int64_t t);
    int64_t total() const { return total_; }
    // Throws TBadRequest when the span takes more than maxBuckets periods.
    std::vector<TTimelineBucket> buckets(int64_t maxBuckets) const;

  private:
    TTimelineUnit unit_;
    std::map<int64_t, int64_t> counts_;  // by period start
    int64_t from_ = 0, to_ = 0;          // the period of the last time added
    std::map<int64_t, int64_t>::iterator last_;
    int64_t total_ = 0;
};
