// A message row as the search index sees it, and the order the search returns rows in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace search {

// The columns of one Messages row the index needs. Empty optionals are SQL NULLs.
struct TIndexedMessage {
    int64_t id = 0;
    int64_t type = 0;
    std::optional<int64_t> timestamp;
    std::optional<int64_t> convoId;
    std::optional<std::string> chatname;
    std::optional<std::string> body;  // body_xml as text
    std::optional<std::string> author{};      // the author's handle
    std::optional<std::string> authorName{};  // from_dispname
};

// Only these rows are search results: type 61 with a body that is neither NULL nor empty.
inline bool IsSearchable(const TIndexedMessage& m) {
    return m.type == 61 && m.body && !m.body->empty();
}

// A row's place in IX_Messages_timestamp (timestamp, chatname), rowid last. The search
// returns rows in the opposite order, newest first.
struct TMessageKey {
    std::optional<int64_t> timestamp;
    std::optional<std::string> chatname;
    int64_t id = 0;
};

// Negative, zero or positive as a sorts before, with or after b in the index: NULL before
// any value, integers by value, texts by their bytes.
inline int CompareMessageKeys(const TMessageKey& a, const TMessageKey& b) {
    if (a.timestamp.has_value() != b.timestamp.has_value())
        return a.timestamp.has_value() ? 1 : -1;
    if (a.timestamp && *a.timestamp != *b.timestamp)
        return *a.timestamp < *b.timestamp ? -1 : 1;
    if (a.chatname.has_value() != b.chatname.has_value())
        return a.chatname.has_value() ? 1 : -1;
    if (a.chatname) {
        int c = a.chatname->compare(*b.chatname);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

}  // namespace search
