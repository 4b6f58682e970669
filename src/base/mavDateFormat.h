// The agent's request date-time format: "yyyy/mm/dd hh:nn:ss" (the time, or its seconds, may be
// left out). Values are date-times: days since 1899-12-30, the fraction the time of day.
#pragma once

#include <string>

inline constexpr const char* kRequestDateTimeFormat = "yyyy/mm/dd hh:nn:ss";

// Throws std::runtime_error("'<text>' is not a valid date and time") for text it cannot read.
double StrToDateTime(const std::string& text);
// Date-time of the given calendar date and time; throws for an impossible date.
double EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int millisecond = 0);
