#include "indexBuilder.h"

#include <chrono>
#include <thread>

#include "rowOrder.h"
#include "searchText.h"

namespace search {

namespace {

// The searchable rows in the order of IX_Messages_timestamp. A body stored as a blob is left
// out: LIKE never matches a blob.
constexpr const char kRowsSql[] =
    "select id, rowid, timestamp, chatname, convo_id, body_xml, typeof(body_xml) = 'blob', "
    "author, from_dispname "
    "from Messages indexed by IX_Messages_timestamp "
    "where type = 61 and body_xml is not null and body_xml <> '' and ";
constexpr const char kInIndexOrder[] = " order by timestamp, chatname, id";

// Rows are read in short transactions, each ending where a time stamp ends, so that the
// owner's writes wait at most one of them; the writes hooked meanwhile are replayed after.
constexpr size_t kRowsPerTransaction = 20000;
constexpr auto kBusyPatience = std::chrono::seconds(30);

// Runs read() in a read transaction. A writer that holds the database gives way within moments,
// so a busy database is tried again for a while: a build must not give up because the owner
// wrote a message. read() adds nothing before its first row, where a busy database shows.
template <typename F>
void inReadTransaction(TSqliteConnection& db, const std::atomic<bool>& stop, F&& read) {
    const auto giveUp = std::chrono::steady_clock::now() + kBusyPatience;
    for (;;) {
        try {
            db.exec("begin");
            read();
            db.exec("commit");
            return;
        } catch (const TSqliteError&) {
            const int code = sqlite3_errcode(db.handle()) & 0xff;
            sqlite3_exec(db.handle(), "rollback", nullptr, nullptr, nullptr);
            if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() > giveUp)
                throw;
        } catch (...) {
            sqlite3_exec(db.handle(), "rollback", nullptr, nullptr, nullptr);
            throw;
        }
        if (stop)
            throw TBuildStopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int64_t> integerColumn(TSqliteStatement& st, int column, const char* name) {
    switch (sqlite3_column_type(st.handle(), column)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
            return st.columnInt64(column);
        default:
            throw TIndexUnsupported(std::string("A message has a ") + name +
                                    " that is not an integer");
    }
}

// A column as text, the way a row read for the search query reads it (NULL is empty).
std::string_view anyColumnText(TSqliteStatement& st, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), column));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(st.handle(), column)))
                : std::string_view();
}

std::optional<std::string> textColumn(TSqliteStatement& st, int column, const char* name) {
    switch (sqlite3_column_type(st.handle(), column)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_TEXT:
            return st.columnText(column);
        default:
            throw TIndexUnsupported(std::string("A message has a ") + name + " that is not text");
    }
}

}  // namespace

TIndexData BuildIndexData(TSqliteConnection& db, const std::atomic<bool>& stop,
                          TBuildStats* stats) {
    RequireTimestampIndex(db);
    TIndexData data;
    inReadTransaction(db, stop, [&] {
        // Counted on the smallest index: far quicker than the rows to come.
        auto count = db.prepare("select count(*) from Messages");
        data.reserve(count->step() ? static_cast<size_t>(count->columnInt64(0)) : 0);
    });
    TBuildStats counted;
    std::string canonical;
    size_t rows = 0;
    // Adds the row and returns its time stamp.
    auto add = [&](TSqliteStatement& st) {
        if (++rows % 4096 == 0 && stop)
            throw TBuildStopped();
        TMessageKey key;
        key.timestamp = integerColumn(st, 2, "timestamp");
        if (st.columnInt64(6))
            return key.timestamp;
        key.id = st.columnInt64(0);
        if (key.id != st.columnInt64(1))
            throw TIndexUnsupported("Messages.id is not the rowid");
        key.chatname = textColumn(st, 3, "chatname");
        auto convoId = integerColumn(st, 4, "convo_id");
        const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), 5));
        const int bodyBytes = sqlite3_column_bytes(st.handle(), 5);
        const std::string_view bodyText(body, static_cast<size_t>(bodyBytes));
        canonical.clear();
        AppendCanonicalText(canonical, bodyText);
        const std::string_view author = anyColumnText(st, 7);
        const std::string_view authorName = anyColumnText(st, 8);
        data.appendBuilt(key, convoId, {bodyText, canonical, author, authorName});
        ++counted.messages;
        counted.bodyBytes += bodyBytes;
        return key.timestamp;
    };

    // Rows without a time stamp come first in the index.
    inReadTransaction(db, stop, [&] {
        auto st = db.prepare(std::string(kRowsSql) + "timestamp is null" + kInIndexOrder);
        while (st->step())
            add(*st);
    });
    std::optional<int64_t> readUpTo;  // every row with a time stamp up to this one is read
    for (bool more = true; more;) {
        more = false;
        inReadTransaction(db, stop, [&] {
            auto st =
                db.prepare(std::string(kRowsSql) +
                           (readUpTo ? "timestamp > ?" : "timestamp is not null") + kInIndexOrder);
            if (readUpTo)
                st->bindInt64(1, *readUpTo);
            size_t inThisOne = 0;
            std::optional<int64_t> last;
            while (st->step()) {
                if (inThisOne >= kRowsPerTransaction && st->columnInt64(2) != *last) {
                    more = true;
                    break;
                }
                last = add(*st);
                ++inThisOne;
            }
            if (last)
                readUpTo = last;
        });
    }
    data.finishBuild();
    if (stats)
        *stats = counted;
    return data;
}

}  // namespace search
