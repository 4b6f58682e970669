// The search request's "query" over real HTTP, checked against a plain reference: a generated
// history of mixed scripts, accents, emoji, entities and markup, random queries of every form
// built as structures (so the reference never reads the query's text), each answered by the
// agent and by a straightforward scan of the generated messages with ICU's folding.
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

// ---- The generated history

const std::vector<Convo> kConvos = {
    {"#bo.k/$alice;77aa", "Bo Kowalski"}, {"19:project@thread.skype", "Project Ürsula"},
    {"#ann/$alice;01", "Ann Lee"},        {"19:trip@thread.skype", "東京 trip"},
    {"#zoe/$alice;0f", "Zoë Ångström"},   {"19:cafe@thread.skype", "Café CREW"},
};

struct Person {
    const char* handle;
    const char* name;
};
const Person kPeople[] = {{"bo.k", "Bo Kowalski"},    {"ann", "Ann Lee"},
                          {"kenji", "Kenji 佐藤"},    {"zoe", "Zoë Ångström"},
                          {"alice", "Alice Liddell"}, {"ÉMILE", "Émile Zola"}};

const std::vector<std::string> kPieces = {"meet",
                                          "meeting",
                                          "unmeet",
                                          "Meet",
                                          "MEETING",
                                          "coffee",
                                          "Coffee",
                                          "café",
                                          "CAFÉ",
                                          "cafe",
                                          "Kaffee",
                                          "Über",
                                          "uber",
                                          "über",
                                          "Straße",
                                          "STRASSE",
                                          "strasse",
                                          "friday",
                                          "Friday",
                                          "w1",
                                          "w12",
                                          "w123",
                                          "tea",
                                          "TEA",
                                          "the",
                                          "at",
                                          "for",
                                          "me",
                                          "naïve",
                                          "naive",
                                          "Ñandú",
                                          "привет",
                                          "Привет",
                                          "мир",
                                          "ёлка",
                                          "Σίσυφος",
                                          "σίσυφος",
                                          "東京",
                                          "東京タワー",
                                          "京都",
                                          "タワー",
                                          "会いましょう",
                                          "한국어",
                                          "🎉",
                                          "🚧",
                                          "❤️",
                                          "❤",
                                          "👍🏽",
                                          "don&apos;t",
                                          "it&apos;s",
                                          "Q&amp;A",
                                          "&quot;final&quot;",
                                          "&lt;3",
                                          "&#233;t&#233;",
                                          "été",
                                          "<b>bold</b>",
                                          "<b>co</b>ffee",
                                          "<a href=\"http://coffee.example/tea\">link</a>",
                                          "<ss type=\"smile\">:)</ss>",
                                          "<quote author=\"bo\">old friday</quote>",
                                          "e-mail",
                                          "email",
                                          "3.14",
                                          "OR",
                                          "or",
                                          "-",
                                          ",",
                                          "!",
                                          "(draft)",
                                          "ﬁne",
                                          "İstanbul",
                                          "istanbul"};

std::vector<Msg> makeHistory(std::mt19937_64& rng, int n) {
    std::vector<Msg> out;
    // Spread over about two years from 2023-01-01, one second apart at least.
    int64_t t = 1672531200;
    for (int i = 0; i < n; ++i) {
        Msg m;
        t += 1 + static_cast<int64_t>(rng() % 40000);
        m.timestamp = t;
        const int words = 1 + static_cast<int>(rng() % 9);
        for (int w = 0; w < words; ++w) {
            if (w)
                m.body += (rng() % 7 == 0) ? "" : " ";
            m.body += kPieces[rng() % kPieces.size()];
        }
        m.convo = static_cast<int>(rng() % kConvos.size());
        const Person& p = kPeople[rng() % std::size(kPeople)];
        m.author = p.handle;
        m.authorName = p.name;
        m.chatname = kConvos[m.convo].chatname;
        out.push_back(std::move(m));
    }
    return out;
}

const std::vector<std::string> kTerms = {
    "meet",    "MEET", "meeting", "unm",  "me",      "cof",    "coffee",   "cafe",     "CAFÉ",
    "caf",     "kaf",  "uber",    "ÜBER", "strasse", "Straße", "stras",    "w1",       "w12",
    "w",       "tea",  "the",     "fri",  "naive",   "nandu",  "привет",   "ПРИ",      "елка",
    "σισυφος", "ΣΊΣ",  "東京",    "京",   "京都",    "タワ",   "会",       "한국",     "🎉",
    "🚧",       "❤",    "❤️",  "👍",    "don't",   "dont",   "it's",     "q&a",      "final",
    "3",       "été",  "ete",     "bold", "href",    "link",   "smile",    ":)",       "old",
    "e-mail",  "mail", "email",   "3.14", "or",      "fine",   "istanbul", "İSTANBUL", "x",
    "zzz",     "co"};
const std::vector<std::string> kPhrases = {"meet coffee", "coffee w1",  "coffee w",    "the meet",
                                           "東京タワー",  "京タ",       "cafe tea",    "don't meet",
                                           "q a",         "old friday", "naive nandu", "привет мир",
                                           "🎉 🎉",         "at the",     "for"};
const std::vector<std::string> kNames = {"bo",      "bo.k",  "BO.K",  "kow",  "ann",      "lee",
                                         "ann lee", "佐",    "kenji", "zoe",  "angstrom", "emile",
                                         "ÉMILE",   "alice", "li",    "owal", "zola",     "e"};
const std::vector<std::string> kChats = {"bo",   "project", "ursula", "ÜRS",  "thread", "77aa",
                                         "trip", "東京",    "zoe",    "cafe", "crew",   "CREW",
                                         "@",    "ann lee", "kow",    "#ann", "skype",  "oject"};
const std::vector<std::string> kDays = {"2023-01-01", "2023-03-26", "2023-06-30", "2023-10-29",
                                        "2024-01-01", "2024-02-29", "2024-06-15", "2025-01-01"};

Query randomQuery(std::mt19937_64& rng) {
    Query q;
    const int groups = 1 + static_cast<int>(rng() % 3);
    for (int g = 0; g < groups; ++g) {
        Group group;
        const int items = 1 + (rng() % 4 == 0 ? 1 : 0);
        for (int i = 0; i < items; ++i) {
            Item it;
            it.negated = rng() % 5 == 0;
            switch (rng() % 10) {
                case 0:
                case 1:
                case 2:
                case 3:
                    it.kind = Kind::Term;
                    it.text = kTerms[rng() % kTerms.size()];
                    break;
                case 4:
                case 5:
                    it.kind = Kind::Phrase;
                    it.text = kPhrases[rng() % kPhrases.size()];
                    break;
                case 6:
                    it.kind = Kind::From;
                    it.text = kNames[rng() % kNames.size()];
                    break;
                case 7:
                    it.kind = Kind::In;
                    it.text = kChats[rng() % kChats.size()];
                    break;
                case 8:
                    it.kind = Kind::After;
                    it.text = kDays[rng() % kDays.size()];
                    break;
                default:
                    it.kind = Kind::Before;
                    it.text = kDays[rng() % kDays.size()];
                    break;
            }
            // A negated lone "or" would be read as the word, which the reference also does;
            // a term "OR" between items would join them instead, so it is never drawn bare.
            if (it.kind == Kind::Term && it.text == "OR")
                it.text = "or";
            group.push_back(it);
        }
        q.push_back(group);
    }
    return q;
}

class QuerySearchTest : public EndpointsTest {
  protected:
    void fill(int n, uint64_t seed) {
        std::mt19937_64 rng(seed);
        history_ = makeHistory(rng, n);
        TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
        cache.exec("begin");
        for (size_t c = 0; c < kConvos.size(); ++c) {
            cache.addConversation(static_cast<int64_t>(c + 1), kConvos[c].displayname);
            cache.addChat(kConvos[c].chatname, static_cast<int64_t>(c + 1), "alice");
        }
        for (size_t i = 0; i < history_.size(); ++i) {
            const Msg& h = history_[i];
            TestMessage m;
            m.guid = std::vector<unsigned char>{0xee, static_cast<unsigned char>(i >> 8),
                                                static_cast<unsigned char>(i)};
            m.chatname = h.chatname;
            m.convoId = h.convo + 1;
            m.timestamp = h.timestamp;
            m.author = h.author;
            m.fromDispname = h.authorName;
            m.body = h.body;
            cache.addMessage(m);
        }
        // Rows no search returns: another type, an empty body.
        TestMessage other;
        other.chatname = kConvos[0].chatname;
        other.convoId = 1;
        other.timestamp = history_.back().timestamp + 1;
        other.type = 50;
        other.body = "coffee meet";
        cache.addMessage(other);
        other.type = 61;
        other.body = "";
        cache.addMessage(other);
        cache.exec("commit");
    }

    struct Answer {
        std::vector<int64_t> times;  // of the items, in order
        int64_t count = -1;
    };

    Answer ask(json request, bool jsonp) {
        request["skypeId"] = "alice";
        httplib::Result r = jsonp ? get("/skype/message/search.jsonp?callback=cb&data=" +
                                        httplib::detail::encode_query_param(request.dump()))
                                  : post("/skype/message/search.json", request.dump());
        EXPECT_TRUE(r);
        if (!r)
            return {};
        EXPECT_EQ(r->status, 200) << request.dump() << " -> " << r->body;
        std::string body = r->body;
        if (jsonp) {
            EXPECT_EQ(body.rfind("cb(", 0), 0u);
            body = body.substr(3, body.size() - 5);
        }
        Answer a;
        json j = json::parse(body);
        a.count = j["count"].get<int64_t>();
        for (const json& item : j["items"])
            a.times.push_back(std::stoll(item["datePublishedTimeStamp"].get<std::string>()) / 1000);
        return a;
    }

    // The reference's answer: newest first (times are distinct), paged as the row statement.
    Answer expect(const Query& q, const std::vector<std::string>& people, int64_t after,
                  int64_t before, int64_t skip, int64_t size) {
        std::vector<int64_t> all;
        for (const Msg& m : history_) {
            if (after && !(m.timestamp > after))
                continue;
            if (before && !(m.timestamp < before))
                continue;
            bool named = true;
            for (const std::string& p : people)
                named = named && likeContains(kConvos[m.convo].displayname, p);
            if (named && refMatch(q, m, kConvos))
                all.push_back(m.timestamp);
        }
        std::sort(all.rbegin(), all.rend());
        Answer a;
        a.count = static_cast<int64_t>(all.size());
        const size_t from = std::min<size_t>(skip > 0 ? skip : 0, all.size());
        const size_t to =
            size > 0 ? std::min(all.size(), from + static_cast<size_t>(size)) : all.size();
        a.times.assign(all.begin() + from, all.begin() + to);
        return a;
    }

    std::vector<Msg> history_;
};

// Asked twice over: with the account's index, which decides every form itself, and without
// one, where every row is read and decided.
class QueryFormsTest : public QuerySearchTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        if (!GetParam())
            noIndex_ = std::make_unique<ScopedEnv>("PLOVIK_SEARCH_INDEX", "off");
        QuerySearchTest::SetUp();
    }
    void TearDown() override {
        QuerySearchTest::TearDown();
        noIndex_.reset();
    }
    bool logged(const std::string& part) {
        const auto lines = form_->LogViewLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::unique_ptr<ScopedEnv> noIndex_;
};

INSTANTIATE_TEST_SUITE_P(IndexOrNot, QueryFormsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "EveryRowRead"; });

TEST_P(QueryFormsTest, EveryFormAgreesWithThePlainReference) {
    fill(1500, 18);
    if (GetParam()) {
        // The first search opens the account's index; the rounds start once it is built.
        ask({{"text", "coffee"}}, false);
        ASSERT_TRUE(waitUntil([&] { return logged("/alice/main.db built: "); }, 60s));
    }
    std::mt19937_64 rng(1818);
    int nonEmpty = 0;
    for (int round = 0; round < 220; ++round) {
        Query q = randomQuery(rng);
        while (!refSearchable(q))
            q = randomQuery(rng);
        json request = {{"query", render(q)}, {"text", "zzzz-never"}};
        std::vector<std::string> people;
        int64_t after = 0, before = 0, skip = 0, size = 0;
        switch (round % 5) {
            case 1:
                request["size"] = size = 20;
                break;
            case 2:
                request["people"] = "cafe";
                people = {"cafe"};
                request["size"] = size = 7;
                request["skip"] = skip = 3;
                break;
            case 3:
                request["afterDate"] = after = 1690000000;
                request["beforeDate"] = before = 1710000000;
                break;
            case 4:
                request["skip"] = skip = 25;
                break;
        }
        const Answer want = expect(q, people, after, before, skip, size);
        const Answer got = ask(request, round % 3 == 0);
        EXPECT_EQ(got.count, want.count) << request.dump();
        EXPECT_EQ(got.times, want.times) << request.dump();
        nonEmpty += want.count > 0;
    }
    // The history and the queries were made so that most queries find something.
    EXPECT_GT(nonEmpty, 110);
    EXPECT_EQ(logged("Search answered by the index"), GetParam());
    EXPECT_NE(logged("Search answered by a scan"), GetParam());
}

TEST_F(QuerySearchTest, UnreadableQueriesAreRefusedOnBothRoutes) {
    fill(10, 1);
    struct Case {
        const char* query;
        const char* reason;
    };
    const Case cases[] = {
        {"coffee and \"tea", "Query: unclosed quotation mark at 12"},
        {"tea from:", "Query: from: without a name at 5"},
        {"before:2024-02-30", "Query: before: \"2024-02-30\" is not a date (YYYY-MM-DD) at 1"},
    };
    for (const Case& c : cases) {
        const json request = {{"skypeId", "alice"}, {"query", c.query}};
        auto r = post("/skype/message/search.json", request.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << c.query;
        EXPECT_EQ(r->body, c.reason);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
        auto p = get("/skype/message/search.jsonp?data=" +
                     httplib::detail::encode_query_param(request.dump()));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->status, 400) << c.query;
        EXPECT_EQ(p->body, c.reason);
    }
}

// A blank query is no query: the text keeps its LIKE meaning ("meet" inside "unmeet", "%" a
// wildcard), and a query given beside a text is the search.
TEST_F(QuerySearchTest, TextKeepsItsMeaningWhenTheQueryIsBlank) {
    fill(400, 7);
    int64_t unmeet = 0, likeMeet = 0;
    for (const Msg& m : history_) {
        likeMeet += likeContains(m.body, "meet");
        unmeet += likeContains(m.body, "unmeet");
    }
    ASSERT_GT(unmeet, 0);
    EXPECT_EQ(ask({{"text", "meet"}, {"query", " \t"}}, false).count, likeMeet);
    EXPECT_EQ(ask({{"text", "meet"}}, true).count, likeMeet);
    const Answer words = ask({{"text", "meet"}, {"query", "meet"}}, false);
    EXPECT_EQ(words.count, expect({{{Kind::Term, false, "meet"}}}, {}, 0, 0, 0, 0).count);
    EXPECT_LT(words.count, likeMeet);
}

// Messages of the same second come in the order of the text search (the row statement's), on
// every page.
TEST_F(QuerySearchTest, MessagesOfOneSecondComeInTheTextSearchsOrder) {
    TestProfileDb cache(home_ / "PlovikChatSearch/cache", "alice");
    cache.exec("begin");
    for (size_t c = 0; c < kConvos.size(); ++c) {
        cache.addConversation(static_cast<int64_t>(c + 1), kConvos[c].displayname);
        cache.addChat(kConvos[c].chatname, static_cast<int64_t>(c + 1), "alice");
    }
    for (int i = 0; i < 90; ++i) {
        TestMessage m;
        m.guid = std::vector<unsigned char>{0xdd, static_cast<unsigned char>(i)};
        const int c = (i * 7) % static_cast<int>(kConvos.size());
        m.chatname = kConvos[c].chatname;
        m.convoId = c + 1;
        m.timestamp = 1700000000 + i / 9;  // nine messages a second
        m.author = "ann";
        m.fromDispname = "Ann Lee";
        m.body = "word " + std::to_string(i);
        cache.addMessage(m);
    }
    cache.exec("commit");
    const auto urls = [&](json request) {
        request["skypeId"] = "alice";
        auto r = post("/skype/message/search.json", request.dump());
        std::vector<std::string> out;
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        if (!r || r->status != 200)
            return out;
        const json answer = json::parse(r->body);
        for (const json& item : answer["items"])
            out.push_back(item["url"].get<std::string>());
        return out;
    };
    for (auto [skip, size] : {std::pair<int, int>{0, 0}, {7, 11}, {85, 20}, {-3, -1}}) {
        const auto text = urls({{"text", "word"}, {"skip", skip}, {"size", size}});
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(urls({{"query", "word"}, {"skip", skip}, {"size", size}}), text)
            << skip << " " << size;
    }
}

}  // namespace
