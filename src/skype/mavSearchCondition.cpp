/*
 * Builds the SQL condition of a message search. SplitPeople tokenises the people list, and
 * BuildSearchCondition adds one LIKE per name. Every text is bound as a parameter, while the
 * integer dates are written into the SQL itself.
 */
#include "mavSearchCondition.h"

#include "mavUtils.h"

#include <stdexcept>

namespace {

// Every byte up to and including space counts as blank, so tabs, newlines and other control
// characters separate names; the unsigned cast keeps bytes above 127 from counting.
bool isBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

std::vector<std::string> SplitPeople(const std::string& people, size_t maxNames) {
    std::vector<std::string> names;
    const std::string& s = people;
    size_t p = 0;
    // Called before each name is added, so the failure comes as name maxNames+1 starts: with
    // maxNames 2, "a,b,c" throws at c.
    const auto another = [&] {
        if (names.size() >= maxNames)
            throw std::runtime_error("Too many names in people (at most " +
                                     std::to_string(maxNames) + ")");
    };
    const auto skipBlanks = [&] {
        while (p < s.size() && isBlank(s[p]))
            ++p;
    };
    skipBlanks();
    while (p < s.size()) {
        another();
        if (s[p] == '"') {
            names.push_back(ReadQuoted(s, p));
        } else {
            size_t start = p;
            while (p < s.size() && !isBlank(s[p]) && s[p] != ',')
                ++p;
            names.push_back(s.substr(start, p - start));
        }
        skipBlanks();
        if (p < s.size() && s[p] == ',') {
            // The loop ends right after a final comma, so its empty name is added here: "a," gives
            // a and "". Between two commas the next turn reads an empty unquoted name instead, and
            // a comma followed only by blanks adds nothing.
            if (p + 1 == s.size()) {
                another();
                names.emplace_back();
            }
            ++p;
            skipBlanks();
        }
    }
    return names;
}

TSqlCondition BuildSearchCondition(const std::string& text, const std::string& people,
                                   int64_t afterDate, int64_t beforeDate) {
    if (text.find('\0') != std::string::npos || people.find('\0') != std::string::npos)
        throw std::runtime_error("Search texts must not contain NUL characters");
    TSqlCondition c;
    // Starting with 1=1 lets every filter begin with " and". The trailing space lets the caller
    // append more SQL.
    c.sql = "(1=1";
    if (!text.empty()) {
        c.sql += " and body_xml like ?";
        c.params.push_back("%" + text + "%");
    }
    if (!people.empty()) {
        for (const std::string& name : SplitPeople(people, MAX_PEOPLE_NAMES)) {
            c.sql += " and conversations.displayname like ?";
            c.params.push_back("%" + name + "%");
        }
    }
    // Zero means no bound; each bound is exclusive, so afterDate 100 keeps timestamp 101 but not
    // 100.
    if (afterDate != 0)
        c.sql += " and timestamp > " + std::to_string(afterDate);
    if (beforeDate != 0)
        c.sql += " and timestamp < " + std::to_string(beforeDate);
    c.sql += ") ";
    return c;
}
