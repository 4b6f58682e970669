#include "rowOrder.h"

#include <strings.h>

namespace search {

namespace {

constexpr const char kTimestampIndex[] = "IX_Messages_timestamp";

// SQLite names and declared types ignore case, so "integer" or "ix_messages_timestamp" still
// match.
bool sameName(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

void RequireTimestampIndex(TSqliteConnection& db) {
    {
        auto st = db.prepare("pragma encoding");
        if (!st->step() || st->columnText(0) != "UTF-8")
            throw TIndexUnsupported("The database does not keep its text as UTF-8");
    }
    {
        // Exactly one key column, named id and declared INTEGER, makes it an alias of the rowid in
        // SQLite. With one row, the flag from the last row is the only one that counts.
        auto st = db.prepare("select name, type, pk from pragma_table_info('Messages') where pk");
        int keys = 0;
        bool idIsRowid = false;
        while (st->step()) {
            ++keys;
            idIsRowid = sameName(st->columnText(0), "id") && sameName(st->columnText(1), "INTEGER");
        }
        if (keys != 1 || !idIsRowid)
            throw TIndexUnsupported("Messages.id is not the rowid");
    }
    {
        auto st = db.prepare("select partial from pragma_index_list('Messages') where name = ?");
        st->bindText(1, kTimestampIndex);
        // A missing index gives no row; a nonzero partial marks an index with a WHERE clause.
        if (!st->step() || st->columnInt64(0) != 0)
            throw TIndexUnsupported(std::string("The database has no full index ") +
                                    kTimestampIndex);
    }
    auto st =
        db.prepare("select name, desc, coll from pragma_index_xinfo(?) where key order by seqno");
    st->bindText(1, kTimestampIndex);
    const char* expected[] = {"timestamp", "chatname"};
    size_t n = 0;
    bool same = true;
    // Key columns come in seqno order. Each must match its expected name, be ascending (desc 0)
    // and use BINARY. n keeps counting past two, so a third key column also fails.
    while (st->step()) {
        same = same && n < 2 && sameName(st->columnText(0), expected[n]) &&
               st->columnInt64(1) == 0 && sameName(st->columnText(2), "BINARY");
        ++n;
    }
    if (!same || n != 2)
        throw TIndexUnsupported(std::string(kTimestampIndex) +
                                " is not an index on (timestamp, chatname)");
}

TRowStatement SearchRowStatement(const std::string& text, const std::vector<std::string>& people,
                                 const TDateBounds& bounds, int64_t skip, int64_t size) {
    TRowStatement s;
    s.sql =
        "select messages.id as id, quote(messages.guid) as guid, chatname, convo_id, "
        "timestamp, null as datestring, from_dispname, author, body_xml, "
        "conversations.displayname  from Messages left outer join conversations on "
        "messages.convo_id = conversations.id where Messages.type=61 and body_xml is not null "
        "and body_xml <> \"\" and (1=1";
    // The text goes inside "%" wildcards as a bound value. Any '%' or '_' in it keeps its LIKE
    // meaning.
    if (!text.empty()) {
        s.sql += " and body_xml like ?";
        s.values.push_back("%" + text + "%");
    }
    for (const std::string& name : people) {
        s.sql += " and conversations.displayname like ?";
        s.values.push_back("%" + name + "%");
    }
    // A bound of zero means no bound; both comparisons are strict.
    if (bounds.after != 0)
        s.sql += " and timestamp > " + std::to_string(bounds.after);
    if (bounds.before != 0)
        s.sql += " and timestamp < " + std::to_string(bounds.before);
    s.sql += ")  order by timestamp desc";
    // SQLite accepts an offset only after a limit, and "limit -1" means no limit. skip=20 with
    // size=0 gives "limit -1 offset 20".
    if (size != 0 || skip != 0)
        s.sql += " limit " + std::to_string(size != 0 ? size : -1);
    if (skip != 0)
        s.sql += " offset " + std::to_string(skip);
    return s;
}

// The first plan row must scan or search the time stamp index, and any TEMP B-TREE row, which is a
// sort step, voids the walk. The values are bound so the plan sees the same statement that will
// run.
bool WalksTimestampIndex(TSqliteConnection& db, const TRowStatement& statement) {
    auto st = db.prepare("explain query plan " + statement.sql);
    for (size_t i = 0; i < statement.values.size(); ++i)
        st->bindText(static_cast<int>(i + 1), statement.values[i]);
    const std::string scan = std::string("SCAN Messages USING INDEX ") + kTimestampIndex;
    const std::string search = std::string("SEARCH Messages USING INDEX ") + kTimestampIndex + " (";
    bool first = true;
    bool walks = false;
    while (st->step()) {
        const std::string detail = st->text("detail");
        if (first)
            walks = detail == scan || detail.rfind(search, 0) == 0;
        first = false;
        if (detail.find("TEMP B-TREE") != std::string::npos)
            walks = false;
    }
    return walks;
}

}  // namespace search
