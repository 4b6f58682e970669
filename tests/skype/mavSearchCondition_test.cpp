/*
 * Table tests for splitting a people field into names and for building a message search's SQL
 * condition. The condition comes with its bound parameters and a readable form that has the values
 * inlined.
 */
#include "mavSearchCondition.h"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

TEST(SplitPeople, Table) {
    // Commas separate names, and whitespace splits outside quotes. A quoted part keeps its spaces
    // and commas, and a doubled quote inside it stands for one quote. Empty fields between commas
    // stay as empty names, but trailing whitespace alone is dropped: "a," gives two names, "a, "
    // only one.
    const std::pair<std::string, Names> cases[] = {
        {"", {}},
        {"   ", {}},
        {"Bo", {"Bo"}},
        {"Ann Lee,Bo", {"Ann", "Lee", "Bo"}},
        {"\"Ann Lee\",Bo", {"Ann Lee", "Bo"}},
        {"  Ann ,  Bo  ", {"Ann", "Bo"}},
        {"Ann\tLee\nBo", {"Ann", "Lee", "Bo"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"a, ", {"a"}},
        {"\"say \"\"hi\"\", ok\",x", {"say \"hi\", ok", "x"}},
        {"\"unclosed, still", {"unclosed, still"}},
        {"\"\"", {""}},
        {"\"Ann\"Lee", {"Ann", "Lee"}},
        {"O'Brien", {"O'Brien"}},
        {"Zo\xc3\xab,\xc3\x89mile", {"Zo\xc3\xab", "\xc3\x89mile"}},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(SplitPeople(input), expected) << input;
}

struct ConditionCase {
    // The inputs are the search text, the people field and two time bounds, followed by the
    // expected SQL, parameters and readable text.
    std::string text, people;
    int64_t after, before;
    std::string sql;
    Names params;
    std::string readable;
};

TEST(BuildSearchCondition, Table) {
    const std::string body = " and body_xml like ?";
    const std::string conv = " and conversations.displayname like ?";
    const ConditionCase cases[] = {
        {"", "", 0, 0, "(1=1) ", {}, "(1=1) "},
        {"", "", 1, 0, "(1=1 and timestamp > 1) ", {}, "(1=1 and timestamp > 1) "},
        {"", "", 0, -5, "(1=1 and timestamp < -5) ", {}, "(1=1 and timestamp < -5) "},
        {"hello",
         "",
         0,
         0,
         "(1=1" + body + ") ",
         {"%hello%"},
         "(1=1 and body_xml like '%hello%') "},
        {"50%", "", 0, 0, "(1=1" + body + ") ", {"%50%%"}, "(1=1 and body_xml like '%50%%') "},
        {"it's",
         "Ann Lee,Bo",
         10,
         20,
         "(1=1" + body + conv + conv + conv + " and timestamp > 10 and timestamp < 20) ",
         {"%it's%", "%Ann%", "%Lee%", "%Bo%"},
         "(1=1 and body_xml like '%it''s%' and conversations.displayname like '%Ann%' and "
         "conversations.displayname like '%Lee%' and conversations.displayname like '%Bo%' and "
         "timestamp > 10 and timestamp < 20) "},
        {"",
         "a,",
         0,
         0,
         "(1=1" + conv + conv + ") ",
         {"%a%", "%%"},
         "(1=1 and conversations.displayname like '%a%' and conversations.displayname like "
         "'%%') "},
        {"", "  ", 0, 0, "(1=1) ", {}, "(1=1) "},
        {"what?",
         "",
         0,
         0,
         "(1=1" + body + ") ",
         {"%what?%"},
         "(1=1 and body_xml like '%what?%') "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.people);
        TSqlCondition got = BuildSearchCondition(c.text, c.people, c.after, c.before);
        EXPECT_EQ(got.sql, c.sql);
        EXPECT_EQ(got.params, c.params);
        EXPECT_EQ(ReadableCondition(got), c.readable);
    }
}

TEST(ReadableCondition, OnlyPlaceholdersOutsideLiteralsAreFilled) {
    // Question marks inside single- or double-quoted literals stay as they are. Bare ones are
    // filled in order, each value quoted with its single quotes doubled, so w' becomes 'w'''.
    EXPECT_EQ(ReadableCondition({"name = '?' and x = ? and y = \"?\" and z = ?", {"v", "w'"}}),
              "name = '?' and x = 'v' and y = \"?\" and z = 'w'''");
    // A doubled quote inside a literal does not end it, so the placeholder after the literal is
    // still found.
    EXPECT_EQ(ReadableCondition({"a = 'it''s' and b = ?", {"1"}}), "a = 'it''s' and b = '1'");
    // More placeholders than values: the rest stay visible.
    EXPECT_EQ(ReadableCondition({"a = ? and b = ?", {"1"}}), "a = '1' and b = ?");
}

}  // namespace
