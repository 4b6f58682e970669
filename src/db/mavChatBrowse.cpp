#include "mavChatBrowse.h"

#include <algorithm>
#include <sstream>

#include "mavSkypeDbController.h"
#include "mavProfileLookup.h"

namespace {

// The messages a search can return.
const char kSearchable[] = "type = 61 and body_xml is not null and body_xml <> ''";

// The chats' names and activity, with the title and the stored participants beside them;
// where, when given, narrows the messages read.
std::string chatsSql(const std::string& where = std::string()) {
    return std::string(
               "select g.chatname, g.n, g.last, "
               "coalesce((select displayname from Conversations where id = g.convo), '') "
               "as title, "
               "coalesce((select participants from Chats where name = g.chatname limit 1), '') "
               "as participants "
               "from (select chatname, count(*) as n, max(timestamp) as last, "
               "max(convo_id) as convo from Messages where chatname is not null and ") +
           where + kSearchable + " group by chatname) as g";
}

std::string likeEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> splitBlanks(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

TChatSummary readChat(TSqliteStatement& row, TProfileLookupSource& lookup) {
    TChatSummary chat;
    chat.name = row.columnText(0);
    chat.messages = row.columnInt64(1);
    chat.lastTimeStamp = row.columnInt64(2);
    chat.title = row.columnText(3);
    // A stored list naming one participant or none says less than the chat name does.
    std::string participants = row.columnText(4);
    if (participants.find(' ') == std::string::npos)
        participants = lookup.getParticipants(chat.name);
    chat.participants = splitBlanks(participants);
    return chat;
}

struct TRowKey {
    int64_t id = 0;
    int64_t timestamp = 0;
};

std::vector<TRowKey> readKeys(TSqliteStatement& stmt) {
    std::vector<TRowKey> keys;
    while (stmt.step())
        keys.push_back({stmt.columnInt64(0), stmt.columnInt64(1)});
    return keys;
}

std::vector<int64_t> idsOf(const std::vector<TRowKey>& keys) {
    std::vector<int64_t> ids;
    ids.reserve(keys.size());
    for (const TRowKey& k : keys)
        ids.push_back(k.id);
    return ids;
}

// The chat's name, title and participants, without counting its messages; nullopt when no
// message a search can return names it.
std::optional<TChatSummary> findChat(TSqliteConnection& connection, const std::string& name) {
    auto stmt = connection.prepare(
        std::string("select ?1, 0, 0, "
                    "coalesce((select displayname from Conversations where id = m.convo_id), ''), "
                    "coalesce((select participants from Chats where name = ?1 limit 1), '') "
                    "from Messages as m where m.chatname = ?1 and ") +
        kSearchable + " limit 1");
    stmt->bindText(1, name);
    if (!stmt->step())
        return std::nullopt;
    auto lookup = TMavSkypeDbController::makeLookupSource(connection);
    return readChat(*stmt, *lookup);
}

}  // namespace

TChatListPage ListChats(TMavSkypeDbController& db, const std::string& skypeId, const std::string& text,
                    int64_t skip, int64_t size) {
    auto connection = db.makeDbConnection(skypeId, TSqliteConnection::ReadOnly);
    connection->exec("begin");
    std::string sql = chatsSql();
    if (!text.empty())
        sql += " where g.chatname like ?1 escape '\\' or title like ?1 escape '\\' or "
               "participants like ?1 escape '\\'";
    sql += " order by g.last desc, g.chatname";
    auto stmt = connection->prepare(sql);
    if (!text.empty())
        stmt->bindText(1, "%" + likeEscaped(text) + "%");
    auto lookup = TMavSkypeDbController::makeLookupSource(*connection);
    TChatListPage list;
    const int64_t from = std::max<int64_t>(skip, 0);
    while (stmt->step()) {
        const int64_t at = list.count++;
        if (at >= from && (size <= 0 || at < from + size))
            list.chats.push_back(readChat(*stmt, *lookup));
    }
    stmt.reset();
    lookup.reset();
    connection->exec("commit");
    return list;
}

std::optional<TChatSummary> FindChat(TMavSkypeDbController& db, const std::string& skypeId,
                                     const std::string& name) {
    auto connection = db.makeDbConnection(skypeId, TSqliteConnection::ReadOnly);
    return findChat(*connection, name);
}

std::optional<TMessageContext> ReadMessageContext(TMavSkypeDbController& db,
                                                  const std::string& skypeId,
                                                  const std::string& url, int64_t before,
                                                  int64_t after,
                                                  const TMessageRowsConsumer& consume) {
    if (url.size() < 3 || url[0] != 'x' || url.size() % 2 == 0 ||
        !std::all_of(url.begin() + 1, url.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    auto connection = db.makeDbConnection(skypeId, TSqliteConnection::ReadOnly);
    connection->exec("begin");
    // "guid is not null" lets the partial index of the GUIDs serve the look-up.
    auto found = connection->prepare(
        std::string("select id, timestamp, chatname from Messages where guid is not null and "
                    "guid = ?1 and chatname is not null and ") +
        kSearchable + " order by timestamp desc, id desc limit 1");
    found->bindBlob(1, GuidBlob(url));
    if (!found->step()) {
        connection->exec("commit");
        return std::nullopt;
    }
    const TRowKey hit{found->columnInt64(0), found->columnInt64(1)};
    const std::string chatName = found->columnText(2);
    found.reset();
    TMessageContext context;
    context.chat = *findChat(*connection, chatName);

    // One more than asked on each side tells whether more are there.
    const std::string common =
        std::string("select id, timestamp from Messages where chatname = ?1 and ") + kSearchable;
    auto earlier = connection->prepare(
        common + " and timestamp <= ?2 and (timestamp < ?2 or id < ?3) "
                 "order by timestamp desc, id desc limit ?4");
    auto later = connection->prepare(
        common + " and timestamp >= ?2 and (timestamp > ?2 or id > ?3) "
                 "order by timestamp, id limit ?4");
    for (auto* stmt : {earlier.get(), later.get()}) {
        stmt->bindText(1, chatName);
        stmt->bindInt64(2, hit.timestamp);
        stmt->bindInt64(3, hit.id);
        stmt->bindInt64(4, (stmt == earlier.get() ? before : after) + 1);
    }
    std::vector<TRowKey> keysBefore = readKeys(*earlier);
    std::vector<TRowKey> keysAfter = readKeys(*later);
    earlier.reset();
    later.reset();
    context.hasEarlier = static_cast<int64_t>(keysBefore.size()) > before;
    context.hasLater = static_cast<int64_t>(keysAfter.size()) > after;
    keysBefore.resize(std::min<size_t>(keysBefore.size(), static_cast<size_t>(before)));
    keysAfter.resize(std::min<size_t>(keysAfter.size(), static_cast<size_t>(after)));
    std::vector<int64_t> ids;
    ids.reserve(keysBefore.size() + 1 + keysAfter.size());
    for (auto k = keysBefore.rbegin(); k != keysBefore.rend(); ++k)
        ids.push_back(k->id);
    ids.push_back(hit.id);
    for (const TRowKey& k : keysAfter)
        ids.push_back(k.id);
    db.readRowsById(*connection, skypeId, ids, consume);
    connection->exec("commit");
    return context;
}

std::optional<TChatSummary> ReadChatMessages(TMavSkypeDbController& db, const std::string& skypeId,
                                             const std::string& name, int64_t beforeTime,
                                             int64_t size, bool& hasEarlier,
                                             const TMessageRowsConsumer& consume) {
    size = std::max<int64_t>(size, 1);
    auto connection = db.makeDbConnection(skypeId, TSqliteConnection::ReadOnly);
    connection->exec("begin");
    auto chat = findChat(*connection, name);
    if (!chat) {
        connection->exec("commit");
        return std::nullopt;
    }
    const std::string common =
        std::string("select id, timestamp from Messages where chatname = ?1 and ") + kSearchable;
    auto page = connection->prepare(common + (beforeTime > 0 ? " and timestamp < ?3" : "") +
                                    " order by timestamp desc, id desc limit ?2");
    page->bindText(1, name);
    page->bindInt64(2, size + 1);
    if (beforeTime > 0)
        page->bindInt64(3, beforeTime);
    std::vector<TRowKey> keys = readKeys(*page);
    page.reset();
    hasEarlier = static_cast<int64_t>(keys.size()) > size;
    if (hasEarlier) {
        // The next page starts before a second: a second cut by the page's end goes whole to
        // the next page, or, filling this one alone, whole into this one.
        const int64_t cut = keys[static_cast<size_t>(size)].timestamp;
        keys.resize(static_cast<size_t>(size));
        while (!keys.empty() && keys.back().timestamp == cut)
            keys.pop_back();
        if (keys.empty()) {
            auto second = connection->prepare(common +
                                              " and timestamp = ?2 order by id desc");
            second->bindText(1, name);
            second->bindInt64(2, cut);
            keys = readKeys(*second);
            second = connection->prepare(common + " and timestamp < ?2 limit 1");
            second->bindText(1, name);
            second->bindInt64(2, cut);
            hasEarlier = second->step();
        }
    }
    db.readRowsById(*connection, skypeId, idsOf(keys), consume);
    connection->exec("commit");
    return chat;
}

bool ReadWholeChat(TMavSkypeDbController& db, const std::string& skypeId, const std::string& name,
                   const TMessageRowsConsumer& consume) {
    if (!FindChat(db, skypeId, name))
        return false;
    db.queryMessages(skypeId, TSqlCondition{"chatname = ?", {name}}, 0, 0, consume);
    return true;
}
