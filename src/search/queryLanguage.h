// The search query people type: words, "exact phrases", -exclusions, OR, from:, in:, after:
// and before:, read into a condition on messages.
//
//   coffee friday        both words, in any order; a term matches a word starting with it
//   "exact phrase"       words one after another, the last one may be the start of a word
//   -term  -"phrase"     messages without it (any item may be negated)
//   coffee OR tea        either; OR binds tighter than the blank: a b OR c is a and (b or c)
//   from:bo              the author's handle is bo, or a word of the author's name starts with bo
//   in:project           a word of the conversation's name starts with project, or its chat
//                        name holds it
//   after:2024-01-31     on or after that day (local time)
//   before:2024-03-01    before that day (local time)
//
// Letters match without regard to case or accents and words are cut at Unicode word
// boundaries (queryText.h). A term that is more than one word ("e-mail", "東京") is read as the
// phrase of its words. The names after from: and in: may be quoted (from:"Ann Lee"); the key
// words are read in any letter case, OR only in capitals (a lone "OR" at either end, or beside
// another, is the word "or"). Terms without a word in them (punctuation) add nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// A query that cannot be read. what() is the reason for the caller: "Query: <what> at <N>",
// N counting characters from 1.
class TQueryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class TQueryItemKind { Words, From, In, After, Before };

struct TQueryItem {
    TQueryItemKind kind = TQueryItemKind::Words;
    bool negated = false;
    // Words: the term's or phrase's folded words. From / In: the name's folded words.
    std::vector<std::string> words;
    // From: the whole name folded, compared with the author's handle. In: the same, looked
    // for in the chat name.
    std::string folded;
    // After / Before: the first second of that local day (Unix seconds).
    int64_t time = 0;
};

// Items joined by OR.
struct TQueryGroup {
    std::vector<TQueryItem> anyOf;
};

// Groups that must all hold.
struct TQuery {
    std::vector<TQueryGroup> allOf;
};

// The longest query read, in characters.
inline constexpr size_t kMaxQueryCharacters = 2000;

// True when text is empty or holds only blanks: the request has no query.
bool QueryIsBlank(std::string_view text);

// Reads a query; throws TQueryError for one that cannot be read: an unclosed quotation mark,
// from: or in: without a name, after: or before: without a date as YYYY-MM-DD (or with a day
// that does not exist), nothing to search for at all, or more than kMaxQueryCharacters.
TQuery ParseQuery(std::string_view text);

// The reason a query cannot be read, or nothing when it can.
std::optional<std::string> QueryProblem(std::string_view text);

// The narrowest time range every match of the query lies in, from its groups of a single
// after: or before: that is not negated: matches have from <= timestamp < to (nothing: no bound).
struct TQueryTimeRange {
    std::optional<int64_t> from, to;
};
TQueryTimeRange QueryTimeRange(const TQuery& query);

// The first second of a local calendar day (Unix seconds), or nothing when there is no such day.
std::optional<int64_t> LocalDayStart(int year, int month, int day);

// One message as the query sees it; the texts as stored.
struct TQueryMessage {
    std::optional<int64_t> timestamp;
    std::string_view body;        // body_xml
    std::string_view author;      // the author's handle
    std::string_view authorName;  // from_dispname
    std::string_view convoName;   // the conversation's display name
    std::string_view chatname;
};

// Decides messages for one query; each message's words are worked out only when an item
// needs them. Not thread-safe: one per thread.
class TQueryMatcher {
  public:
    // The groups that need no words of the body are decided first.
    explicit TQueryMatcher(TQuery query);
    bool matches(const TQueryMessage& message);
    const TQuery& query() const { return query_; }

  private:
    bool itemHolds(const TQueryItem& item, const TQueryMessage& message);
    // False when the body surely lacks a word every match needs: the visible text of a body of
    // plain ASCII without markup (its entities those of ASCII characters) folds to its lower
    // case, so each word of a group that is one phrase or term not negated is a piece of it.
    bool mayMatch(std::string_view body);

    // The words of the groups that are one phrase or term not negated.
    std::vector<std::string> required_;
    std::string lowered_;

    TQuery query_;
    // The words of the message being decided, made when first needed.
    bool bodyRead_ = false, authorRead_ = false, convoRead_ = false;
    std::vector<std::string> bodyWords_, authorWords_, convoWords_;
    std::string authorFolded_, chatnameFolded_;
    bool chatnameRead_ = false;
};

}  // namespace search
