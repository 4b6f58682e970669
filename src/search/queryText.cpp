/*
 * Turns a stored message body into the words the search compares. VisibleText drops markup and
 * decodes entities, foldUtf16 case-folds the text and strips nonspacing marks through ICU, and
 * FoldedWords cuts the folded text at ICU word boundaries, splitting runs of blank-less scripts
 * into single characters. BodyWords takes a fast ASCII route through asciiWords when the body has
 * no byte at or above 0x80 and no '<' or '&'; otherwise it chains VisibleText and FoldedWords.
 * Both routes hand back views into a caller-owned buffer. HoldsPhrase matches a phrase against
 * such a word list, and each thread creates its word break iterator once and reuses it.
 */
#include "queryText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace search {

namespace {

// Encodes one code point as at most four UTF-8 bytes. U8_APPEND sets error for a value it cannot
// encode, and then a fixed three-byte sequence is written instead, so the output stays whole
// UTF-8.
void appendUtf8(std::string& out, UChar32 c) {
    char buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(buf, static_cast<size_t>(n));
}

// The named entities the client writes, and the blank without a break.
bool namedEntity(std::string_view name, UChar32& c) {
    // Names match exactly and case-sensitively, so "&AMP;" is unknown and VisibleText leaves it as
    // written.
    static const std::array<std::pair<std::string_view, UChar32>, 6> kNames = {
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}}};
    for (const auto& [n, v] : kNames)
        if (n == name) {
            c = v;
            return true;
        }
    return false;
}

// digits is what follows "&#"; a leading x or X switches to hexadecimal, so "x41" gives 0x41 and
// "65" gives 65. Any other character fails the entity, and it then stays as text.
bool numericEntity(std::string_view digits, UChar32& c) {
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    // Eight digits at most keeps v within uint32_t in both bases: 99999999 in decimal, 0xFFFFFFFF
    // in hex. "&#x;" leaves no digits and fails.
    if (digits.empty() || digits.size() > 8)
        return false;
    uint32_t v = 0;
    for (char d : digits) {
        int x;
        if (d >= '0' && d <= '9')
            x = d - '0';
        else if (base == 16 && d >= 'a' && d <= 'f')
            x = d - 'a' + 10;
        else if (base == 16 && d >= 'A' && d <= 'F')
            x = d - 'A' + 10;
        else
            return false;
        // For "65": 0*10+6 = 6, then 6*10+5 = 65.
        v = v * base + x;
    }
    // Zero, values past the last code point and surrogates still count as known, so the entity is
    // consumed but becomes U+FFFD.
    c = (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : static_cast<UChar32>(v);
    return true;
}

// Takes the tag name up to the first blank or '/', lower-cased, and looks it up among nine inline
// names. "/B" gives "b", which is inline; "br/" gives "br", which is not, so VisibleText writes a
// blank for it. An empty tag "<>" yields an empty name and also counts as a blank.
bool inlineTag(std::string_view tag) {
    // tag is what lies between "<" and ">": "/b", "a href=...", "ss type=...".
    if (!tag.empty() && tag[0] == '/')
        tag.remove_prefix(1);
    size_t end = 0;
    while (end < tag.size() && tag[end] != ' ' && tag[end] != '\t' && tag[end] != '\n' &&
           tag[end] != '\r' && tag[end] != '/')
        ++end;
    std::string name(tag.substr(0, end));
    for (char& ch : name)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    static const std::array<std::string_view, 9> kInline = {"a",  "b",  "i",    "s",   "u",
                                                            "ss", "at", "font", "span"};
    for (std::string_view n : kInline)
        if (n == name)
            return true;
    return false;
}

// U8_NEXT yields a negative value for an ill-formed sequence, which becomes U+FFFD. Code points
// above 0xFFFF become a surrogate pair. The reserve is enough because no code point takes more
// UTF-16 units than UTF-8 bytes.
std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            c = 0xFFFD;
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

// Case folding, canonical decomposition, nonspacing marks dropped, canonical composition.
icu::UnicodeString foldUtf16(std::string_view text) {
    // ASCII has nothing to decompose, so it is lower-cased straight into the UnicodeString's own
    // buffer, and releaseBuffer sets the length. Any other text is folded, decomposed, stripped of
    // U_NON_SPACING_MARK characters and composed again: "Über" becomes "über", then "u" + U+0308 +
    // "ber", then "uber".
    bool ascii = true;
    for (char ch : text)
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        // Nothing to decompose: the folding of ASCII is its lower case.
        icu::UnicodeString out;
        char16_t* buf = out.getBuffer(static_cast<int32_t>(text.size()));
        for (size_t i = 0; i < text.size(); ++i) {
            char ch = text[i];
            buf[i] = static_cast<char16_t>((ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch);
        }
        out.releaseBuffer(static_cast<int32_t>(text.size()));
        return out;
    }
    const std::u16string utf16 = toUtf16(text);
    icu::UnicodeString folded(utf16.data(), static_cast<int32_t>(utf16.size()));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    // One status serves every ICU call. An ICU function does nothing once status holds a failure,
    // so a failure in the first normalize shows up at the check after the second.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU normalizer unavailable");
    icu::UnicodeString decomposed = nfd->normalize(folded, status);
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) != U_NON_SPACING_MARK)
            bare.append(c);
    }
    icu::UnicodeString composed = nfc->normalize(bare, status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU normalization failed");
    return composed;
}

// Characters of the scripts written without blanks between words.
bool characterIsWord(UChar32 c) {
    // True for ideographs, one listed code point, and the scripts in the switch. FoldedWords makes
    // each such character a word on its own.
    if (u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC) || c == 0x30FC)
        return true;
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(c, &status)) {
        case USCRIPT_HAN:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_KATAKANA_OR_HIRAGANA:
        case USCRIPT_BOPOMOFO:
        case USCRIPT_THAI:
        case USCRIPT_LAO:
        case USCRIPT_KHMER:
        case USCRIPT_MYANMAR:
            return true;
        default:
            return false;
    }
}

// A character counts toward a word unless it is white space, punctuation, a control or a format
// character (Cf). A comma fails the test; an emoji or a letter passes it.
bool makesWord(UChar32 c) {
    if (u_isUWhiteSpace(c) || u_ispunct(c) || u_iscntrl(c))
        return false;
    return u_charType(c) != U_FORMAT_CHAR;
}

// Copies the UTF-16 range [start, end) of s out as UTF-8.
std::string utf8Of(const icu::UnicodeString& s, int32_t start, int32_t end) {
    std::string out;
    icu::UnicodeString(s, start, end - start).toUTF8String(out);
    return out;
}

// Kept per thread because setText changes the iterator's state, so threads cannot share one. It is
// created for the root locale on first use. If ICU cannot create it, the call throws and the
// pointer stays empty, so the next call tries again.
icu::BreakIterator& wordBreaker() {
    thread_local std::unique_ptr<icu::BreakIterator> breaker;
    if (!breaker) {
        UErrorCode status = U_ZERO_ERROR;
        breaker.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !breaker)
            throw std::runtime_error("ICU word break iterator unavailable");
    }
    return *breaker;
}


// The word break classes of ASCII characters, and whether a piece holding the character is a
// word (it is not a blank, a control or punctuation).
enum TAsciiClass : uint8_t { kOther, kLetter, kDigit, kJoiner, kMidBoth, kMidNum };

// Classes used only by asciiWords. kMidBoth joins two letters or two digits; kMidNum joins only
// two digits.
TAsciiClass asciiClass(char c) {
    // ICU counts "@" among the letters, so that an address holds together.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@')
        return kLetter;
    if (c >= '0' && c <= '9')
        return kDigit;
    switch (c) {
        case '_':
            return kJoiner;
        case '.':
        case '\'':
            return kMidBoth;
        case ',':
        case ';':
            return kMidNum;
        default:
            return kOther;
    }
}

// Mirrors makesWord for ASCII. The listed symbols are not punctuation under Unicode, so they make
// words; '@', '_', blanks and other punctuation do not.
bool asciiMakesWord(char c) {
    switch (c) {
        case '$': case '+': case '<': case '=': case '>': case '^': case '`': case '|': case '~':
            return true;
        default:
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
}

// The words of a text of ASCII characters, lower case, by the word boundary rules as they
// apply to ASCII: letters (and "@"), digits and "_" hold together; "." and "'" join two letters or two
// digits, "," and ";" two digits (":" joins nothing in the root locale); every other
// character stands alone, and blanks and controls make no word.
void asciiWords(std::string_view text, std::string& buffer, std::vector<std::string_view>& out) {
    // The text is copied into buffer and lower-cased there, so the views in out point into buffer.
    // Reassigning buffer, or letting it die, leaves them dangling. out is appended to, not
    // cleared.
    buffer.assign(text);
    for (char& c : buffer)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::string_view s(buffer);
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const TAsciiClass cls = asciiClass(s[i]);
        // A character that cannot start a run is a piece of one character: "$" is kept as a word,
        // while "-" and " " are dropped.
        if (cls != kLetter && cls != kDigit && cls != kJoiner) {
            if (asciiMakesWord(s[i]))
                out.push_back(s.substr(i, 1));
            ++i;
            continue;
        }
        const size_t start = i;
        ++i;
        while (i < n) {
            const TAsciiClass c = asciiClass(s[i]);
            if (c == kLetter || c == kDigit || c == kJoiner) {
                ++i;
                continue;
            }
            // A middle character joins when the characters on both sides are letters (".",
            // "'") or digits (".", "'", ",", ";").
            if (i + 1 < n && (c == kMidBoth || c == kMidNum)) {
                // s[i - 1] always lies inside the current piece, since the run began at start < i.
                const TAsciiClass before = asciiClass(s[i - 1]), after = asciiClass(s[i + 1]);
                const bool letters = c == kMidBoth && before == kLetter && after == kLetter;
                const bool digits = before == kDigit && after == kDigit;
                if (letters || digits) {
                    i += 2;
                    continue;
                }
            }
            break;
        }
        const std::string_view piece = s.substr(start, i - start);
        // A run with no character that makes a word is dropped: "__" or "@" alone gives nothing,
        // while "a@b" is kept whole.
        if (std::any_of(piece.begin(), piece.end(), asciiMakesWord))
            out.push_back(piece);
    }
}

}  // namespace

// Scans byte by byte, so multi-byte UTF-8 passes through unchanged. A '<' starts a tag that runs
// to the next '>'. A '&' starts an entity only when a ';' follows within ten bytes, which allows
// names of up to nine bytes, such as "#x1F600".
std::string VisibleText(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    while (i < body.size()) {
        const char ch = body[i];
        if (ch == '<') {
            const size_t close = body.find('>', i + 1);
            if (close == std::string_view::npos) {
                // A '<' with no '>' after it is kept, together with everything after it, as text.
                out.append(body.substr(i));
                break;
            }
            if (!inlineTag(body.substr(i + 1, close - i - 1)))
                out += ' ';
            i = close + 1;
        } else if (ch == '&') {
            const size_t semi = body.find(';', i + 1);
            UChar32 c = 0;
            if (semi != std::string_view::npos && semi - i <= 10) {
                std::string_view name = body.substr(i + 1, semi - i - 1);
                const bool known = (!name.empty() && name[0] == '#')
                                       ? numericEntity(name.substr(1), c)
                                       : namedEntity(name, c);
                if (known) {
                    appendUtf8(out, c);
                    i = semi + 1;
                    continue;
                }
            }
            // An unknown or unfinished entity writes only its '&' here; the bytes after it are
            // then copied as ordinary text.
            out += '&';
            ++i;
        } else {
            out += ch;
            ++i;
        }
    }
    return out;
}

std::string FoldText(std::string_view text) {
    std::string out;
    foldUtf16(text).toUTF8String(out);
    return out;
}

// For each piece between word boundaries, pieces with no word character (blanks, punctuation) are
// skipped. Each character of a blank-less script is pushed on its own, and the text between such
// characters stays whole. A piece "ab東京" yields "ab", "東" and "京".
std::vector<std::string> FoldedWords(std::string_view text) {
    std::vector<std::string> words;
    const icu::UnicodeString folded = foldUtf16(text);
    icu::BreakIterator& breaker = wordBreaker();
    breaker.setText(folded);
    int32_t start = breaker.first();
    for (int32_t end = breaker.next(); end != icu::BreakIterator::DONE;
         start = end, end = breaker.next()) {
        bool any = false;
        for (int32_t i = start; i < end;) {
            UChar32 c = folded.char32At(i);
            i += U16_LENGTH(c);
            if (makesWord(c)) {
                any = true;
                break;
            }
        }
        if (!any)
            continue;
        // Characters of the scripts without blanks are words one by one; the rest of the
        // piece between them stays whole.
        int32_t runStart = start;
        for (int32_t i = start; i < end;) {
            UChar32 c = folded.char32At(i);
            const int32_t next = i + U16_LENGTH(c);
            if (characterIsWord(c)) {
                if (runStart < i)
                    words.push_back(utf8Of(folded, runStart, i));
                words.push_back(utf8Of(folded, i, next));
                runStart = next;
            }
            i = next;
        }
        if (runStart < end) {
            // What is left may be only marks or punctuation the breaker kept beside a
            // character of a script without blanks.
            bool word = false;
            for (int32_t i = runStart; i < end;) {
                UChar32 c = folded.char32At(i);
                i += U16_LENGTH(c);
                if (makesWord(c)) {
                    word = true;
                    break;
                }
            }
            if (word)
                words.push_back(utf8Of(folded, runStart, end));
        }
    }
    return words;
}

// Slides a window over words. The first phrase.size() - 1 words must be equal, and the last only a
// prefix. For words ["the","quick","brown"] and phrase ["quick","br"], i=0 fails on "the", while
// i=1 matches "quick" and finds that "brown" starts with "br".
bool HoldsPhrase(const std::vector<std::string>& words, const std::vector<std::string>& phrase) {
    if (phrase.empty() || words.size() < phrase.size())
        return false;
    const size_t last = phrase.size() - 1;
    for (size_t i = 0; i + last < words.size(); ++i) {
        size_t j = 0;
        while (j < last && words[i + j] == phrase[j])
            ++j;
        if (j == last && WordStartsWith(words[i + last], phrase[last]))
            return true;
    }
    return false;
}

// The slow route concatenates every word into buffer before taking any view. Appending can
// reallocate the string, so views taken earlier could dangle. The views are then cut at running
// offsets.
void BodyWords(std::string_view bodyXml, std::string& buffer, std::vector<std::string_view>& out) {
    out.clear();
    const bool plain = std::none_of(bodyXml.begin(), bodyXml.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || c == '<' || c == '&';
    });
    if (plain) {
        // Nothing to decode or leave out, and nothing to fold but the letter case.
        asciiWords(bodyXml, buffer, out);
        return;
    }
    const std::vector<std::string> words = FoldedWords(VisibleText(bodyXml));
    buffer.clear();
    for (const std::string& w : words)
        buffer += w;
    size_t at = 0;
    for (const std::string& w : words) {
        out.push_back(std::string_view(buffer).substr(at, w.size()));
        at += w.size();
    }
}

// Copies the views into owned strings before the local buffer they point into is destroyed.
std::vector<std::string> BodyWords(std::string_view bodyXml) {
    std::string buffer;
    std::vector<std::string_view> views;
    BodyWords(bodyXml, buffer, views);
    return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace search
