// What the index must know of the database to return rows in the order SQLite returns them:
// the search's row statement walks IX_Messages_timestamp (timestamp, chatname) backwards, so
// rows with the same time stamp come by chat name, then by id, both descending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexData.h"
#include "sqliteDb.h"

namespace search {

// Fails with TIndexUnsupported unless the database keeps text as UTF-8, Messages.id is the
// rowid, and IX_Messages_timestamp is a full index on (timestamp, chatname), ascending, with
// the binary collation.
void RequireTimestampIndex(TSqliteConnection& db);

// The search's row statement as the cache controller runs it, with its values.
struct TRowStatement {
    std::string sql;
    std::vector<std::string> values;
};
TRowStatement SearchRowStatement(const std::string& text, const std::vector<std::string>& people,
                                 const TDateBounds& bounds, int64_t skip, int64_t size);

// True when SQLite runs the statement as one walk down IX_Messages_timestamp, with no sort
// step: the only plan whose order the index reproduces.
bool WalksTimestampIndex(TSqliteConnection& db, const TRowStatement& statement);

}  // namespace search
