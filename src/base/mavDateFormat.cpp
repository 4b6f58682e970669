/*
 * Converts calendar dates and the request date-time text into day-count date-times. StrToDateTime
 * trims the text and splits the date from the time at the first space. It reads each side with
 * splitNumbers, widens a two-digit year and passes the numbers to EncodeDateTime, whose range
 * checks decide validity. A failure there is reported with the same message as a parse failure.
 */
#include "mavDateFormat.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "mavUtils.h"

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Counts years from March so that the leap day falls at a year's end. For 1970-01-01 the year
    // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 gives
    // 0.
    y -= m <= 2;
    // Floor division, so years before 0 land in the right 400-year era.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads the numbers of text separated by sep; false when anything else is met.
bool splitNumbers(const std::string& text, char sep, std::vector<int>& out, int maxDigits) {
    out.clear();
    size_t i = 0;
    while (true) {
        size_t start = i;
        long value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            value = value * 10 + (text[i] - '0');
            // Rejects a field at its first digit beyond maxDigits, which also keeps value far from
            // overflowing.
            if (++i - start > static_cast<size_t>(maxDigits))
                return false;
        }
        // An empty field is an error, as in "2024//1" or a trailing separator such as "2024/".
        if (i == start)
            return false;
        out.push_back(static_cast<int>(value));
        if (i == text.size())
            return true;
        if (text[i] != sep)
            return false;
        ++i;
    }
}

}  // namespace

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                      int millisecond) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > daysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || millisecond < 0 || millisecond > 999)
        throw std::runtime_error("Invalid argument to date encode");
    // 25569 is the number of days from 1899-12-30 to 1970-01-01, so 1970-01-01 12:00 encodes as
    // 25569.5.
    const long long days = daysFromCivil(year, month, day) + 25569;  // 1899-12-30 based
    const double time =
        (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
    // Linear in time on both sides of 1899-12-30, so that Unix conversions stay exact.
    return static_cast<double>(days) + time;
}

double StrToDateTime(const std::string& text) {
    // Always throws; the double return type only lets each call site write return fail().
    auto fail = [&]() -> double {
        throw std::runtime_error("'" + CutText(text, 64) + "' is not a valid date and time");
    };
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos)
        return fail();
    std::string s = text.substr(b, e - b + 1);

    std::string datePart = s, timePart;
    size_t blank = s.find(' ');
    if (blank != std::string::npos) {
        datePart = s.substr(0, blank);
        size_t t = s.find_first_not_of(' ', blank);
        timePart = s.substr(t);
    }

    std::vector<int> d;
    if (!splitNumbers(datePart, '/', d, 4) || d.size() != 3)
        return fail();
    int year = d[0];
    // A first slash at index 1 or 2 means a one- or two-digit year: "24/5/1" gives 2024 and
    // "75/5/1" gives 1975.
    if (datePart.find('/') <= 2) {
        // A two-digit year belongs to the century window around now.
        year += year < 50 ? 2000 : 1900;
    }
    int hour = 0, minute = 0, second = 0, ms = 0;
    if (!timePart.empty()) {
        std::string hms = timePart;
        size_t dot = hms.find('.');
        if (dot != std::string::npos) {
            std::vector<int> z;
            // With '\0' as the separator, the fraction must be a single run of one to three
            // digits.
            if (!splitNumbers(hms.substr(dot + 1), '\0', z, 3))
                return fail();
            ms = z[0];
            hms.resize(dot);
        }
        std::vector<int> t;
        if (!splitNumbers(hms, ':', t, 2) || t.size() < 2 || t.size() > 3)
            return fail();
        hour = t[0];
        minute = t[1];
        second = t.size() == 3 ? t[2] : 0;
    }
    try {
        return EncodeDateTime(year, d[1], d[2], hour, minute, second, ms);
    } catch (const std::exception&) {
        // Out-of-range parts, such as 2023/02/29 or hour 24, arrive as EncodeDateTime's exception
        // and are rethrown with the parse message.
        return fail();
    }
}
