// The query language: folding and words, the reading of queries and their refusals, and what
// each form matches on single messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "queryLanguage.h"
#include "queryText.h"

using namespace search;

namespace {

using Words = std::vector<std::string>;

TEST(QueryText, FoldsCaseAndAccentsInEveryScript) {
    struct Case {
        const char* text;
        const char* folded;
    };
    const Case cases[] = {
        {"Über", "uber"},
        {"STRASSE Straße", "strasse strasse"},
        {"Ångström café NAÏVE", "angstrom cafe naive"},
        {"ΣΊΣΥΦΟΣ", "σισυφοσ"},    // final sigma folds like the others, the tonos goes
        {"Ёлка ЙОД", "елка иод"},  // the breve and the diaeresis are marks in Cyrillic too
        {"ﬁne", "fine"},           // a ligature folds to its letters
        {"İstanbul", "istanbul"},  // the dot above of a capital I is a mark once folded
        {"한국어", "한국어"},      // Hangul syllables come back whole
        {"東京", "東京"},
        {"😀 ❤️", "😀 ❤"},  // the emoji's variation selector is a nonspacing mark
    };
    for (const Case& c : cases)
        EXPECT_EQ(FoldText(c.text), c.folded) << c.text;
}

TEST(QueryText, WordsAtUnicodeBoundaries) {
    struct Case {
        const char* text;
        Words words;
    };
    const Case cases[] = {
        {"Hi, it's me!", {"hi", "it's", "me"}},
        {"coffee w1 at 3.14", {"coffee", "w1", "at", "3.14"}},
        {"e-mail (draft)", {"e", "mail", "draft"}},
        {"party 🎉🎉 tonight", {"party", "🎉", "🎉", "tonight"}},
        // Scripts without blanks: one word per character, whatever the dictionary says.
        {"東京タワーへ行く", {"東", "京", "タ", "ワ", "ー", "へ", "行", "く"}},
        {"ok東京", {"ok", "東", "京"}},
        {"สวัสดี", {"ส", "ว", "ส", "ด"}},  // Thai vowels above and below are marks
        {"Привет, мир", {"привет", "мир"}},
        {"  ,;  ", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FoldedWords(c.text), c.words) << c.text;
}

// The quick reading of plain ASCII bodies against the general one (entities decoded, markup left
// out, ICU's folding and word boundaries), on random texts dense in the characters whose word
// boundaries differ: middle characters between letters and digits, joiners, symbols, blanks.
TEST(QueryText, BodyWordsAreTheVisibleTextsFoldedWords) {
    const std::string alphabet = "aZk09_.,;:'\" $+-=>^`|~!?()#@/*\t\n\r\v\f\x01";
    const char* const rest[] = {"&amp;", "&lt;", "<b>", "</b>", "<quote>", "é", "東京", "&#233;"};
    std::mt19937 rng(42);
    for (int round = 0; round < 20000; ++round) {
        std::string body;
        const int length = static_cast<int>(rng() % 14);
        for (int i = 0; i < length; ++i) {
            if (round % 4 == 0 && rng() % 10 == 0)
                body += rest[rng() % std::size(rest)];
            else
                body += alphabet[rng() % alphabet.size()];
        }
        ASSERT_EQ(BodyWords(body), FoldedWords(VisibleText(body))) << "body: " << body;
    }
}

TEST(QueryText, VisibleTextDecodesEntitiesAndLeavesMarkupOut) {
    struct Case {
        const char* body;
        const char* visible;
    };
    const Case cases[] = {
        {"don&apos;t &quot;stop&quot; Q&amp;A &lt;3", "don't \"stop\" Q&A <3"},
        {"&#233;t&#xE9; &#128512;", "été 😀"},
        {"a &bogus; b &amp c &#xZZ; d", "a &bogus; b &amp c &#xZZ; d"},
        {"<b>bold</b>ly <a href=\"http://x.example/coffee\">link</a>", "boldly link"},
        {"<ss type=\"smile\">:)</ss> ok", ":) ok"},
        {"<quote author=\"bo\">old text</quote>reply", " old text reply"},
        {"1 < 2 and no close", "1 < 2 and no close"},
        {"&#0; &#xD800;", "\xEF\xBF\xBD \xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VisibleText(c.body), c.visible) << c.body;
}

TEST(QueryText, PhrasesAreWordsInARowWithTheLastAPrefix) {
    const Words text = {"meet", "me", "at", "the", "coffee", "shop"};
    EXPECT_TRUE(HoldsPhrase(text, {"coffee", "sh"}));
    EXPECT_TRUE(HoldsPhrase(text, {"at", "the", "coffee"}));
    EXPECT_TRUE(HoldsPhrase(text, {"sho"}));
    EXPECT_FALSE(HoldsPhrase(text, {"coff", "shop"}));  // only the last word is a prefix
    EXPECT_FALSE(HoldsPhrase(text, {"the", "shop"}));   // not in a row
    EXPECT_FALSE(HoldsPhrase(text, {"shop", "coffee"}));
    EXPECT_FALSE(HoldsPhrase(text, {"eet"}));  // a word's start, not its middle
    EXPECT_FALSE(HoldsPhrase(text, {}));
    EXPECT_FALSE(HoldsPhrase({}, {"a"}));
}

TEST(QueryLanguage, RefusesWhatItCannotReadSayingWhatAndWhere) {
    struct Case {
        const char* query;
        const char* reason;
    };
    const Case cases[] = {
        {"coffee and \"tea", "Query: unclosed quotation mark at 12"},
        {"\"", "Query: unclosed quotation mark at 1"},
        {"a \"b\" \"c", "Query: unclosed quotation mark at 7"},
        {"ünï \"x", "Query: unclosed quotation mark at 5"},  // counted in characters
        {"from:", "Query: from: without a name at 1"},
        {"tea from: bo", "Query: from: without a name at 5"},
        {"in:\"  \"", "Query: in: without a name at 1"},
        {"from:\"bo", "Query: unclosed quotation mark at 6"},
        {"after:", "Query: after: without a date (YYYY-MM-DD) at 1"},
        {"x after:yesterday", "Query: after: \"yesterday\" is not a date (YYYY-MM-DD) at 3"},
        {"before:2024-02-30", "Query: before: \"2024-02-30\" is not a date (YYYY-MM-DD) at 1"},
        {"before:2023-02-29", "Query: before: \"2023-02-29\" is not a date (YYYY-MM-DD) at 1"},
        {"after:2024-1-31", "Query: after: \"2024-1-31\" is not a date (YYYY-MM-DD) at 1"},
        {"after:2024-13-01", "Query: after: \"2024-13-01\" is not a date (YYYY-MM-DD) at 1"},
        {"!!! ,", "Query: nothing to search for at 1"},
        {"\"\"", "Query: nothing to search for at 1"},
    };
    const std::string longest(kMaxQueryCharacters, 'x');
    EXPECT_EQ(QueryProblem(longest), std::nullopt);
    EXPECT_EQ(QueryProblem(longest + "y").value_or("(read)"),
              "Query: longer than 2000 characters at 2001");
    for (const Case& c : cases) {
        EXPECT_EQ(QueryProblem(c.query).value_or("(read)"), c.reason) << c.query;
        EXPECT_THROW(ParseQuery(c.query), TQueryError) << c.query;
    }
    for (const char* fine : {"before:2024-02-29", "After:2024-01-31 tea", "a OR", "OR", "x - y"})
        EXPECT_EQ(QueryProblem(fine), std::nullopt) << fine;
    EXPECT_TRUE(QueryIsBlank(" \t\u3000"));
    EXPECT_FALSE(QueryIsBlank(" x "));
}

TEST(QueryLanguage, OrBindsTighterThanTheBlank) {
    const TQuery q = ParseQuery("a b OR c -d OR \"e f\"");
    ASSERT_EQ(q.allOf.size(), 3u);
    EXPECT_EQ(q.allOf[0].anyOf.size(), 1u);
    ASSERT_EQ(q.allOf[1].anyOf.size(), 2u);
    EXPECT_EQ(q.allOf[1].anyOf[1].words, Words{"c"});
    ASSERT_EQ(q.allOf[2].anyOf.size(), 2u);
    EXPECT_TRUE(q.allOf[2].anyOf[0].negated);
    EXPECT_EQ(q.allOf[2].anyOf[1].words, (Words{"e", "f"}));
    // An OR without an item on both sides is the word.
    for (const char* words : {"OR tea OR", "tea OR OR coffee", "OR"}) {
        const TQuery edge = ParseQuery(words);
        for (const TQueryGroup& g : edge.allOf)
            EXPECT_EQ(g.anyOf.size(), 1u) << words;
        EXPECT_EQ(edge.allOf.back().anyOf[0].words,
                  Words{std::string(words).ends_with("coffee") ? "coffee" : "or"})
            << words;
    }
    EXPECT_EQ(ParseQuery("OR tea OR").allOf.size(), 3u);
    EXPECT_EQ(ParseQuery("tea OR OR coffee").allOf.size(), 4u);
}

// The day of after: and before: is the local one.
TEST(QueryLanguage, DatesAreLocalDays) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    const TQuery q = ParseQuery("after:2024-03-10 before:2024-07-01");
    EXPECT_EQ(q.allOf[0].anyOf[0].time, 1710046800);  // 2024-03-10 05:00 UTC
    EXPECT_EQ(q.allOf[1].anyOf[0].time, 1719806400);  // 2024-07-01 04:00 UTC (summer time)
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

struct Message {
    std::string body, author, authorName, convoName, chatname;
    int64_t timestamp = 1700000000;
};

bool matches(const std::string& query, const Message& m) {
    TQueryMatcher matcher(ParseQuery(query));
    return matcher.matches({m.timestamp, m.body, m.author, m.authorName, m.convoName, m.chatname});
}

TEST(QueryLanguage, EachFormOnMessages) {
    const Message coffee{"Let&apos;s meet for <b>Kaffee</b> at the Café on Friday, OK?", "bo.k",
                         "Bo Kowalski", "Project Ürsula team", "#bo.k/$alice;77aa"};
    const Message strasse{"Die Straße ist gesperrt 🚧 — unmeeting", "ann", "Ann Lee", "",
                          "#ann/$alice;01"};
    const Message tokyo{"明日は東京タワーで会いましょう", "kenji", "Kenji 佐藤", "東京 trip",
                        "19:abc@thread.skype"};
    // Plain ASCII: its own visible text (the cheap test runs before any cutting into words).
    const Message plain{"Meeting at NOON, coffee-time 3.14", "ann", "Ann Lee", "", "#ann"};
    const Message entities{"Don&apos;t STOP &lt;3 Q&amp;A &#233;t&#233; x&nbsp;y a&bogus;", "ann",
                           "Ann Lee", "", "#ann"};
    struct Case {
        const char* query;
        const Message& m;
        bool match;
    };
    const Case cases[] = {
        {"noon meet", plain, true},
        {"\"coffee time\"", plain, true},
        {"coffee-ti", plain, true},
        {"eeting", plain, false},
        {"ing", plain, false},
        {"3.1", plain, true},
        {"3.2", plain, false},
        {"noon 東", plain, false},
        {"-coffee noon", plain, false},
        {"tea OR noon", plain, true},
        {"don't stop", entities, true},
        {"\"q&a\"", entities, true},
        {"apos", entities, false},
        {"amp", entities, false},
        {"lt", entities, false},
        {"ete", entities, true},  // a numeric entity beyond ASCII
        {"nbspx", entities, false},
        {"a&bogus", entities, true},  // an unknown entity is text
        {"bogus", entities, true},
        {"friday meet", coffee, true},       // any order
        {"meet", coffee, true},              // a whole word
        {"meet", strasse, false},            // "unmeeting": not at a word's start
        {"unmeet", strasse, true},           // the start of "unmeeting"
        {"cafe", coffee, true},              // accents
        {"CAFÉ", coffee, true},              // case and accents in the query too
        {"strasse", strasse, true},          // ß folds to ss
        {"STRAẞE", strasse, true},           // the capital sharp s as well
        {"kaffee", coffee, true},            // inside markup, the visible text
        {"href", coffee, false},             // the markup itself is not searched
        {"apos", coffee, false},             // nor the entities' names
        {"let's", coffee, true},             // but what they stand for is
        {"\"meet for kaf\"", coffee, true},  // a phrase, the last word a prefix
        {"\"meet kaffee\"", coffee, false},  // not in a row
        {"\"for meet\"", coffee, false},     // nor in that order
        {"-friday", coffee, false},
        {"-\"at the café\"", coffee, false},
        {"-\"at café\"", coffee, true},
        {"tea OR kaffee", coffee, true},
        {"tea OR coffee", coffee, false},
        {"friday tea OR coffee", coffee, false},  // friday and (tea or coffee)
        {"from:bo.k", coffee, true},              // the handle
        {"from:BO.K", coffee, true},
        {"from:bo", coffee, true},  // a word of the name starts with it
        {"from:kow", coffee, true},
        {"from:owal", coffee, false},
        {"from:\"bo kow\"", coffee, true},
        {"from:ann", coffee, false},
        {"from:佐", tokyo, true},
        {"in:ursula", coffee, true},  // a word of the conversation's name
        {"in:team", coffee, true},
        {"in:eam", coffee, false},
        {"in:77aa", coffee, true},  // anywhere in the chat name
        {"in:abc@thread", tokyo, true},
        {"in:京", tokyo, true},
        {"東京", tokyo, true},  // inside a longer run of characters
        {"タワー", tokyo, true},
        {"京タ", tokyo, true},
        {"京都", tokyo, false},
        {"🚧", strasse, true},
        {"🚧", coffee, false},
        {"after:2023-11-14", coffee, true},  // 1700000000 is 2023-11-14 22:13 UTC
        {"before:2023-11-14", coffee, false},
        {"-from:ann strasse", strasse, false},
        {"ok", coffee, true},
    };
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    for (const Case& c : cases)
        EXPECT_EQ(matches(c.query, c.m), c.match) << c.query << " on " << c.m.body;
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(QueryLanguage, AMessageWithoutATimeIsOutsideEveryDay) {
    TQueryMatcher after(ParseQuery("after:2000-01-01"));
    TQueryMatcher notAfter(ParseQuery("-after:2000-01-01"));
    const TQueryMessage m{std::nullopt, "x", "", "", "", ""};
    EXPECT_FALSE(after.matches(m));
    EXPECT_TRUE(notAfter.matches(m));
}

}  // namespace
