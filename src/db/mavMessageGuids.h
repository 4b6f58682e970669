// The GUIDs of a set of messages, read before they are deleted so that their cloud copies can
// be deleted too.
#pragma once

#include <string>
#include <vector>

#include "mavSqlCondition.h"

class TMavSkypeDbController;

// The GUIDs of the messages of the condition in the account's database (every message type),
// as upper-case hexadecimal digits: the form the delete by GUID takes.
std::vector<std::string> ReadMessageGuids(TMavSkypeDbController& db, const std::string& skypeId,
                                          const TSqlCondition& where);
