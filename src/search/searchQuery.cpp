/*
 * Runs the database reads a search needs: the ids of conversations whose display name holds every
 * given name, each conversation's folded display-name words, and a lookup of one message's chat
 * name by id.
 */
#include "searchQuery.h"

#include <memory>

#include "queryText.h"

namespace search {

std::vector<int64_t> ConversationsNamed(TSqliteConnection& db,
                                        const std::vector<std::string>& names) {
    // The "1=1" lets every name append an "and" term; with no names the statement returns every
    // conversation id.
    std::string sql = "select id from Conversations where 1=1";
    for (size_t i = 0; i < names.size(); ++i)
        sql += " and displayname like ?";
    auto st = db.prepare(sql);
    for (size_t i = 0; i < names.size(); ++i)
        st->bindText(static_cast<int>(i + 1), "%" + names[i] + "%");
    std::vector<int64_t> ids;
    while (st->step())
        ids.push_back(st->columnInt64(0));
    return ids;
}

std::vector<std::pair<int64_t, std::vector<std::string>>> ConversationWords(TSqliteConnection& db) {
    auto st = db.prepare("select id, displayname from Conversations");
    std::vector<std::pair<int64_t, std::vector<std::string>>> convos;
    while (st->step())
        convos.emplace_back(st->columnInt64(0),
                            st->isNull(1) ? std::vector<std::string>()
                                          : FoldedWords(st->columnText(1)));
    return convos;
}

TChatnameLookup ChatnameReader(TSqliteConnection& db) {
    std::shared_ptr<TSqliteStatement> st;
    // The statement is prepared on the first call and kept in the lambda's own copy; reset after
    // each lookup lets it be bound again, and a missing row or a null chat name gives nothing.
    return [&db, st](int64_t id) mutable -> std::optional<std::string> {
        if (!st)
            st = db.prepare("select chatname from Messages where id = ?");
        st->bindInt64(1, id);
        std::optional<std::string> chatname;
        if (st->step() && !st->isNull(0))
            chatname = st->columnText(0);
        st->reset();
        return chatname;
    };
}

}  // namespace search
