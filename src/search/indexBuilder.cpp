#include "indexBuilder.h"

#include "rowOrder.h"
#include "searchText.h"

namespace search {

namespace {

// The searchable rows in the order of IX_Messages_timestamp. A body stored as a blob is left
// out: LIKE never matches a blob.
constexpr const char kRowsSql[] =
    "select id, rowid, timestamp, chatname, convo_id, body_xml, typeof(body_xml) = 'blob' "
    "from Messages indexed by IX_Messages_timestamp "
    "where type = 61 and body_xml is not null and body_xml <> '' "
    "order by timestamp, chatname, id";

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
    db.exec("begin");
    try {
        TIndexData data;
        {
            // Counted on the smallest index: far quicker than the rows to come.
            auto count = db.prepare("select count(*) from Messages");
            data.reserve(count->step() ? static_cast<size_t>(count->columnInt64(0)) : 0);
        }
        TBuildStats counted;
        auto st = db.prepare(kRowsSql);
        std::string canonical;
        for (size_t row = 0; st->step(); ++row) {
            if (row % 4096 == 0 && stop)
                throw TBuildStopped();
            if (st->columnInt64(6))
                continue;
            TMessageKey key;
            key.id = st->columnInt64(0);
            if (key.id != st->columnInt64(1))
                throw TIndexUnsupported("Messages.id is not the rowid");
            key.timestamp = integerColumn(*st, 2, "timestamp");
            key.chatname = textColumn(*st, 3, "chatname");
            auto convoId = integerColumn(*st, 4, "convo_id");
            const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 5));
            const int bodyBytes = sqlite3_column_bytes(st->handle(), 5);
            canonical.clear();
            AppendCanonicalText(canonical, std::string_view(body, bodyBytes));
            data.appendBuilt(key, convoId, canonical);
            ++counted.messages;
            counted.bodyBytes += bodyBytes;
        }
        st.reset();
        db.exec("commit");
        data.finishBuild();
        if (stats)
            *stats = counted;
        return data;
    } catch (...) {
        sqlite3_exec(db.handle(), "rollback", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace search
