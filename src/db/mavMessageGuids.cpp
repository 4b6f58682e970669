#include "mavMessageGuids.h"

#include <sqlite3.h>

#include "mavSkypeDbController.h"

std::vector<std::string> ReadMessageGuids(TMavSkypeDbController& db, const std::string& skypeId,
                                          const TSqlCondition& where) {
    auto connection = db.makeDbConnection(skypeId, TSqliteConnection::ReadOnly);
    auto stmt = connection->prepare("select hex(guid) from Messages where guid is not null and (" +
                                    where.sql + ")");
    if (sqlite3_bind_parameter_count(stmt->handle()) != static_cast<int>(where.params.size()))
        throw TSqliteError("The condition's placeholders and values do not match");
    for (size_t i = 0; i < where.params.size(); ++i)
        stmt->bindText(static_cast<int>(i + 1), where.params[i]);
    std::vector<std::string> guids;
    while (stmt->step())
        guids.push_back(stmt->columnText(0));
    return guids;
}
