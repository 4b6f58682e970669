/*
 * Builds the LIKE pattern '%' + text + '%' and reads it once, as LIKE would, splitting it at '%'
 * and '_' into literals of folded characters. The literals give the longest run free of wildcards.
 * ForEachTerm cuts each literal into pieces that some term of a matching body must contain, end
 * with, equal or start with. matches hands the verdict to SQLite's LIKE with no escape character.
 */
#include "likePattern.h"

#include <sqlite3.h>

#include <cstring>

#include "searchText.h"

namespace search {

namespace {

constexpr uint32_t kMatchAll = '%';
constexpr uint32_t kMatchOne = '_';

}  // namespace

TLikePattern::TLikePattern(std::string_view text) : value_("%" + std::string(text) + "%") {
    textChars_ = LikeCharCount(text);

    struct TLiteral {
        std::string canonical;
        size_t chars = 0;
    };
    std::vector<TLiteral> literals(1);
    bool oneCharWildcard = false;
    // LIKE reads the pattern up to its first NUL; a NUL inside the text cuts the closing "%".
    const auto* p = reinterpret_cast<const unsigned char*>(value_.data());
    const auto* end = p + std::strlen(value_.c_str());
    while (p < end) {
        uint32_t c = ReadLikeChar(p, end);
        // Reflects only the last character read, so after the loop it says whether the pattern
        // ends with '%'; for the text "a\0b" LIKE reads "%a", which leaves it false.
        endsOpen_ = c == kMatchAll;
        if (c == kMatchAll || c == kMatchOne) {
            oneCharWildcard = oneCharWildcard || c == kMatchOne;
            // Wildcards in a row open at most one literal, so "a%%_b" gives the literals "a" and
            // "b" and no empty one between them.
            if (!literals.back().canonical.empty())
                literals.emplace_back();
            continue;
        }
        AppendCanonicalChar(literals.back().canonical, FoldLikeChar(c));
        ++literals.back().chars;
    }

    if (literals.back().canonical.empty())
        literals.pop_back();
    singleLiteral_ = endsOpen_ && !oneCharWildcard && literals.size() == 1;

    int classes = 0;  // bit 1: word bytes seen, bit 2: other bytes seen
    for (const TLiteral& literal : literals) {
        if (literal.chars > longestLiteralChars_) {
            longestLiteralChars_ = literal.chars;
            longestLiteral_ = literal.canonical;
        }
        std::vector<std::string_view> runs;
        ForEachTerm(literal.canonical, [&](std::string_view run) {
            runs.push_back(run);
            classes |= IsWordByte(static_cast<unsigned char>(run[0])) ? 1 : 2;
        });
        for (size_t i = 0; i < runs.size(); ++i) {
            // A literal cut into runs A, B and C gives A EndsWith, B Equals and C StartsWith.
            TTermMatch match = runs.size() == 1      ? TTermMatch::Contains
                               : i == 0              ? TTermMatch::EndsWith
                               : i + 1 < runs.size() ? TTermMatch::Equals
                                                     : TTermMatch::StartsWith;
            pieces_.push_back({std::string(runs[i]), match});
        }
    }
    // classes is 3 only when one run starts with a word byte and another does not; with no literal
    // at all it stays 0, which counts as one class.
    oneClass_ = classes != 3;
}

bool TLikePattern::matches(const char* text) const {
    return sqlite3_strlike(value_.c_str(), text, 0) == 0;
}

}  // namespace search
