/*
 * Checks that StrToDateTime reads slash-separated dates with an optional time and yields a day
 * number, which DateTimeToUXTimeStamp turns into UTC seconds. For any other text it throws a
 * runtime_error that quotes the text.
 */
#include "mavDateFormat.h"

#include <gtest/gtest.h>

#include "mavUtils.h"

TEST(RequestDateFormat, ReadsDatesWithAndWithoutTime) {
    struct Case {
        const char* text;
        int64_t unixSeconds;
    };
    // Accepted forms include one-digit fields, a time without seconds, surrounding spaces, a time
    // before 1970 and a two-digit year taken in the 2000s.
    const Case cases[] = {
        {"1970/01/01", 0},
        {"1970/01/01 00:00:00", 0},
        {"2024/02/29 13:45:10", 1709214310},
        {"2024/2/9 3:04", 1707447840},
        {" 2001/09/09 01:46:40 ", 1000000000},
        {"1969/12/31 23:59:59", -1},
        {"24/01/02", 1704153600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateTimeToUXTimeStamp(StrToDateTime(c.text)), c.unixSeconds) << c.text;
}

TEST(RequestDateFormat, RefusesTextItCannotRead) {
    for (const char* bad : {"", "yesterday", "2024-01-02", "2024/13/01", "2023/02/29",
                            "2024/01/02 25:00:00", "2024/01/02 10", "2024/01/02T10:00:00",
                            "01/02/2024 10:00", "2024/01/02 10:00:00 extra"}) {
        try {
            StrToDateTime(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(bad) + "' is not a valid date and time");
        }
    }
}
