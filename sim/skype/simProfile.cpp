#include "simProfile.h"

#include <QDir>
#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>

#include "profileSchema.h"
#include "simDb.h"

namespace sim {

namespace {

// Each byte is the low 8 bits of one 64-bit draw, written as two lower-case hex digits with the
// high nibble first. A byte 0xa7 gives "a7", so the result has 2*bytes characters: 8 bytes give
// the 16 digits of a dialog name and 32 give the 64 of a message guid.
std::string randomHex(std::mt19937_64& rng, size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(rng() & 0xff);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads two characters at a time; the loop needs i+1 inside the string, so an odd trailing
// character is ignored and "abc" gives the single byte 0xab.
std::vector<unsigned char> hexToBytes(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Splits on any run of whitespace and drops empty pieces, so "  alice  bob " gives alice and bob,
// and an empty string gives an empty list; participants columns are read back this way.
std::vector<std::string> splitBlanks(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// Puts the separator only between items: {"a","b","c"} with ", " gives "a, b, c", and no items
// give an empty string.
std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : "") + items[i];
    return out;
}

// Participants that a chat name shows: "#alice/$bob;0011..." -> alice bob, "#alice/$0a1b..."
// -> alice.
std::vector<std::string> participantsFromName(const std::string& name) {
    std::vector<std::string> out;
    // A name that does not start with '#' or has no "/$" yields no participants; addMessage then
    // builds the list from the account and the author alone.
    if (name.size() < 2 || name[0] != '#')
        return out;
    auto slash = name.find("/$");
    if (slash == std::string::npos)
        return out;
    // Trace for "#alice/$bob;0011": slash is 6, so this takes 5 characters from index 1, "alice";
    // the semicolon at 11 then gives 11-6-2 = 3 characters from index 8, "bob".
    out.push_back(name.substr(1, slash - 1));
    auto semicolon = name.find(';', slash);
    if (semicolon != std::string::npos)
        out.push_back(name.substr(slash + 2, semicolon - slash - 2));
    // Drops empty handles, as in "#/$bob;..." where nothing stands before the slash.
    out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
    return out;
}

// Whole seconds since the epoch from std::time; createChat and addMessage use it for the
// timestamps they write.
int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// A '+' is kept only while nothing has been kept yet, so "1+2" gives "12".
std::string normalizePhone(const std::string& phone) {
    std::string out;
    for (char c : phone) {
        if (c >= '0' && c <= '9')
            out += c;
        else if (c == '+' && out.empty())
            out += c;
    }
    // A lone "+" left by input such as "+ ( )" becomes empty, as does input with no digits at all.
    return out == "+" ? std::string() : out;
}

// Every other byte, including each byte of a multi-byte UTF-8 character, passes through unchanged.
std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void createProfileDatabase(const Paths& paths, const std::string& account) {
    // The account name is checked first, so an unusable name fails before any folder is made;
    // mkpath also succeeds when the folder already exists.
    checkAccountName(account);
    if (!QDir().mkpath(QString::fromStdString(paths.accountFolder(account))))
        throw std::runtime_error("Cannot create " + paths.accountFolder(account));
    // Only this open passes create as true, so the main.db file is made here; every other Profile
    // call opens it with create false.
    Database db(paths.accountDb(account), true);
    db.exec(kProfileSchemaSql);
}

std::string dialogChatName(const std::string& me, const std::string& partner,
                           std::mt19937_64& rng) {
    // For me "alice" and partner "bob" this gives "#alice/$bob;" plus 16 hex digits.
    // participantsFromName turns that back into alice and bob, and the ';' makes the chat count as
    // a dialog while it has two participants.
    return "#" + me + "/$" + partner + ";" + randomHex(rng, 8);
}

Profile::Profile(Paths paths, std::string account, std::string fullName)
    : paths_(std::move(paths)),
      account_(std::move(account)),
      fullName_(std::move(fullName)),
      rng_(std::random_device{}()) {
    // An empty account is refused before any folder or database is made. The database is created
    // here so that later calls can open it without create.
    if (account_.empty())
        throw std::runtime_error("No account is signed in");
    createProfileDatabase(paths_, account_);
}

User Profile::self() const {
    // Falls back to the handle when no full name was given, and carries no phone numbers.
    return User{account_, fullName_.empty() ? account_ : fullName_};
}

std::optional<User> Profile::user(const std::string& handle) {
    Database db(dbPath(), false);
    return findUser(db, handle);
}

User Profile::userOrStranger(const std::string& handle) {
    Database db(dbPath(), false);
    return findUserOrStranger(db, handle);
}

User Profile::findUserOrStranger(Database& db, const std::string& handle) {
    auto u = findUser(db, handle);
    // A stranger gets the handle as both handle and full name, so the name shown for a non-empty
    // handle is never empty.
    return u ? *u : User{handle, handle};
}

std::optional<User> Profile::findUser(Database& db, const std::string& handle) {
    // The account itself is answered from memory, even when Contacts also has a row for its
    // handle.
    if (handle == account_)
        return self();
    auto st = db.prepare(
        "select skypename, fullname, displayname, phone_home, phone_office, phone_mobile "
        "from Contacts where skypename = ?1 order by id limit 1");
    st.bind(1, handle);
    if (!st.step())
        return std::nullopt;
    // Columns map to handle, full name, then home, office and mobile phone; displayname (column 2)
    // is used only when fullname is empty.
    User u{st.text(0), st.text(1), st.text(3), st.text(4), st.text(5)};
    if (u.fullName.empty())
        u.fullName = st.text(2);
    return u;
}

void Profile::setContact(const User& u) {
    Database db(dbPath(), false);
    // The lookup and the following update or insert share one immediate transaction, so no other
    // writer can add the same handle between the two steps.
    db.exec("BEGIN IMMEDIATE");
    auto find = db.prepare("select id from Contacts where skypename = ?1");
    find.bind(1, u.handle);
    bool exists = find.step();
    // When several rows share the handle, the first row the select returns is the one updated.
    int64_t id = exists ? find.int64(0) : 0;
    auto st = db.prepare(
        exists ? "update Contacts set fullname = ?2, displayname = ?2, phone_home = ?3, "
                 "phone_home_normalized = ?4, phone_office = ?5, phone_office_normalized = ?6, "
                 "phone_mobile = ?7, phone_mobile_normalized = ?8 where id = ?1"
               : "insert into Contacts (skypename, fullname, displayname, phone_home, "
                 "phone_home_normalized, phone_office, phone_office_normalized, phone_mobile, "
                 "phone_mobile_normalized, is_permanent, type, is_authorized) "
                 "values (?9, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 1, 1)");
    // Parameter numbers are shared by both statements: ?1, the row id, is bound only for the
    // update, and ?9, the handle, only for the insert. ?2 fills both fullname and displayname, and
    // each phone is stored raw next to its normalizePhone form.
    if (exists)
        st.bind(1, id);
    st.bind(2, u.fullName);
    st.bind(3, u.phoneHome).bind(4, normalizePhone(u.phoneHome));
    st.bind(5, u.phoneOffice).bind(6, normalizePhone(u.phoneOffice));
    st.bind(7, u.phoneMobile).bind(8, normalizePhone(u.phoneMobile));
    if (!exists)
        st.bind(9, u.handle);
    st.step();
    db.exec("COMMIT");
}

void Profile::setAuthorized(const std::string& handle, bool authorized) {
    Database db(dbPath(), false);
    db.exec("BEGIN IMMEDIATE");
    auto update = db.prepare("update Contacts set is_authorized = ?2 where skypename = ?1");
    update.bind(1, handle).bind(2, int64_t{authorized});
    update.step();
    // sqlite3_changes counts the rows changed by the update just run, so a new contact is inserted
    // only when no row had the handle. setAuthorized("bob", true) on an unknown bob adds a row
    // whose fullname and displayname are "bob".
    if (sqlite3_changes(db.handle()) == 0) {
        auto insert = db.prepare(
            "insert into Contacts (skypename, fullname, displayname, is_permanent, type, "
            "is_authorized) values (?1, ?1, ?1, 1, 1, ?2)");
        insert.bind(1, handle).bind(2, int64_t{authorized});
        insert.step();
    }
    db.exec("COMMIT");
}

std::vector<Chat> Profile::chats() {
    Database db(dbPath(), false);
    // Newest activity first; id desc orders chats that were touched in the same second.
    auto st = db.prepare(
        "select name, friendlyname, topic, participants from Chats "
        "order by activity_timestamp desc, id desc");
    std::vector<Chat> out;
    while (st.step())
        out.push_back(Chat{st.text(0), st.text(1), st.text(2), splitBlanks(st.text(3))});
    return out;
}

std::optional<Chat> Profile::chat(const std::string& name) {
    Database db(dbPath(), false);
    // order by id limit 1 returns the oldest row when a name repeats.
    auto st = db.prepare(
        "select name, friendlyname, topic, participants from Chats where name = ?1 "
        "order by id limit 1");
    st.bind(1, name);
    if (!st.step())
        return std::nullopt;
    return Chat{st.text(0), st.text(1), st.text(2), splitBlanks(st.text(3))};
}

std::vector<User> Profile::members(const Chat& chat) {
    // One Database serves every lookup. Members keep the stored order, and handles with no contact
    // row come back named by their handle.
    Database db(dbPath(), false);
    std::vector<User> out;
    for (const auto& handle : chat.participants)
        out.push_back(findUserOrStranger(db, handle));
    return out;
}

Chat Profile::createChatWith(const std::string& handle) {
    if (handle.empty())
        throw std::runtime_error("No handle given");
    // An existing chat is reused only when it looks like a dialog: exactly two participants, a ';'
    // in its name, and both this handle and the account among them.
    for (const auto& c : chats())
        if (c.participants.size() == 2 && c.name.find(';') != std::string::npos &&
            std::find(c.participants.begin(), c.participants.end(), handle) !=
                c.participants.end() &&
            std::find(c.participants.begin(), c.participants.end(), account_) !=
                c.participants.end())
            return c;
    std::string name = dialogChatName(account_, handle, rng_);
    // With an empty author, addMessage creates the Conversations and Chats rows but writes no
    // message; chat() then reads back the stored row, friendly name included.
    addMessage(name, "", "");
    return *chat(name);
}

std::string Profile::othersNames(Database& db, const std::vector<std::string>& participants,
                                 const std::string& separator) {
    std::vector<std::string> others;
    // Skips the account's own handle and resolves the others through Contacts. Others named "Bob
    // Smith" and stranger "carol" give "Bob Smith, carol" with ", "; with nobody else in the chat
    // the result is empty.
    for (const auto& h : participants)
        if (h != account_)
            others.push_back(findUserOrStranger(db, h).fullName);
    return join(others, separator);
}

int64_t Profile::insertChat(Database& db, const std::string& name,
                            const std::vector<std::string>& participants, const std::string& topic,
                            int64_t timestamp) {
    // A chat is a dialog only when its name has a ';' and it has exactly two participants, so a
    // dialog-shaped name with a third participant is treated as a group.
    const bool dialog = name.find(';') != std::string::npos && participants.size() == 2;
    const std::string displayName = othersNames(db, participants, " ");
    // The friendly name is the topic when one is given. Otherwise it is the other participants'
    // names, blank-separated for a dialog and comma-separated for a group, and in the end the chat
    // name itself when nobody else is in the chat.
    std::string friendlyName = !topic.empty() ? topic
                               : dialog       ? displayName
                                              : othersNames(db, participants, ", ");
    if (friendlyName.empty())
        friendlyName = name;
    auto convo = db.prepare(
        "insert into Conversations (is_permanent, identity, type, displayname, "
        "creation_timestamp, last_activity_timestamp) values (1, ?1, ?2, ?3, ?4, ?4)");
    // A dialog's conversation identity is its last participant, and any other chat uses its name.
    // The displayname is the topic, or else the blank-joined names of the others.
    convo.bind(1, dialog ? participants.back() : name)
        .bind(2, int64_t{dialog ? 1 : 2})
        .bind(3, topic.empty() ? displayName : topic)
        .bind(4, timestamp);
    convo.step();
    // Read right after the Conversations insert, before the Chats insert replaces it; the value
    // becomes the Chats row's conv_dbid.
    const int64_t convoId = db.lastInsertId();
    auto ins = db.prepare(
        "insert into Chats (is_permanent, name, conv_dbid, participants, posters, "
        "friendlyname, topic, type, timestamp, activity_timestamp) "
        "values (1, ?1, ?2, ?3, '', ?4, ?5, ?6, ?7, ?7)");
    ins.bind(1, name).bind(2, convoId).bind(3, join(participants, " "));
    ins.bind(4, friendlyName).bind(5, topic).bind(6, int64_t{dialog ? 2 : 4}).bind(7, timestamp);
    ins.step();
    return convoId;
}

Chat Profile::createChat(const std::string& name, const std::vector<std::string>& members,
                         const std::string& topic) {
    if (name.empty())
        throw std::runtime_error("No chat name given");
    if (chat(name))
        throw std::runtime_error("There is a chat " + name + " already");
    // The account always comes first, then members in the given order with empty handles and
    // repeats dropped: members {"bob", "", "bob", "carol"} give the account, bob and carol.
    std::vector<std::string> participants = {account_};
    for (const auto& h : members)
        if (!h.empty() &&
            std::find(participants.begin(), participants.end(), h) == participants.end())
            participants.push_back(h);
    Database db(dbPath(), false);
    db.exec("BEGIN IMMEDIATE");
    // A failure in insertChat rolls back the whole transaction, so no Conversations row is left
    // without its Chats row; the error then goes on to the caller.
    try {
        insertChat(db, name, participants, topic, now());
        db.exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return *chat(name);
}

StoredMessage Profile::addMessage(const std::string& chatName, const std::string& author,
                                  const std::string& text) {
    if (chatName.empty())
        throw std::runtime_error("No chat name given");
    int64_t ts = now();
    Database db(dbPath(), false);
    db.exec("BEGIN IMMEDIATE");
    try {
        auto find =
            db.prepare("select id, conv_dbid, participants, topic from Chats where name = ?1");
        find.bind(1, chatName);
        std::vector<std::string> participants;
        std::string topic;
        int64_t chatId = 0, convoId = 0;
        // An existing chat supplies its ids, stored participants and topic; for a new chat the
        // participants come only from its name.
        if (find.step()) {
            chatId = find.int64(0);
            convoId = find.int64(1);
            participants = splitBlanks(find.text(2));
            topic = find.text(3);
        } else {
            participants = participantsFromName(chatName);
        }
        auto addParticipant = [&](const std::string& h) {
            if (!h.empty() &&
                std::find(participants.begin(), participants.end(), h) == participants.end())
                participants.push_back(h);
        };
        // The account and then the author are added when missing, so a message from a new handle
        // widens the chat; an empty author adds nobody.
        addParticipant(account_);
        addParticipant(author);

        // Judged after the author has joined, so a third author in a dialog-shaped chat makes this
        // message a group message.
        bool dialog = chatName.find(';') != std::string::npos && participants.size() == 2;
        // chatId stays 0 when the select found no row, and then the chat is created with this
        // message's timestamp.
        if (chatId == 0) {
            convoId = insertChat(db, chatName, participants, "", ts);
        } else {
            // A group chat's topic stays its name; other chats are named after who is in them.
            const std::string displayName =
                topic.empty() ? othersNames(db, participants, " ") : topic;
            // Stores the possibly widened participant list and moves the activity time, which
            // changes where the chat sorts in chats().
            auto upd = db.prepare(
                "update Chats set participants = ?2, activity_timestamp = ?3 where id = ?1");
            upd.bind(1, chatId).bind(2, join(participants, " ")).bind(3, ts);
            upd.step();
            auto conv = db.prepare(
                "update Conversations set displayname = ?2, last_activity_timestamp = ?3 "
                "where id = ?1");
            conv.bind(1, convoId).bind(2, displayName).bind(3, ts);
            conv.step();
        }

        StoredMessage m;
        m.chatName = chatName;
        m.timestamp = ts;
        // An empty author writes no Messages row; the returned message then holds only chatName
        // and timestamp.
        if (!author.empty()) {
            // The same 32 random bytes become the guid text ("x" plus 64 hex digits) and, through
            // hexToBytes, the blob stored in the guid column.
            std::string hex = randomHex(rng_, 32);
            m.guid = "x" + hex;
            m.author = author;
            m.fromDisplayName = findUserOrStranger(db, author).fullName;
            m.body = text;
            bool outgoing = author == account_;
            auto msg = db.prepare(
                "insert into Messages (is_permanent, convo_id, chatname, author, from_dispname, "
                "author_was_live, guid, dialog_partner, timestamp, type, sending_status, "
                "consumption_status, body_xml, participant_count, chatmsg_type, chatmsg_status, "
                "body_is_rawxml) values (1, ?1, ?2, ?3, ?4, 1, ?5, ?6, ?7, 61, ?8, ?9, ?10, ?11, "
                "3, "
                "?12, 1)");
            msg.bind(1, convoId).bind(2, chatName).bind(3, author).bind(4, m.fromDisplayName);
            msg.bindBlob(5, hexToBytes(hex));
            // In a dialog, dialog_partner is the last participant for the account's own messages
            // and the author for others; group messages store NULL.
            if (dialog)
                msg.bind(6, outgoing ? participants.back() : author);
            else
                msg.bindNull(6);
            msg.bind(7, ts);
            // Outgoing and incoming messages differ in sending_status (2 or NULL),
            // consumption_status (0 or 1) and chatmsg_status (2 or 4).
            if (outgoing)
                msg.bind(8, int64_t{2});
            else
                msg.bindNull(8);
            msg.bind(9, int64_t{outgoing ? 0 : 1});
            // body_xml holds the escaped text while m.body keeps it as typed, so "a<b" is stored
            // as "a&lt;b".
            msg.bind(10, xmlEscape(text));
            msg.bind(11, static_cast<int64_t>(participants.size()));
            msg.bind(12, int64_t{outgoing ? 2 : 4});
            msg.step();
        }
        db.exec("COMMIT");
        return m;
    } catch (...) {
        // Rolls back the chat and message writes together before the exception reaches the caller.
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace sim
