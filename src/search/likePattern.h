// The LIKE pattern of a body search, '%' + text + '%', and what the term index can learn from
// it. "%" and "_" in the text stay wildcards; there is no escape character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace search {

// How a term of a matching body relates to a piece of a literal.
enum class TTermMatch {
    Contains,    // the piece is a whole literal of one term class: some term contains it
    EndsWith,    // the first piece of a literal that crosses a class: some term ends with it
    Equals,      // a piece in the middle: some term is exactly it
    StartsWith,  // the last piece: some term starts with it
};

struct TTermPiece {
    std::string text;  // canonical
    TTermMatch match;
};

class TLikePattern {
  public:
    explicit TLikePattern(std::string_view text);

    // The value bound to "body_xml like ?".
    const std::string& value() const { return value_; }
    // Characters of the search text, and of its longest run free of wildcards.
    size_t textChars() const { return textChars_; }
    size_t longestLiteralChars() const { return longestLiteralChars_; }
    // The canonical form of that run.
    const std::string& longestLiteral() const { return longestLiteral_; }
    // For every piece, a matching body has a term that matches it.
    const std::vector<TTermPiece>& pieces() const { return pieces_; }
    // True when a term that matches the pattern by itself makes every text holding it match:
    // the pattern ends with "%" as LIKE reads it (a NUL in the text cuts it off).
    bool termMatchIsEnough() const { return endsOpen_; }
    // True when a single term can hold a whole match: no literal mixes the two term classes.
    bool fitsInOneTerm() const { return oneClass_; }
    // True for "%literal%": one literal, no "_", nothing cut off. A body matches exactly when
    // its terms in a row match the pieces in a row.
    bool isSingleLiteral() const { return singleLiteral_; }
    // LIKE's verdict on a text, read up to its first NUL; a canonical form gets the verdict of
    // its original.
    bool matches(const char* text) const;

  private:
    std::string value_;
    size_t textChars_ = 0;
    size_t longestLiteralChars_ = 0;
    std::string longestLiteral_;
    std::vector<TTermPiece> pieces_;
    bool endsOpen_ = false;
    bool oneClass_ = true;
    bool singleLiteral_ = false;
};

}  // namespace search
