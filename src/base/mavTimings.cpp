/*
 * Reads test timings from "name=milliseconds" text into a TTimings through one table that pairs
 * each name with a pointer to its member. ParseTimings and TimingNames both walk that table, so a
 * name added to it is both accepted and listed.
 */
#include "mavTimings.h"
#include "mavText.h"

#include <charconv>
#include <utility>

namespace {

using Member = TTimings::ms TTimings::*;

// This order is the order TimingNames reports; each name is the member's own spelling and is
// matched with exact letter case.
constexpr std::pair<const char*, Member> kFields[] = {
    {"clock", &TTimings::clock},
    {"bye", &TTimings::bye},
    {"prepareStart", &TTimings::prepareStart},
    {"warning", &TTimings::warning},
    {"balloon", &TTimings::balloon},
    {"chatStart", &TTimings::chatStart},
    {"chatCall", &TTimings::chatCall},
    {"cloudConnect", &TTimings::cloudConnect},
    {"cloudConnected", &TTimings::cloudConnected},
    {"cloudRetry", &TTimings::cloudRetry},
    {"cloudAnswer", &TTimings::cloudAnswer},
    {"cloudDelete", &TTimings::cloudDelete},
    {"clientStart", &TTimings::clientStart},
    {"clientStop", &TTimings::clientStop},
    {"clientPoll", &TTimings::clientPoll},
    {"stayAttached", &TTimings::stayAttached},
    {"queueRetry", &TTimings::queueRetry},
    {"guidDeleteSettle", &TTimings::guidDeleteSettle},
    {"guidDeleteRestart", &TTimings::guidDeleteRestart},
    {"rangeDeleteSettle", &TTimings::rangeDeleteSettle},
    {"rangeDeleteRestart", &TTimings::rangeDeleteRestart},
    {"deleteRetry", &TTimings::deleteRetry},
};

}  // namespace

std::string ParseTimings(std::string_view text, TTimings& timings) {
    // The pairs are applied to a copy, which is stored only after the whole text parsed, so an
    // error in a later pair leaves the earlier ones unapplied too.
    TTimings read = timings;
    while (!TrimBlanks(text).empty()) {
        const size_t comma = text.find(',');
        const std::string_view pair = TrimBlanks(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Empty pairs are skipped, so "clock=5,,bye=7" and a trailing comma are accepted.
        if (pair.empty())
            continue;
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return "no value for \"" + std::string(pair) + "\"";
        const std::string_view name = TrimBlanks(pair.substr(0, equals));
        const std::string_view value = TrimBlanks(pair.substr(equals + 1));
        Member member = nullptr;
        for (const auto& [known, field] : kFields)
            if (name == known)
                member = field;
        if (!member)
            return "unknown timing \"" + std::string(name) + "\"";
        long long milliseconds = -1;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), milliseconds);
        // from_chars takes no leading "+" and no inner blanks, and reports a number too large for
        // long long as out of range; "-5" parses but fails the sign test. "bye = 250" sets bye to
        // 250 ms.
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            milliseconds < 0)
            return "\"" + std::string(value) + "\" is not a number of milliseconds for " +
                   std::string(name);
        read.*member = TTimings::ms(milliseconds);
    }
    timings = read;
    return {};
}

std::string TimingNames() {
    std::string names;
    for (const auto& [name, field] : kFields) {
        (void)field;
        if (!names.empty())
            names += ", ";
        names += name;
    }
    return names;
}
