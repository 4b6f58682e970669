// The text of PLOVIK_TIMINGS: pairs of a name and milliseconds over the defaults; a mistake
// changes nothing and says what is wrong.
#include <gtest/gtest.h>

#include "mavTimings.h"

using namespace std::chrono_literals;

TEST(Timings, PairsReplaceOnlyTheTimingsTheyName) {
    TTimings timings;
    EXPECT_EQ(ParseTimings(" cloudConnect = 1500,cloudRetry=200 ,, rangeDeleteRestart=0", timings),
              "");
    EXPECT_EQ(timings.cloudConnect, 1500ms);
    EXPECT_EQ(timings.cloudRetry, 200ms);
    EXPECT_EQ(timings.rangeDeleteRestart, 0ms);
    // The others keep the agent's own values.
    const TTimings defaults;
    EXPECT_EQ(timings.cloudConnected, defaults.cloudConnected);
    EXPECT_EQ(timings.bye, 1000ms);
    EXPECT_EQ(ParseTimings("", timings), "");
    EXPECT_EQ(timings.cloudConnect, 1500ms);
}

TEST(Timings, AMistakeChangesNothingAndIsNamed) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"cloudConnect=10,nosuch=5", "unknown timing \"nosuch\""},
        {"cloudConnect", "no value for \"cloudConnect\""},
        {"cloudConnect=", "\"\" is not a number of milliseconds for cloudConnect"},
        {"cloudConnect=-1", "\"-1\" is not a number of milliseconds for cloudConnect"},
        {"cloudConnect=1s", "\"1s\" is not a number of milliseconds for cloudConnect"},
        {"cloudConnect=99999999999999999999",
         "\"99999999999999999999\" is not a number of milliseconds for cloudConnect"},
    };
    for (const Case& c : cases) {
        TTimings timings;
        EXPECT_EQ(ParseTimings(c.text, timings), c.error) << c.text;
        EXPECT_EQ(timings.cloudConnect, TTimings().cloudConnect) << c.text;
    }
}

TEST(Timings, EveryMemberHasAName) {
    // A name per member: setting each through its name leaves no member at its default.
    TTimings timings;
    std::string all;
    std::string names = TimingNames();
    for (size_t at = 0; at != std::string::npos;) {
        const size_t comma = names.find(", ", at);
        all += names.substr(at, comma == std::string::npos ? comma : comma - at) + "=7,";
        at = comma == std::string::npos ? comma : comma + 2;
    }
    ASSERT_EQ(ParseTimings(all, timings), "");
    static_assert(sizeof(TTimings) % sizeof(TTimings::ms) == 0);
    const auto* member = reinterpret_cast<const TTimings::ms*>(&timings);
    for (size_t i = 0; i < sizeof(TTimings) / sizeof(TTimings::ms); ++i)
        EXPECT_EQ(member[i], 7ms) << "member " << i;
}
