// The parts of a search that read the database: the people filter and the chat names that
// break ties.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexData.h"
#include "sqliteDb.h"

namespace search {

// Ids of the conversations whose display name holds every name, as the row statement's
// "conversations.displayname like '%name%'" terms decide on the joined row.
std::vector<int64_t> ConversationsNamed(TSqliteConnection& db,
                                        const std::vector<std::string>& names);

// Every conversation's id with the folded words of its display name, as a query's in: reads
// them on the joined row.
std::vector<std::pair<int64_t, std::vector<std::string>>> ConversationWords(TSqliteConnection& db);

// Reads chat names on db; valid while db is open.
TChatnameLookup ChatnameReader(TSqliteConnection& db);

}  // namespace search
