/*
 * Reads a typed query into groups of OR-joined items and decides messages against it. ParseQuery
 * decodes the text into code points that keep their byte offsets. It then reads tokens from left
 * to right: quotations, negations, keys with their values, and bare words. A second pass decides
 * which OR markers really join their neighbours, and a third gathers the tokens into groups.
 * TQueryMatcher puts the groups that need no body words first and collects the words every match
 * must hold, for a cheap test on the raw body. It works out a message's folded words only when an
 * item first needs them.
 */
#include "queryLanguage.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <ctime>

#include "queryText.h"

namespace search {

namespace {

// A query as characters, each with where its bytes start.
struct TChars {
    std::vector<UChar32> c;
    std::vector<size_t> at;  // byte offset of each character, and the end
    std::string_view text;

    explicit TChars(std::string_view t) : text(t) {
        int32_t i = 0;
        const int32_t n = static_cast<int32_t>(t.size());
        const auto* s = reinterpret_cast<const uint8_t*>(t.data());
        while (i < n) {
            at.push_back(static_cast<size_t>(i));
            UChar32 ch;
            // U8_NEXT steps past an ill-formed sequence and yields a negative value; U+FFFD takes
            // its place, so it counts as neither a blank nor a quotation mark.
            U8_NEXT(s, i, n, ch);
            c.push_back(ch < 0 ? 0xFFFD : ch);
        }
        at.push_back(t.size());
    }
    size_t size() const { return c.size(); }
    std::string_view slice(size_t from, size_t to) const {
        return text.substr(at[from], at[to] - at[from]);
    }
};

bool isBlank(UChar32 c) {
    // Control characters and the space count as blanks, along with Unicode white space.
    return c <= ' ' || u_isUWhiteSpace(c);
}

[[noreturn]] void fail(const std::string& what, size_t position) {
    throw TQueryError("Query: " + what + " at " + std::to_string(position + 1));
}

// The key word before ':' at p, in any letter case, or Words.
TQueryItemKind keyAt(const TChars& q, size_t p, size_t& valueStart) {
    static const std::pair<std::string_view, TQueryItemKind> kKeys[] = {
        {"from:", TQueryItemKind::From},
        {"in:", TQueryItemKind::In},
        {"after:", TQueryItemKind::After},
        {"before:", TQueryItemKind::Before}};
    // Only ASCII A-Z is lowered before comparing, so "FROM:bo" at p gives From with valueStart p +
    // 5; valueStart is left unchanged when no key matches.
    for (const auto& [key, kind] : kKeys) {
        if (p + key.size() > q.size())
            continue;
        bool same = true;
        for (size_t k = 0; k < key.size() && same; ++k) {
            UChar32 ch = q.c[p + k];
            if (ch >= 'A' && ch <= 'Z')
                ch = ch - 'A' + 'a';
            same = ch == static_cast<UChar32>(key[k]);
        }
        if (same) {
            valueStart = p + key.size();
            return kind;
        }
    }
    return TQueryItemKind::Words;
}

const char* keyName(TQueryItemKind kind) {
    switch (kind) {
        case TQueryItemKind::From:
            return "from:";
        case TQueryItemKind::In:
            return "in:";
        case TQueryItemKind::After:
            return "after:";
        case TQueryItemKind::Before:
            return "before:";
        default:
            return "";
    }
}

// Reads YYYY-MM-DD exactly.
std::optional<int64_t> readDay(std::string_view s) {
    // Checks only the shape and the digits: "2024-2-03" and "+024-01-01" fail here, while an
    // impossible day such as the 30th of February passes and is refused by LocalDayStart.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return std::nullopt;
    int v[3] = {0, 0, 0};
    const std::pair<size_t, size_t> parts[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int k = 0; k < 3; ++k) {
        for (size_t i = 0; i < parts[k].second; ++i) {
            const char ch = s[parts[k].first + i];
            if (ch < '0' || ch > '9')
                return std::nullopt;
            v[k] = v[k] * 10 + (ch - '0');
        }
    }
    return LocalDayStart(v[0], v[1], v[2]);
}

// One item as read, before the OR joins: the OR marker carries its own text and place.
struct TToken {
    bool isOr = false;
    bool empty = false;  // an item without a word: it adds nothing
    TQueryItem item;
};

}  // namespace

bool QueryIsBlank(std::string_view text) {
    const TChars q(text);
    for (UChar32 c : q.c)
        if (!isBlank(c))
            return false;
    return true;
}

std::optional<int64_t> LocalDayStart(int year, int month, int day) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return std::nullopt;
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not, so February 29 of 1900 gives
    // nothing.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return std::nullopt;
    std::tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;  // the zone's rules say whether summer time is on that day
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<int64_t>(t);
}

TQuery ParseQuery(std::string_view text) {
    // Length limits and error positions count characters, not bytes.
    const TChars q(text);
    // Every item is decided for every message read: a query has the length of what people type.
    if (q.size() > kMaxQueryCharacters)
        fail("longer than " + std::to_string(kMaxQueryCharacters) + " characters",
             kMaxQueryCharacters);
    std::vector<TToken> tokens;
    size_t p = 0;
    // The text of a quotation starting at the quotation mark at p; p ends after its closing mark.
    const auto quoted = [&](size_t& at) {
        const size_t open = at;
        // There is no escape: the first '"' after open closes the quotation, and an empty
        // quotation folds to no words.
        size_t close = open + 1;
        while (close < q.size() && q.c[close] != '"')
            ++close;
        if (close >= q.size())
            fail("unclosed quotation mark", open);
        at = close + 1;
        return q.slice(open + 1, close);
    };
    // A bare piece: up to a blank or a quotation mark.
    const auto bare = [&](size_t& at) {
        const size_t from = at;
        while (at < q.size() && !isBlank(q.c[at]) && q.c[at] != '"')
            ++at;
        return q.slice(from, at);
    };
    while (true) {
        while (p < q.size() && isBlank(q.c[p]))
            ++p;
        if (p >= q.size())
            break;
        const size_t start = p;
        TToken token;
        // A '-' negates only when something follows it directly, so a lone "-" is read as a bare
        // piece, while a '-' right before a '"' negates the quotation.
        if (q.c[p] == '-' && p + 1 < q.size() && !isBlank(q.c[p + 1])) {
            token.item.negated = true;
            ++p;
        }
        if (q.c[p] == '"') {
            token.item.words = FoldedWords(quoted(p));
            token.empty = token.item.words.empty();
            tokens.push_back(std::move(token));
            continue;
        }
        size_t valueStart = p;
        const TQueryItemKind kind = keyAt(q, p, valueStart);
        if (kind == TQueryItemKind::Words) {
            const std::string_view piece = bare(p);
            // OR counts only in capitals and not negated, so "-OR" and "or" are words. The marker
            // already carries the word "or" in case the pass below turns it back into a word.
            if (piece == "OR" && !token.item.negated) {
                token.isOr = true;
                token.item.words = {"or"};
            } else {
                token.item.words = FoldedWords(piece);
                token.empty = token.item.words.empty();
            }
            tokens.push_back(std::move(token));
            continue;
        }
        // The value starts right after the colon, so "from: bo" has an empty name and fails, while
        // a quoted value keeps its inner blanks.
        token.item.kind = kind;
        p = valueStart;
        std::string_view value;
        if (p < q.size() && q.c[p] == '"')
            value = quoted(p);
        else
            value = bare(p);
        if (kind == TQueryItemKind::After || kind == TQueryItemKind::Before) {
            if (value.empty())
                fail(std::string(keyName(kind)) + " without a date (YYYY-MM-DD)", start);
            const auto day = readDay(value);
            if (!day)
                fail(std::string(keyName(kind)) + " \"" + std::string(value) +
                         "\" is not a date (YYYY-MM-DD)",
                     start);
            token.item.time = *day;
        } else {
            if (QueryIsBlank(value))
                fail(std::string(keyName(kind)) + " without a name", start);
            // token.empty stays false for key items, so each one always adds an item.
            token.item.words = FoldedWords(value);
            token.item.folded = FoldText(value);
        }
        tokens.push_back(std::move(token));
    }

    // OR joins the items on either side; one without an item on both sides is the word "or".
    std::vector<bool> wasOr(tokens.size());
    // The markers are decided from a copy, so turning one back into a word does not change its
    // neighbour's verdict. In "a OR OR b" both markers have an OR beside them and become the word
    // "or"; in "a OR b OR c" both of them join.
    for (size_t i = 0; i < tokens.size(); ++i)
        wasOr[i] = tokens[i].isOr;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (!wasOr[i])
            continue;
        const bool between = i > 0 && i + 1 < tokens.size() && !wasOr[i - 1] && !wasOr[i + 1];
        if (!between)
            tokens[i].isOr = false;
    }
    TQuery query;
    // joinNext puts the next token into the group of the token before it, so "x a OR b" gives the
    // groups [x] and [a, b]. An empty token still opens a group, which the erase below removes.
    bool joinNext = false;
    bool anything = false;
    for (TToken& token : tokens) {
        if (token.isOr) {
            joinNext = true;
            continue;
        }
        if (!joinNext || query.allOf.empty())
            query.allOf.emplace_back();
        joinNext = false;
        if (!token.empty) {
            query.allOf.back().anyOf.push_back(std::move(token.item));
            anything = true;
        }
    }
    // Groups left without an item (only punctuation) add nothing.
    std::erase_if(query.allOf, [](const TQueryGroup& g) { return g.anyOf.empty(); });
    // Reached when every token is empty, as for a query of punctuation or empty quotations.
    if (!anything)
        throw TQueryError("Query: nothing to search for at 1");
    return query;
}

std::optional<std::string> QueryProblem(std::string_view text) {
    try {
        ParseQuery(text);
        return std::nullopt;
    } catch (const TQueryError& e) {
        return std::string(e.what());
    }
}

TQueryTimeRange QueryTimeRange(const TQuery& query) {
    TQueryTimeRange range;
    for (const TQueryGroup& g : query.allOf) {
        // A group with an OR or a negation does not bound every match, so it is skipped. Of
        // several bounds, the latest after: and the earliest before: win.
        if (g.anyOf.size() != 1 || g.anyOf[0].negated)
            continue;
        const TQueryItem& item = g.anyOf[0];
        if (item.kind == TQueryItemKind::After && (!range.from || item.time > *range.from))
            range.from = item.time;
        if (item.kind == TQueryItemKind::Before && (!range.to || item.time < *range.to))
            range.to = item.time;
    }
    return range;
}

TQueryMatcher::TQueryMatcher(TQuery query) : query_(std::move(query)) {
    // stable_partition keeps the typed order within each half; any group holding a Words item goes
    // after every group that holds none.
    std::stable_partition(query_.allOf.begin(), query_.allOf.end(), [](const TQueryGroup& g) {
        return std::none_of(g.anyOf.begin(), g.anyOf.end(), [](const TQueryItem& item) {
            return item.kind == TQueryItemKind::Words;
        });
    });
    // Only a lone Words item that is not negated must hold in every match, so only such items
    // supply required words.
    for (const TQueryGroup& g : query_.allOf)
        if (g.anyOf.size() == 1 && g.anyOf[0].kind == TQueryItemKind::Words && !g.anyOf[0].negated)
            required_.insert(required_.end(), g.anyOf[0].words.begin(), g.anyOf[0].words.end());
}

bool TQueryMatcher::mayMatch(std::string_view body) {
    if (required_.empty())
        return true;
    // The visible text in lower case, as long as it is plain ASCII: the entities of ASCII
    // characters are decoded, and an unknown one stays as written (as VisibleText does).
    static const std::pair<std::string_view, char> kAsciiEntities[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    lowered_.clear();
    for (size_t i = 0; i < body.size(); ++i) {
        const char ch = body[i];
        if (static_cast<unsigned char>(ch) >= 0x80 || ch == '<')
            return true;  // not plain ASCII, or markup: no cheap test
        if (ch == '&') {
            const std::string_view rest = body.substr(i + 1);
            bool decoded = false;
            // A decoded entity moves i past its name, so "&amp;" adds '&' and reading resumes
            // after ';'; an unknown entity such as "&x;" is copied as written.
            for (const auto& [name, c] : kAsciiEntities)
                if (rest.substr(0, name.size()) == name) {
                    lowered_ += c;
                    i += name.size();
                    decoded = true;
                    break;
                }
            if (decoded)
                continue;
            if (rest.substr(0, 1) == "#" || rest.substr(0, 5) == "nbsp;")
                return true;  // may stand for a character beyond ASCII
        }
        lowered_ += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    // A term may be the start of a longer word, so a required word need only occur somewhere:
    // "cof" passes against "coffee & tea", while "tea" fails against "coffee only".
    for (const std::string& word : required_)
        if (lowered_.find(word) == std::string::npos)
            return false;
    return true;
}

bool TQueryMatcher::matches(const TQueryMessage& message) {
    // Until these flags are cleared, the cached words belong to the previous message.
    bodyRead_ = authorRead_ = convoRead_ = chatnameRead_ = false;
    bool bodyChecked = false;
    for (const TQueryGroup& group : query_.allOf) {
        // Runs at most once, before the first group whose first item is a Words item.
        if (!bodyChecked && group.anyOf[0].kind == TQueryItemKind::Words) {
            // The groups that need no words of the body were first; now, before any body is
            // cut into words, the cheap test.
            if (!mayMatch(message.body))
                return false;
            bodyChecked = true;
        }
        bool any = false;
        // An item counts when its test differs from negated, so a negated item holds exactly when
        // its test fails; a group needs one such item, and the query needs every group.
        for (const TQueryItem& item : group.anyOf)
            if (itemHolds(item, message) != item.negated) {
                any = true;
                break;
            }
        if (!any)
            return false;
    }
    return true;
}

bool TQueryMatcher::itemHolds(const TQueryItem& item, const TQueryMessage& m) {
    switch (item.kind) {
        case TQueryItemKind::Words:
            if (!bodyRead_) {
                // BodyWords runs at most once per message, however many Words items there are.
                bodyWords_ = BodyWords(m.body);
                bodyRead_ = true;
            }
            return HoldsPhrase(bodyWords_, item.words);
        case TQueryItemKind::From:
            if (!authorRead_) {
                authorFolded_ = FoldText(m.author);
                authorWords_ = FoldedWords(m.authorName);
                authorRead_ = true;
            }
            // Holds when the handle equals the whole folded name, or when the name's words occur
            // as a phrase in the display name.
            return authorFolded_ == item.folded || HoldsPhrase(authorWords_, item.words);
        case TQueryItemKind::In:
            if (!convoRead_) {
                convoWords_ = FoldedWords(m.convoName);
                chatnameFolded_ = FoldText(m.chatname);
                convoRead_ = true;
            }
            // Holds when the name's words occur as a phrase in the conversation's name, or when
            // the folded name occurs anywhere in the folded chat name.
            return HoldsPhrase(convoWords_, item.words) ||
                   chatnameFolded_.find(item.folded) != std::string::npos;
        case TQueryItemKind::After:
            // A message without a timestamp fails both after: and before:, so a negated one holds
            // for it; a message at exactly item.time counts as after, not before.
            return m.timestamp && *m.timestamp >= item.time;
        case TQueryItemKind::Before:
            return m.timestamp && *m.timestamp < item.time;
    }
    // Reached only for a value outside the listed kinds.
    return false;
}

}  // namespace search
