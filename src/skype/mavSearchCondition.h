// The condition of a message search: the body text, the people of the conversation and a
// time range, with every text bound as a value.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "mavSqlCondition.h"

// Splits a list of people. Names end at a comma, a blank or a control character; blanks and
// control characters before a name and after a comma are skipped. A name between double
// quotation marks keeps its blanks and commas ("" inside stands for one "). An empty place
// between two commas, or a comma at the very end, gives an empty name.
// Ann Lee,Bo -> Ann, Lee, Bo;  "Ann Lee",Bo -> Ann Lee, Bo
// More than maxNames names fail with "Too many names in people (at most N)" as soon as the
// name after the last allowed one starts.
std::vector<std::string> SplitPeople(const std::string& people, size_t maxNames = SIZE_MAX);

// Most names a search's people filter may hold: each one is a condition of its own.
inline constexpr size_t MAX_PEOPLE_NAMES = 50;

// "(1=1 and body_xml like ? and conversations.displayname like ? ... and timestamp > N and
// timestamp < N) " with '%' + value + '%' bound for each like: "%" and "_" in the texts stay
// wildcards, an apostrophe is an ordinary character. Empty texts and zero dates add nothing.
// Fails for a text or name holding a NUL character (the database's LIKE would stop reading the
// pattern there) and for more than MAX_PEOPLE_NAMES names.
TSqlCondition BuildSearchCondition(const std::string& text, const std::string& people,
                                   int64_t afterDate, int64_t beforeDate);
