// The condition of a message search: the body text, the people of the conversation and a
// time range, with every text bound as a value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mavSqlCondition.h"

// Splits a list of people. Names end at a comma, a blank or a control character; blanks and
// control characters before a name and after a comma are skipped. A name between double
// quotation marks keeps its blanks and commas ("" inside stands for one "). An empty place
// between two commas, or a comma at the very end, gives an empty name.
// Ann Lee,Bo -> Ann, Lee, Bo;  "Ann Lee",Bo -> Ann Lee, Bo
std::vector<std::string> SplitPeople(const std::string& people);

// "(1=1 and body_xml like ? and conversations.displayname like ? ... and timestamp > N and
// timestamp < N) " with '%' + value + '%' bound for each like: "%" and "_" in the texts stay
// wildcards, an apostrophe is an ordinary character. Empty texts and zero dates add nothing.
TSqlCondition BuildSearchCondition(const std::string& text, const std::string& people,
                                   int64_t afterDate, int64_t beforeDate);
