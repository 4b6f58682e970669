#pragma once

// A plain reference of the search request's "query": each step written out with ICU's C
// interfaces, over messages and queries built as structures.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <random>
#include <regex>
#include <type_traits>
#include <unordered_map>

#include "db/messageDbFixture.h"
#include "endpointFixture.h"

using json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

// ---- The reference: every step written out plainly, with ICU's C interfaces.

std::string refDecodeEntities(const std::string& s) {
    static const std::regex entity(
        "&(amp|lt|gt|quot|apos|nbsp|#[0-9]{1,8}|#[xX][0-9a-fA-F]{1,8});");
    std::string out;
    auto begin = std::sregex_iterator(s.begin(), s.end(), entity);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += s.substr(last, it->position() - last);
        const std::string name = (*it)[1];
        UChar32 c;
        if (name == "amp")
            c = '&';
        else if (name == "lt")
            c = '<';
        else if (name == "gt")
            c = '>';
        else if (name == "quot")
            c = '"';
        else if (name == "apos")
            c = '\'';
        else if (name == "nbsp")
            c = 0xA0;
        else {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            c = static_cast<UChar32>(std::stoul(name.substr(hex ? 2 : 1), nullptr, hex ? 16 : 10));
            if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                c = 0xFFFD;
        }
        char buf[4];
        int32_t n = 0;
        UBool err = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
        EXPECT_FALSE(err) << "U+" << std::hex << c;
        out.append(buf, n);
        last = it->position() + it->length();
    }
    return out + s.substr(last);
}

// Tags go (inline ones without a trace, others as a blank), then entities are decoded.
std::string refVisible(const std::string& body) {
    static const std::regex tag("<(/?)([A-Za-z]*)[^>]*>");
    static const std::vector<std::string> inlineNames = {"a",  "b",  "i",    "s",   "u",
                                                         "ss", "at", "font", "span"};
    std::string stripped;
    size_t last = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), tag);
         it != std::sregex_iterator(); ++it) {
        stripped += body.substr(last, it->position() - last);
        std::string name = (*it)[2];
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        if (std::find(inlineNames.begin(), inlineNames.end(), name) == inlineNames.end())
            stripped += ' ';
        last = it->position() + it->length();
    }
    return refDecodeEntities(stripped + body.substr(last));
}

std::string refFold(const std::string& text) {
    UErrorCode st = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &st);
    std::string folded(text.size() * 3 + 16, '\0');
    int32_t n = ucasemap_utf8FoldCase(map, folded.data(), static_cast<int32_t>(folded.size()),
                                      text.data(), static_cast<int32_t>(text.size()), &st);
    ucasemap_close(map);
    folded.resize(n);
    // To UTF-16, decomposed, marks left out, composed.
    std::vector<UChar> u(folded.size() * 2 + 16);
    int32_t un = 0;
    st = U_ZERO_ERROR;
    u_strFromUTF8(u.data(), static_cast<int32_t>(u.size()), &un, folded.data(),
                  static_cast<int32_t>(folded.size()), &st);
    const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
    const UNormalizer2* nfc = unorm2_getNFCInstance(&st);
    std::vector<UChar> d(un * 4 + 16);
    int32_t dn = unorm2_normalize(nfd, u.data(), un, d.data(), static_cast<int32_t>(d.size()), &st);
    std::vector<UChar> bare;
    for (int32_t i = 0; i < dn;) {
        UChar32 c;
        U16_NEXT(d.data(), i, dn, c);
        if (u_charType(c) == U_NON_SPACING_MARK)
            continue;
        if (c > 0xFFFF) {
            bare.push_back(U16_LEAD(c));
            bare.push_back(U16_TRAIL(c));
        } else {
            bare.push_back(static_cast<UChar>(c));
        }
    }
    std::vector<UChar> c(bare.size() * 3 + 16);
    int32_t cn = unorm2_normalize(nfc, bare.data(), static_cast<int32_t>(bare.size()), c.data(),
                                  static_cast<int32_t>(c.size()), &st);
    std::string out(cn * 3 + 16, '\0');
    int32_t on = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &on, c.data(), cn, &st);
    out.resize(on);
    EXPECT_TRUE(U_SUCCESS(st)) << u_errorName(st);
    return out;
}

bool refSolo(UChar32 c) {
    UErrorCode st = U_ZERO_ERROR;
    const UScriptCode s = uscript_getScript(c, &st);
    return u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC) || c == 0x30FC || s == USCRIPT_HAN ||
           s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_KATAKANA_OR_HIRAGANA ||
           s == USCRIPT_BOPOMOFO || s == USCRIPT_THAI || s == USCRIPT_LAO || s == USCRIPT_KHMER ||
           s == USCRIPT_MYANMAR;
}

bool refWordish(UChar32 c) {
    const int8_t t = u_charType(c);
    const bool punct = t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION ||
                       t == U_END_PUNCTUATION || t == U_CONNECTOR_PUNCTUATION ||
                       t == U_OTHER_PUNCTUATION || t == U_INITIAL_PUNCTUATION ||
                       t == U_FINAL_PUNCTUATION;
    return !u_isUWhiteSpace(c) && !punct && t != U_CONTROL_CHAR && t != U_FORMAT_CHAR;
}

std::vector<std::string> refWords(const std::string& text) {
    const std::string f = refFold(text);
    std::vector<UChar> u(f.size() + 16);
    int32_t un = 0;
    UErrorCode st = U_ZERO_ERROR;
    u_strFromUTF8(u.data(), static_cast<int32_t>(u.size()), &un, f.data(),
                  static_cast<int32_t>(f.size()), &st);
    UBreakIterator* bi = ubrk_open(UBRK_WORD, "", u.data(), un, &st);
    std::vector<std::string> words;
    const auto utf8 = [&](int32_t a, int32_t b) {
        std::string s((b - a) * 3 + 4, '\0');
        int32_t n = 0;
        UErrorCode e = U_ZERO_ERROR;
        u_strToUTF8(s.data(), static_cast<int32_t>(s.size()), &n, u.data() + a, b - a, &e);
        s.resize(n);
        return s;
    };
    for (int32_t a = ubrk_first(bi), b = ubrk_next(bi); b != UBRK_DONE; a = b, b = ubrk_next(bi)) {
        // Split the piece at characters of scripts without blanks; keep the rest that holds a
        // character of a word.
        std::vector<std::pair<int32_t, int32_t>> parts;
        int32_t run = a;
        for (int32_t i = a; i < b;) {
            const int32_t at = i;
            UChar32 c;
            U16_NEXT(u.data(), i, b, c);
            if (refSolo(c)) {
                parts.push_back({run, at});
                parts.push_back({at, i});
                run = i;
            }
        }
        parts.push_back({run, b});
        for (auto [x, y] : parts) {
            bool wordish = false;
            for (int32_t i = x; i < y;) {
                UChar32 c;
                U16_NEXT(u.data(), i, y, c);
                wordish = wordish || refWordish(c);
            }
            if (wordish)
                words.push_back(utf8(x, y));
        }
    }
    ubrk_close(bi);
    return words;
}

bool refPhrase(const std::vector<std::string>& text, const std::vector<std::string>& p) {
    for (size_t i = 0; i + p.size() <= text.size() && !p.empty(); ++i) {
        bool all = true;
        for (size_t j = 0; j < p.size() && all; ++j)
            all = j + 1 < p.size() ? text[i + j] == p[j] : text[i + j].rfind(p[j], 0) == 0;
        if (all)
            return true;
    }
    return false;
}

struct Msg {
    int64_t timestamp;
    std::string body, author, authorName, chatname;
    int convo;
};

struct Convo {
    std::string chatname, displayname;
};

enum class Kind { Term, Phrase, From, In, After, Before };

struct Item {
    Kind kind;
    bool negated;
    std::string text;  // the term, phrase or name; the date as YYYY-MM-DD
};

using Group = std::vector<Item>;
using Query = std::vector<Group>;

std::string render(const Query& q) {
    std::string out;
    for (const Group& g : q) {
        if (!out.empty())
            out += ' ';
        for (size_t i = 0; i < g.size(); ++i) {
            if (i)
                out += " OR ";
            const Item& it = g[i];
            if (it.negated)
                out += '-';
            const bool blank = it.text.find(' ') != std::string::npos;
            switch (it.kind) {
                case Kind::Term:
                    out += it.text;
                    break;
                case Kind::Phrase:
                    out += '"' + it.text + '"';
                    break;
                case Kind::From:
                    out += "from:" + (blank ? '"' + it.text + '"' : it.text);
                    break;
                case Kind::In:
                    out += "in:" + (blank ? '"' + it.text + '"' : it.text);
                    break;
                case Kind::After:
                    out += "after:" + it.text;
                    break;
                case Kind::Before:
                    out += "before:" + it.text;
                    break;
            }
        }
    }
    return out;
}

// The reference is pure, and the same texts come back in every round: each function's answers
// are remembered by their text, so that the rounds do not fold the whole history again (under
// the sanitizers that alone took minutes).
template <class F>
const std::invoke_result_t<F, const std::string&>& remembered(const std::string& text, F f) {
    static std::unordered_map<std::string, std::invoke_result_t<F, const std::string&>> memo;
    auto it = memo.find(text);
    if (it == memo.end())
        it = memo.emplace(text, f(text)).first;
    return it->second;
}

const std::vector<std::string>& wordsOf(const std::string& text) {
    return remembered(text, [](const std::string& t) { return refWords(t); });
}

const std::vector<std::string>& bodyWordsOf(const std::string& body) {
    return remembered(body, [](const std::string& b) { return refWords(refVisible(b)); });
}

const std::string& foldOf(const std::string& text) {
    return remembered(text, [](const std::string& t) { return refFold(t); });
}

int64_t refLocalDay(const std::string& ymd) {
    const QDate d = QDate::fromString(QString::fromStdString(ymd), "yyyy-MM-dd");
    return QDateTime(d, QTime(0, 0)).toSecsSinceEpoch();
}

bool refItem(const Item& it, const Msg& m, const std::vector<Convo>& convos) {
    switch (it.kind) {
        case Kind::Term:
        case Kind::Phrase:
            return refPhrase(bodyWordsOf(m.body), wordsOf(it.text));
        case Kind::From:
            return foldOf(m.author) == foldOf(it.text) ||
                   refPhrase(wordsOf(m.authorName), wordsOf(it.text));
        case Kind::In:
            return refPhrase(wordsOf(convos[m.convo].displayname), wordsOf(it.text)) ||
                   foldOf(convos[m.convo].chatname).find(foldOf(it.text)) != std::string::npos;
        case Kind::After:
            return m.timestamp >= refLocalDay(it.text);
        case Kind::Before:
            return m.timestamp < refLocalDay(it.text);
    }
    return false;
}

// A term or phrase without a word in it (":)") adds nothing: it is left out of its group, and
// a group left empty is left out of the query.
bool refCounts(const Item& it) {
    return (it.kind != Kind::Term && it.kind != Kind::Phrase) || !wordsOf(it.text).empty();
}

bool refSearchable(const Query& q) {
    for (const Group& g : q)
        for (const Item& it : g)
            if (refCounts(it))
                return true;
    return false;
}

bool refMatch(const Query& q, const Msg& m, const std::vector<Convo>& convos) {
    for (const Group& g : q) {
        bool any = false, counted = false;
        for (const Item& it : g) {
            if (!refCounts(it))
                continue;
            counted = true;
            any = any || (refItem(it, m, convos) != it.negated);
        }
        if (counted && !any)
            return false;
    }
    return true;
}

// "LIKE '%name%'" of ASCII letters in any case.
bool likeContains(const std::string& hay, const std::string& needle) {
    auto low = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = c - 'A' + 'a';
        return s;
    };
    return low(hay).find(low(needle)) != std::string::npos;
}

}  // namespace
