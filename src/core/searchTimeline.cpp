#include "searchTimeline.h"

#include <ctime>
#include <string>

namespace {

std::tm localParts(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm parts{};
    localtime_r(&tt, &parts);
    return parts;
}

int64_t localTime(std::tm parts) {
    parts.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&parts));
}

const char* unitName(TTimelineUnit unit) {
    switch (unit) {
        case TTimelineUnit::Year:
            return "years";
        case TTimelineUnit::Month:
            return "months";
        case TTimelineUnit::Day:
            return "days";
    }
    return "periods";
}

}  // namespace

int64_t PeriodStart(int64_t t, TTimelineUnit unit) {
    std::tm parts = localParts(t);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    if (unit != TTimelineUnit::Day)
        parts.tm_mday = 1;
    if (unit == TTimelineUnit::Year)
        parts.tm_mon = 0;
    return localTime(parts);
}

int64_t NextPeriodStart(int64_t start, TTimelineUnit unit) {
    std::tm parts = localParts(start);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    switch (unit) {
        case TTimelineUnit::Year:
            parts.tm_year += 1;
            parts.tm_mon = 0;
            parts.tm_mday = 1;
            break;
        case TTimelineUnit::Month:
            parts.tm_mon += 1;
            parts.tm_mday = 1;
            break;
        case TTimelineUnit::Day:
            parts.tm_mday += 1;
            break;
    }
    const int64_t next = localTime(parts);
    // A day that begins at 01:00 in its zone still comes after this one.
    return next > start ? next : start + 86400;
}

void TTimelineCounter::add(int64_t t) {
    ++total_;
    if (total_ > 1 && t >= from_ && t < to_) {
        ++last_->second;
        return;
    }
    from_ = PeriodStart(t, unit_);
    to_ = NextPeriodStart(from_, unit_);
    last_ = counts_.try_emplace(from_, 0).first;
    ++last_->second;
}

std::vector<TTimelineBucket> TTimelineCounter::buckets(int64_t maxBuckets) const {
    std::vector<TTimelineBucket> out;
    if (counts_.empty())
        return out;
    const int64_t last = counts_.rbegin()->first;
    // Walked once without keeping anything, so that a span too long is refused before any
    // memory is taken for it.
    int64_t n = 0;
    for (int64_t at = counts_.begin()->first; at <= last; at = NextPeriodStart(at, unit_))
        if (++n > maxBuckets)
            throw TBadRequest("The timeline would have more than " + std::to_string(maxBuckets) +
                              " " + unitName(unit_) + "; choose a longer period or fewer dates");
    out.reserve(static_cast<size_t>(n));
    auto count = counts_.begin();
    for (int64_t at = counts_.begin()->first; at <= last;) {
        const int64_t next = NextPeriodStart(at, unit_);
        TTimelineBucket b;
        b.from = at * 1000;
        b.to = next * 1000;
        if (count != counts_.end() && count->first == at)
            b.count = (count++)->second;
        out.push_back(b);
        at = next;
    }
    return out;
}
