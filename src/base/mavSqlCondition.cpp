/*
 * Builds readable log text from a condition with bound values, and builds the open or closed time
 * range on message timestamps. The range carries no parameters, since its only values are integers
 * formatted into the text.
 */
#include "mavSqlCondition.h"

std::string ReadableCondition(const TSqlCondition& condition) {
    const std::string& sql = condition.sql;
    std::string out;
    out.reserve(sql.size() + 16 * condition.params.size());
    size_t next = 0;  // next value to inline
    char quote = 0;   // the quote character of the literal we are in, or 0
    // With params {"it's"}, "a = ? and b = '?'" becomes "a = 'it''s' and b = '?'", because the
    // second "?" is met while quote holds the apostrophe.
    for (char c : sql) {
        if (quote) {
            if (c == quote)
                quote = 0;  // a doubled quote closes and reopens: same result
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?' && next < condition.params.size()) {
            out += '\'';
            for (char v : condition.params[next++]) {
                if (v == '\'')
                    out += '\'';
                out += v;
            }
            out += '\'';
            continue;
        }
        out += c;
    }
    return out;
}

TSqlCondition TimeRangeCondition(int64_t afterDate, int64_t beforeDate) {
    std::string condition;
    if (afterDate > 0)
        condition = "messages.timestamp > " + std::to_string(afterDate) + " ";
    if (beforeDate > 0) {
        if (!condition.empty())
            condition += "and ";
        condition += "messages.timestamp < " + std::to_string(beforeDate);
    }
    return TSqlCondition{condition, {}};
}

bool TimeRangeHasBound(int64_t afterDate, int64_t beforeDate) {
    return afterDate > 0 || beforeDate > 0;
}
