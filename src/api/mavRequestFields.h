// Members of the browse and export requests, read strictly: a member that is there but not of
// its kind is refused with TBadRequest and a reason, never read as a default.
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "agentServices.h"
#include "mavRequestBounds.h"
#include "mavSkypeDbController.h"
#include "ovJson.h"
#include "queryLanguage.h"

// The account asked for, or the one the client is signed in to.
inline std::string ReadRequestSkypeId(const nlohmann::json& body, const std::string& known) {
    const nlohmann::json* m = JsonMember(body, "skypeId");
    if (m && !m->is_null() && !m->is_string())
        throw TBadRequest("skypeId must be a text");
    std::string skypeId = m && m->is_string() ? m->get<std::string>() : std::string();
    if (skypeId.empty())
        skypeId = known;
    if (skypeId.empty())
        throw TBadRequest("skypeId parameter must be specified");
    if (!IsValidSkypeId(skypeId))
        throw TBadRequest("Invalid skypeId");
    return skypeId;
}

// A text member; empty when it is absent or null.
inline std::string ReadRequestText(const nlohmann::json& body, const char* key) {
    const nlohmann::json* m = JsonMember(body, key);
    if (!m || m->is_null())
        return std::string();
    if (!m->is_string())
        throw TBadRequest(std::string(key) + " must be a text");
    return m->get<std::string>();
}

// The most messages a request may ask for on either side of a message ("before", "after").
inline constexpr int64_t kMostNeighbours = 500;

// A whole number from 0 (a JSON number without a fraction; a text is refused), fallback when
// absent or null, most when above it.
inline int64_t ReadRequestCount(const nlohmann::json& body, const char* key, int64_t fallback,
                                int64_t most) {
    const nlohmann::json* m = JsonMember(body, key);
    if (!m || m->is_null())
        return fallback;
    const std::string reason = std::string(key) + " must be a whole number from 0";
    int64_t value = 0;
    if (m->is_number_unsigned()) {
        const uint64_t u = m->get<uint64_t>();
        value = u > static_cast<uint64_t>(most) ? most : static_cast<int64_t>(u);
    } else if (m->is_number_integer()) {
        value = m->get<int64_t>();
    } else if (m->is_number_float()) {
        const double d = m->get<double>();
        if (!(d >= 0) || d != static_cast<double>(static_cast<int64_t>(std::min(d, 9e18))))
            throw TBadRequest(reason);
        value = d > static_cast<double>(most) ? most : static_cast<int64_t>(d);
    } else {
        throw TBadRequest(reason);
    }
    if (value < 0)
        throw TBadRequest(reason);
    return std::min(value, most);
}

// A time bound of a request read strictly: the date text of textKey when it is given (read as
// the search reads it), else the whole number of Unix seconds of secondsKey (0 or less: open).
// A member of another kind is refused with the reason.
inline int64_t ReadRequestTime(const nlohmann::json& body, const char* textKey,
                               const char* secondsKey) {
    const std::string text = ReadRequestText(body, textKey);
    if (!text.empty()) {
        try {
            return DateTimeToUXTimeStamp(StrToDateTime(text));
        } catch (const std::runtime_error& e) {
            throw TBadRequest(e.what());
        }
    }
    const nlohmann::json* m = JsonMember(body, secondsKey);
    if (!m || m->is_null())
        return 0;
    if (m->is_number_unsigned()) {
        const uint64_t u = m->get<uint64_t>();
        return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    if (m->is_number_integer())
        return m->get<int64_t>();
    if (m->is_number_float()) {
        const double d = m->get<double>();
        if (d > -9e18 && d < 9e18 && d == static_cast<double>(static_cast<int64_t>(d)))
            return static_cast<int64_t>(d);
    }
    throw TBadRequest(std::string(secondsKey) + " must be a whole number of seconds");
}

// The search of a request as the search route reads it, the account given.
inline ISearchService::TSearch ReadRequestSearch(const nlohmann::json& body,
                                                 const std::string& skypeId) {
    ISearchService::TSearch search;
    search.skypeId = skypeId;
    search.text = ReadRequestText(body, "text");
    search.query = ReadRequestText(body, "query");
    if (!search::QueryIsBlank(search.query))
        if (const auto problem = search::QueryProblem(search.query))
            throw TBadRequest(*problem);
    search.people = ReadRequestText(body, "people");
    search.afterDate = ReadRequestTime(body, "afterDateStr", "afterDate");
    search.beforeDate = ReadRequestTime(body, "beforeDateStr", "beforeDate");
    return search;
}
