// A SQL condition together with the values bound to its "?" placeholders, so that text from a
// request never becomes part of a statement's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TSqlCondition {
    std::string sql;                  // placeholders are "?" (positional, in order)
    std::vector<std::string> params;  // one text value per placeholder, bound in order
};

// The condition with every placeholder replaced by its value between apostrophes (an
// apostrophe inside a value doubled), for log lines only. A "?" inside a quoted literal of
// the condition is no placeholder. Placeholders without a value are left as they are.
std::string ReadableCondition(const TSqlCondition& condition);

// The messages strictly between two Unix times; a bound of 0 or less is left open. With both
// open the condition is empty: every message.
TSqlCondition TimeRangeCondition(int64_t afterDate, int64_t beforeDate);
// Whether either bound of such a range is set (after 1970); a range without one is every
// message.
bool TimeRangeHasBound(int64_t afterDate, int64_t beforeDate);
