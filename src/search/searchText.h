// Text as SQLite's LIKE reads it, in the canonical form the index keeps.
//
// LIKE walks both texts one character at a time: a byte below 0xC0 is a character by itself,
// a byte from 0xC0 up starts a character that takes every continuation byte (0x80-0xBF) after
// it; the decoded value of a malformed character becomes U+FFFD. Two characters are equal when
// their values are, or when both are ASCII and equal after folding the letters. The canonical
// form writes every character once more from its folded value in one UTF-8 style encoding.
// So LIKE gives the same verdict on a text and on its canonical form, and a text holds a
// literal under LIKE exactly when its canonical form holds the literal's canonical form as
// bytes. LIKE stops at the first NUL of either text; so does the canonical form.
//
// The index cuts a canonical text into terms: maximal runs of word bytes (ASCII letters and
// digits, and every byte of a character beyond ASCII) and maximal runs of the other bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace search {

// Reads the character at p (p < end, *p not NUL) and moves p past it.
uint32_t ReadLikeChar(const unsigned char*& p, const unsigned char* end);

// ASCII letters to lower case; every other value unchanged.
inline uint32_t FoldLikeChar(uint32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Appends the canonical bytes of an already folded value.
void AppendCanonicalChar(std::string& out, uint32_t c);

// The canonical form of text up to its first NUL, appended to out.
void AppendCanonicalText(std::string& out, std::string_view text);

// Characters of text up to its first NUL, as LIKE counts them.
size_t LikeCharCount(std::string_view text);

// True for the bytes of word terms in a canonical text.
inline bool IsWordByte(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

// Calls term(std::string_view) for each term of a canonical text, in order.
template <typename F>
void ForEachTerm(std::string_view canonical, F&& term) {
    size_t i = 0;
    while (i < canonical.size()) {
        const bool word = IsWordByte(static_cast<unsigned char>(canonical[i]));
        size_t j = i + 1;
        while (j < canonical.size() && IsWordByte(static_cast<unsigned char>(canonical[j])) == word)
            ++j;
        term(canonical.substr(i, j - i));
        i = j;
    }
}

}  // namespace search
