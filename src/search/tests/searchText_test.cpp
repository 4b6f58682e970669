// The canonical form against SQLite's own LIKE (sqlite3_strlike), on texts made of ASCII in both
// cases, multi-byte characters and malformed UTF-8.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "likePattern.h"
#include "searchFixture.h"
#include "searchText.h"

using namespace search;
using searchtest::CanonicalOf;

namespace {

// These pieces build literals, patterns and bodies. They mix ASCII in both cases, well-formed
// multi-byte characters and malformed sequences, so random joins also create byte runs that cross
// piece boundaries.
const std::vector<std::string> kPieces = {
    "a",
    "A",
    "b",
    "B",
    "e",
    "E",
    "t",
    "T",
    " ",
    "x",
    "\xC3\xA9",          // é
    "\xC3\x89",          // É
    "\xC3\x9F",          // ß
    "\xD0\xB6",          // ж
    "\xD0\x96",          // Ж
    "\xF0\x9F\x98\x80",  // 😀
    "\x80",              // a continuation byte alone
    "\xA9",              // another, the tail of é
    "\xC3",              // a lead byte alone
    "\xE0\x83\xA9",      // é written too long
    "\xC0\x80",          // NUL written too long
    "\xFF",              // never in UTF-8
    "\xED\xA0\x80",      // a surrogate
    "\xEF\xBF\xBD",      // U+FFFD itself
    "\xC3\xA9\xA9",      // é with one continuation byte too many
    "\xF8\x88\x80\x80\x80",
    "\xFE\x83\xBF\xBF\xBF\xBF\xBF",  // more bits than 32
};
// These go only into bodies. A % or _ in a literal would act as a wildcard, and an embedded NUL
// ends the text that sqlite3_strlike reads, which the canonical side then has to agree with.
const std::vector<std::string> kBodyOnly = {"%", "_", std::string(1, '\0')};

// Joins between 1 and most pieces, each drawn uniformly with replacement, so the result is never
// empty; a fixed seed makes the run repeatable.
std::string randomText(std::mt19937& rng, const std::vector<std::string>& pieces, int most) {
    std::string s;
    int n = std::uniform_int_distribution<int>(1, most)(rng);
    for (int i = 0; i < n; ++i)
        s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    return s;
}

// Prints each byte as two lowercase hex digits and a space, so failure messages show malformed
// bytes exactly; for example 'A' then 0xC3 prints "41 c3 ".
std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// sqlite3_strlike returns 0 on a match. The last argument 0 means no escape character, and passing
// c_str means either text is read only up to its first NUL.
bool like(const std::string& pattern, const std::string& body) {
    return sqlite3_strlike(pattern.c_str(), body.c_str(), 0) == 0;
}

}  // namespace

// For literals without wildcards, checks over 40000 seeded draws that a substring search on
// canonical forms decides exactly as LIKE '%literal%' does on the raw body. The closing count
// makes sure enough draws matched for the check to carry weight.
TEST(SearchText, BodyHoldsLiteralUnderLikeExactlyWhenCanonicalFormsContain) {
    std::mt19937 rng(7);
    std::vector<std::string> bodyPieces = kPieces;
    bodyPieces.insert(bodyPieces.end(), kBodyOnly.begin(), kBodyOnly.end());
    int matches = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string literal = randomText(rng, kPieces, 3);
        std::string body = randomText(rng, bodyPieces, 14);
        bool byLike = like("%" + literal + "%", body);
        bool byCanonical = CanonicalOf(body).find(CanonicalOf(literal)) != std::string::npos;
        ASSERT_EQ(byLike, byCanonical) << "literal " << hex(literal) << " body " << hex(body);
        matches += byLike;
    }
    EXPECT_GT(matches, 2000);
}

// Checks that swapping a body for its canonical form never changes a LIKE verdict, now with
// wildcards in the pattern. % and _ are each added twice so they are drawn more often than the
// other pieces.
TEST(SearchText, LikeGivesACanonicalFormTheVerdictOfItsOriginal) {
    std::mt19937 rng(11);
    std::vector<std::string> patternPieces = kPieces;
    patternPieces.insert(patternPieces.end(), {"%", "_", "%", "_"});
    std::vector<std::string> bodyPieces = kPieces;
    bodyPieces.insert(bodyPieces.end(), kBodyOnly.begin(), kBodyOnly.end());
    int matches = 0;
    for (int i = 0; i < 60000; ++i) {
        const std::string pattern = "%" + randomText(rng, patternPieces, 5) + "%";
        const std::string body = randomText(rng, bodyPieces, 12);
        const bool original = like(pattern, body);
        ASSERT_EQ(original, like(pattern, CanonicalOf(body)))
            << "pattern " << hex(pattern) << " body " << hex(body);
        matches += original;
    }
    EXPECT_GT(matches, 3000);
}

// Ties TLikePattern to LIKE and to the terms of canonical bodies. Whenever the pattern matches a
// body, each piece must be satisfied by some term of that body. Whenever it matches a single term,
// it must report fitsInOneTerm. If it also reports termMatchIsEnough, the whole body must match as
// well.
TEST(SearchText, EveryMatchingBodyHasATermForEveryPiece) {
    std::mt19937 rng(13);
    std::vector<std::string> patternPieces = kPieces;
    patternPieces.insert(patternPieces.end(), {"%", "_", " ", ".", "&", "ab", "tea", "TEA"});
    std::vector<std::string> bodyPieces = kPieces;
    bodyPieces.insert(bodyPieces.end(), {"%", "_", " ", ".", "&", " . ", "tea", "tEa", "bat", "eat",
                                         std::string(1, 0)});
    // Spells out each TTermMatch directly on the term text, independently of the vocabulary's
    // scan. The final false is reached only for a value outside the four enumerators.
    auto satisfies = [](std::string_view term, const TTermPiece& piece) {
        switch (piece.match) {
            case TTermMatch::Contains:
                return term.find(piece.text) != std::string_view::npos;
            case TTermMatch::EndsWith:
                return term.ends_with(piece.text);
            case TTermMatch::Equals:
                return term == piece.text;
            case TTermMatch::StartsWith:
                return term.starts_with(piece.text);
        }
        return false;
    };
    int checked = 0;
    int certain = 0;
    for (int i = 0; i < 60000; ++i) {
        const TLikePattern pattern(randomText(rng, patternPieces, 5));
        const std::string body = randomText(rng, bodyPieces, 12);
        std::vector<std::string> terms;
        ForEachTerm(CanonicalOf(body), [&](std::string_view t) { terms.emplace_back(t); });
        const bool matches = pattern.matches(body.c_str());
        ASSERT_EQ(matches, like(pattern.value(), body));
        if (matches) {
            for (const TTermPiece& piece : pattern.pieces()) {
                bool held = std::any_of(terms.begin(), terms.end(),
                                        [&](const std::string& t) { return satisfies(t, piece); });
                ASSERT_TRUE(held) << "pattern " << hex(pattern.value()) << " body " << hex(body)
                                  << " piece " << hex(piece.text);
            }
            // Counts only matches whose pattern has pieces; a pattern made of wildcards alone
            // places no demand on any term.
            checked += !pattern.pieces().empty();
        }
        for (const std::string& t : terms) {
            if (!pattern.matches(t.c_str()))
                continue;
            ASSERT_TRUE(pattern.fitsInOneTerm()) << hex(pattern.value()) << " term " << hex(t);
            if (pattern.termMatchIsEnough()) {
                ASSERT_TRUE(matches) << hex(pattern.value()) << " term " << hex(t);
                ++certain;
            }
        }
    }
    EXPECT_GT(checked, 2000);
    EXPECT_GT(certain, 2000);
}

// Each count is what LikeCharCount must give when it steps through the text as LIKE does:
// malformed bytes still advance the count, and counting stops at a NUL.
TEST(SearchText, CharactersAreCountedAsLikeReadsThem) {
    struct Case {
        std::string text;
        size_t chars;
    };
    const Case cases[] = {
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3},                 // été
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2},  // two emoji
        {"\xE0\x83\xA9x", 2},                     // an overlong é and x
        {"\x80\x80", 2},                          // continuation bytes alone count one each
        {"\xC3\xA9\xA9", 1},                      // the extra continuation joins the character
        {std::string("ab\0cd", 5), 2},            // LIKE stops at NUL
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LikeCharCount(c.text), c.chars) << hex(c.text);
}

// Each case gives the pieces expected from the text between the added % signs. As the cases show,
// a literal run that spans several terms is split: its first part must end a term, its last part
// must start one, and the parts between must be whole terms. A run within one term is matched by
// Contains.
TEST(LikePattern, PiecesFollowTheWildcardsAndTheTermClasses) {
    using M = TTermMatch;
    struct Case {
        std::string text;
        std::vector<TTermPiece> pieces;
        size_t longest;  // characters of the longest literal
        bool oneTerm;
        bool termIsEnough;
    };
    const Case cases[] = {
        {"the", {{"the", M::Contains}}, 3, true, true},
        {"THE", {{"the", M::Contains}}, 3, true, true},  // LIKE folds ASCII letters
        {"the meeting",
         {{"the", M::EndsWith}, {" ", M::Equals}, {"meeting", M::StartsWith}},
         11,
         false,
         true},
        {"don&apos;t",
         {{"don", M::EndsWith},
          {"&", M::Equals},
          {"apos", M::Equals},
          {";", M::Equals},
          {"t", M::StartsWith}},
         10,
         false,
         true},
        {"meet_ng", {{"meet", M::Contains}, {"ng", M::Contains}}, 4, true, true},
        {"to%morrow", {{"to", M::Contains}, {"morrow", M::Contains}}, 6, true, true},
        {"50% off",
         {{"50", M::Contains}, {" ", M::EndsWith}, {"off", M::StartsWith}},
         4,
         false,
         true},
        {"...", {{"...", M::Contains}}, 3, true, true},
        {"\xC3\x89t\xC3\xA9", {{"\xC3\x89t\xC3\xA9", M::Contains}}, 3, true, true},  // Été
        {"%%a_b%", {{"a", M::Contains}, {"b", M::Contains}}, 1, true, true},
        {std::string("abc\0def", 7), {{"abc", M::Contains}}, 3, true, false},  // NUL cuts "%"
    };
    for (const Case& c : cases) {
        TLikePattern p(c.text);
        ASSERT_EQ(p.pieces().size(), c.pieces.size()) << hex(c.text);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(p.pieces()[i].text, c.pieces[i].text) << hex(c.text);
            EXPECT_EQ(p.pieces()[i].match, c.pieces[i].match) << hex(c.text);
        }
        EXPECT_EQ(p.longestLiteralChars(), c.longest) << hex(c.text);
        EXPECT_EQ(p.fitsInOneTerm(), c.oneTerm) << hex(c.text);
        EXPECT_EQ(p.termMatchIsEnough(), c.termIsEnough) << hex(c.text);
        EXPECT_EQ(p.value(), "%" + c.text + "%");
    }
}
