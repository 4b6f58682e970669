#include "searchText.h"

#include <cstring>

namespace search {

namespace {

// The value bits a lead byte carries: 0xC0-0xDF five, 0xE0-0xEF four, 0xF0-0xF7 three,
// 0xF8-0xFB two, 0xFC-0xFD one, 0xFE-0xFF none.
uint32_t leadBits(uint32_t lead) {
    if (lead < 0xE0)
        return lead & 0x1F;
    if (lead < 0xF0)
        return lead & 0x0F;
    if (lead < 0xF8)
        return lead & 0x07;
    if (lead < 0xFC)
        return lead & 0x03;
    if (lead < 0xFE)
        return lead & 0x01;
    return 0;
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The end of text at its first NUL.
const unsigned char* likeEnd(std::string_view text) {
    const void* nul = std::memchr(text.data(), 0, text.size());
    return nul ? static_cast<const unsigned char*>(nul) : bytes(text) + text.size();
}

}  // namespace

uint32_t ReadLikeChar(const unsigned char*& p, const unsigned char* end) {
    uint32_t c = *p++;
    if (c < 0xC0)
        return c;
    c = leadBits(c);
    while (p < end && (*p & 0xC0) == 0x80)
        c = (c << 6) + (0x3F & *p++);  // wraps past 32 bits, as SQLite's reader does
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
        c = 0xFFFD;
    return c;
}

void AppendCanonicalChar(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    // UTF-8, stretched to seven bytes so that every 32-bit value has exactly one form: lead
    // bytes and continuation bytes never meet, so a match of one form inside another starts
    // and ends on character boundaries.
    int continuations = c < 0x800        ? 1
                        : c < 0x10000    ? 2
                        : c < 0x200000   ? 3
                        : c < 0x4000000  ? 4
                        : c < 0x80000000 ? 5
                                         : 6;
    static constexpr unsigned char kLeadMarks[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    uint64_t v = c;
    out += static_cast<char>(kLeadMarks[continuations] | (v >> (6 * continuations)));
    for (int i = continuations - 1; i >= 0; --i)
        out += static_cast<char>(0x80 | ((v >> (6 * i)) & 0x3F));
}

void AppendCanonicalText(std::string& out, std::string_view text) {
    const unsigned char* p = bytes(text);
    const unsigned char* end = likeEnd(text);
    out.reserve(out.size() + static_cast<size_t>(end - p));
    while (p < end) {
        if (*p < 0x80) {
            out += static_cast<char>(FoldLikeChar(*p++));
            continue;
        }
        AppendCanonicalChar(out, FoldLikeChar(ReadLikeChar(p, end)));
    }
}

size_t LikeCharCount(std::string_view text) {
    const unsigned char* p = bytes(text);
    const unsigned char* end = likeEnd(text);
    size_t n = 0;
    while (p < end) {
        ReadLikeChar(p, end);
        ++n;
    }
    return n;
}

}  // namespace search
