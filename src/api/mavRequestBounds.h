// The time bounds of a search or delete request: the date text when it is given (read in the
// request date format, no time-zone conversion), else the Unix seconds of the integer member.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "mavDateFormat.h"
#include "mavUtils.h"
#include "ovJson.h"

inline int64_t ReadRequestBound(const nlohmann::json& request, const char* textKey,
                                const char* secondsKey) {
    const std::string text = JsonReadString(request, textKey);
    if (!text.empty())
        return DateTimeToUXTimeStamp(StrToDateTime(text));
    return JsonReadInt(request, secondsKey);
}
