/*
 * Fills a profile's SQLite database with made-up contacts, conversations, chats and messages, all
 * drawn from one Rng seeded with o.seed, so the same options and the same starting profile give
 * the same rows. generateHistory checks the options, runs the schema script, loosens journaling
 * for speed and does everything in one transaction. Contacts come first, then chat plans with
 * their Conversations and Chats rows, then messages in time order, and finally each chat's first
 * and last message times. Any exception rolls back and is rethrown; on success the saved journal
 * mode is restored and the counts and elapsed seconds are returned.
 */
#include "historyGenerator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "profileSchema.h"
#include "simDb.h"

namespace sim {

namespace {

// xoshiro256** seeded through splitmix64: the same seed gives the same sequence everywhere.
class Rng {
  public:
    // Each of the four state words comes from the seed advanced by a fixed step and then mixed, so
    // the whole state follows from the one seed.
    explicit Rng(uint64_t seed) {
        for (auto& s : s_) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            s = z ^ (z >> 31);
        }
    }
    // The result is scrambled from s_[1] as it stood before the state words are stirred together
    // for the next call.
    uint64_t next() {
        uint64_t result = rotl(s_[1] * 5, 7) * 9;
        uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // 0 .. n-1
    uint64_t below(uint64_t n) {
        // Multiplies the 64-bit output by n in 128 bits and keeps the high half, which maps it
        // onto 0..n-1 without a division. Example: next() = 2^63 and n = 10 give 5. n = 0 gives 0.
        return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
    // Small indexes far more often than large ones.
    uint64_t skewed(uint64_t n) { return below(n) * below(n) / n; }
    // True with the chance per10000 / 10000.
    bool chance(unsigned per10000) { return below(10000) < per10000; }

  private:
    // k is 7 or 45 here and never 0, so the shift by 64 - k stays below 64.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::array<uint64_t, 4> s_{};
};

// display may hold non-ASCII UTF-8 and is what names show; ascii builds the handles, so every
// handle is plain ASCII.
struct Name {
    const char* display;
    const char* ascii;
};

constexpr Name kFirstNames[] = {
    {"Anna", "anna"},     {"Ben", "ben"},        {"Clara", "clara"},   {"David", "david"},
    {"Emma", "emma"},     {"Felix", "felix"},    {"Grace", "grace"},   {"Henry", "henry"},
    {"Isabel", "isabel"}, {"Jack", "jack"},      {"Kate", "kate"},     {"Liam", "liam"},
    {"Maria", "maria"},   {"Noah", "noah"},      {"Olivia", "olivia"}, {"Peter", "peter"},
    {"Rosa", "rosa"},     {"Sam", "sam"},        {"Tom", "tom"},       {"Vera", "vera"},
    {"José", "jose"},     {"Jürgen", "juergen"}, {"Zoë", "zoe"},       {"François", "francois"},
    {"Łukasz", "lukasz"}, {"Иван", "ivan"},      {"Ольга", "olga"},    {"Søren", "soren"},
    {"Chloé", "chloe"},   {"Mateo", "mateo"},    {"Nina", "nina"},     {"Oscar", "oscar"},
};
// Two entries share the ascii form petrov; the numbering of handles in generateHistory keeps their
// handles apart.
constexpr Name kLastNames[] = {
    {"Smith", "smith"},    {"Jones", "jones"},       {"Brown", "brown"},    {"Taylor", "taylor"},
    {"Wilson", "wilson"},  {"Clarke", "clarke"},     {"Walker", "walker"},  {"Hughes", "hughes"},
    {"Novak", "novak"},    {"Kowalski", "kowalski"}, {"Rossi", "rossi"},    {"Fischer", "fischer"},
    {"Müller", "mueller"}, {"Núñez", "nunez"},       {"Petrov", "petrov"},  {"Петров", "petrov"},
    {"Dubois", "dubois"},  {"Larsen", "larsen"},     {"O'Brien", "obrien"}, {"García", "garcia"},
};

// Common words, already in their stored (XML-escaped) form.
constexpr std::string_view kWords[] = {
    "the",         "to",
    "and",         "a",
    "I",           "you",
    "it",          "of",
    "is",          "that",
    "in",          "we",
    "for",         "on",
    "this",        "have",
    "be",          "are",
    "not",         "with",
    "just",        "so",
    "do",          "can",
    "what",        "at",
    "will",        "me",
    "my",          "was",
    "but",         "if",
    "get",         "all",
    "know",        "up",
    "about",       "think",
    "out",         "there",
    "like",        "good",
    "now",         "yes",
    "no",          "ok",
    "time",        "see",
    "go",          "one",
    "today",       "tomorrow",
    "meeting",     "call",
    "later",       "thanks",
    "please",      "project",
    "work",        "send",
    "file",        "check",
    "new",         "great",
    "sure",        "maybe",
    "need",        "want",
    "let",         "us",
    "them",        "when",
    "how",         "why",
    "where",       "who",
    "here",        "back",
    "after",       "before",
    "morning",     "evening",
    "night",       "week",
    "weekend",     "friday",
    "monday",      "office",
    "home",        "lunch",
    "coffee",      "dinner",
    "team",        "client",
    "report",      "draft",
    "review",      "update",
    "release",     "build",
    "test",        "bug",
    "fix",         "deadline",
    "schedule",    "plan",
    "idea",        "question",
    "answer",      "problem",
    "issue",       "budget",
    "invoice",     "contract",
    "price",       "order",
    "delivery",    "travel",
    "flight",      "hotel",
    "train",       "car",
    "late",        "early",
    "soon",        "again",
    "really",      "very",
    "much",        "more",
    "some",        "any",
    "every",       "still",
    "already",     "also",
    "only",        "then",
    "than",        "well",
    "right",       "sorry",
    "hello",       "hi",
    "bye",         "cheers",
    "lol",         "haha",
    "nice",        "cool",
    "fine",        "busy",
    "free",        "ready",
    "done",        "happy",
    "birthday",    "holiday",
    "photo",       "video",
    "link",        "email",
    "phone",       "number",
    "address",     "document",
    "slides",      "notes",
    "agenda",      "minutes",
    "summary",     "feedback",
    "approval",    "don&apos;t",
    "it&apos;s",   "I&apos;m",
    "can&apos;t",  "that&apos;s",
    "we&apos;re",  "let&apos;s",
    "you&apos;re", "&quot;final&quot;",
    "Q&amp;A",     "R&amp;D",
};

// These words go into bodies as they stand, without escaping; none holds an XML special character.
// They are multi-byte UTF-8, emoji included.
constexpr std::string_view kForeign[] = {
    "café",      "über", "naïve", "déjà vu", "Grüße",     "schön", "привет", "спасибо",
    "до завтра", "😀",    "👍",     "🎉",       "¿qué tal?", "señor", "Zürich", "Kraków",
};

// File names shown in file-transfer message bodies, both in the alt text and as the file element's
// text.
constexpr std::string_view kFiles[] = {
    "report.pdf", "slides.pptx", "budget.xlsx", "photo.jpg", "notes.txt", "contract.docx",
};

// Unix seconds; message times are spread evenly across this range.
constexpr int64_t kHistoryStart = 1325376000;  // 2012-01-01
constexpr int64_t kHistoryEnd = 1703980800;    // 2023-12-31

struct Contact {
    std::string handle;
    std::string fullName;
};

// firstTs and lastTs stay 0 until a message lands in the chat; real times are never 0 because they
// start at kHistoryStart.
struct ChatPlan {
    std::string name;
    std::vector<int> members;  // indexes into contacts; the account itself is not listed
    bool dialog = false;
    int64_t convoId = 0;
    int64_t firstTs = 0;
    int64_t lastTs = 0;
};

// Two hex digits per byte, taken from the low 8 bits of a draw; hex(rng, 8) gives 16 characters.
std::string hex(Rng& rng, int bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        auto b = rng.next() & 0xff;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Builds numbers shaped like "+44 (512) 345-6789": a prefix, an area code of 200..999, three
// digits of 100..999 and four of 1000..9999.
std::string phone(Rng& rng) {
    static const char* prefixes[] = {"+1 ", "+44 ", "+49 ", "+7 ", "+33 "};
    std::string p = prefixes[rng.below(5)];
    p += "(" + std::to_string(200 + rng.below(800)) + ") ";
    p += std::to_string(100 + rng.below(900)) + "-" + std::to_string(1000 + rng.below(9000));
    return p;
}

// Keeps digits, plus a plus sign only while nothing has been kept before it. Example: "+44 (512)
// 345-6789" gives "+445123456789"; an empty number stays empty.
std::string normalized(const std::string& p) {
    std::string out;
    for (char c : p)
        if ((c >= '0' && c <= '9') || (c == '+' && out.empty()))
            out += c;
    return out;
}

void appendSentence(std::string& body, Rng& rng) {
    // 2 to 17 words.
    int words = 2 + static_cast<int>(rng.below(16));
    for (int i = 0; i < words; ++i) {
        if (i)
            body += ' ';
        // For each word there is a 1.5% chance of a foreign word. Otherwise there is a 0.8% chance
        // of an escaped entity ("&amp;" or "&lt;3" at even odds), and otherwise a common word,
        // biased toward the start of kWords.
        if (rng.chance(150)) {
            body += kForeign[rng.below(std::size(kForeign))];
        } else if (rng.chance(80)) {
            body += rng.chance(5000) ? "&amp;" : "&lt;3";
        } else {
            std::string_view w = kWords[rng.skewed(std::size(kWords))];
            // Only the sentence's first word is capitalized, and only when it starts with an ASCII
            // lowercase letter; foreign words and entities are never changed.
            if (i == 0 && w[0] >= 'a' && w[0] <= 'z') {
                body += static_cast<char>(w[0] - 'a' + 'A');
                body.append(w.substr(1));
            } else {
                body.append(w);
            }
        }
    }
    // An empty ending leaves the sentence without punctuation.
    static const char* ends[] = {".", "?", "!", "", "...", " :)"};
    body += ends[rng.below(6)];
}

}  // namespace

// Options are checked before the database is opened, so bad options throw before any file is
// touched.
HistoryStats generateHistory(const std::string& dbPath, const HistoryOptions& o) {
    if (o.account.empty())
        throw std::runtime_error("No account given");
    if (o.messages < 0)
        throw std::runtime_error("--messages must not be negative");
    if (o.contacts < 1)
        throw std::runtime_error("--contacts must be at least 1");
    if (o.chats < 1)
        throw std::runtime_error("--chats must be at least 1");
    auto started = std::chrono::steady_clock::now();
    // Used as the author name of the account's own messages.
    const std::string selfName = o.fullName.empty() ? o.account : o.fullName;
    Rng rng(o.seed);
    HistoryStats stats;

    Database db(dbPath, true);
    db.exec(kProfileSchemaSql);
    // The current journal mode is read before it is changed, so it can be put back after the
    // commit.
    std::string journalMode;
    {
        auto st = db.prepare("PRAGMA journal_mode");
        if (st.step())
            journalMode = st.text(0);
    }
    // A memory journal and no syncing trade crash safety for speed during the fill; a negative
    // cache_size is in KiB, here 128 MiB.
    db.exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-131072");
    // IMMEDIATE takes the write lock at the start rather than at the first write.
    db.exec("BEGIN IMMEDIATE");
    try {
        // Contacts, with handles not yet taken in this profile.
        std::set<std::string> taken{o.account};
        {
            // Handles already in the profile are avoided, so the generator can add to an existing
            // profile without clashing.
            auto st = db.prepare("select skypename from Contacts");
            while (st.step())
                taken.insert(st.text(0));
        }
        std::vector<Contact> contacts;
        auto insertContact = db.prepare(
            "insert into Contacts (is_permanent, type, skypename, fullname, displayname, "
            "phone_home, phone_home_normalized, phone_office, phone_office_normalized, "
            "phone_mobile, phone_mobile_normalized, emails, is_authorized, given_authlevel, "
            "popularity_ord) values (1, 1, ?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, 1, ?10)");
        for (int i = 0; i < o.contacts; ++i) {
            const Name& first = kFirstNames[rng.below(std::size(kFirstNames))];
            const Name& last = kLastNames[rng.below(std::size(kLastNames))];
            std::string base = std::string(first.ascii) + "." + last.ascii;
            std::string handle = base;
            // Example: with "anna.smith" taken, the loop tries "anna.smith2", then "anna.smith3",
            // and so on.
            for (int n = 2; taken.count(handle); ++n)
                handle = base + std::to_string(n);
            taken.insert(handle);
            Contact c{handle, std::string(first.display) + " " + last.display};
            // Home, office and mobile numbers appear with 40%, 30% and 70% chance; a missing
            // number and its normalized form are both bound as empty strings.
            std::string home = rng.chance(4000) ? phone(rng) : "";
            std::string office = rng.chance(3000) ? phone(rng) : "";
            std::string mobile = rng.chance(7000) ? phone(rng) : "";
            insertContact.bind(1, c.handle).bind(2, c.fullName);
            insertContact.bind(3, home).bind(4, normalized(home));
            insertContact.bind(5, office).bind(6, normalized(office));
            insertContact.bind(7, mobile).bind(8, normalized(mobile));
            // Half the contacts get an email address made from their handle.
            insertContact.bind(9, rng.chance(5000) ? handle + "@example.com" : "");
            insertContact.bind(10, static_cast<int64_t>(rng.below(1000)));
            insertContact.step();
            insertContact.reset();
            contacts.push_back(std::move(c));
        }
        stats.contacts = o.contacts;

        // Chats: mostly one-to-one with distinct contacts, the rest groups of 3 to 9 people.
        std::vector<ChatPlan> chats;
        // About 70% of chats are dialogs, with at least one, and never more dialogs than contacts,
        // so each dialog partner is different. Example: 10 chats and 50 contacts give 7 dialogs
        // and 3 groups; 10 chats and 5 contacts give 5 and 5.
        int dialogs = std::min(o.contacts, std::max(1, o.chats * 7 / 10));
        // With a single contact no group could have two different members, so every chat becomes a
        // dialog with that contact.
        if (o.contacts < 2)
            dialogs = o.chats;
        std::vector<int> order(contacts.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<int>(i);
        // Fisher-Yates shuffle of the contact indexes: dialogs take their partners in this random
        // order.
        for (size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[rng.below(i)]);
        for (int i = 0; i < o.chats; ++i) {
            ChatPlan c;
            if (i < dialogs) {
                c.dialog = true;
                // The modulo wraps only when there is one contact and several dialogs.
                c.members = {order[i % order.size()]};
                c.name = "#" + o.account + "/$" + contacts[c.members[0]].handle + ";" + hex(rng, 8);
            } else {
                // A group has 2 up to min(9, contacts) members. Groups exist only with two or more
                // contacts, so the bound passed to below is at least 1.
                int size =
                    2 + static_cast<int>(rng.below(std::min<size_t>(8, contacts.size() - 1)));
                std::vector<int> pool = order;
                for (int k = 0; k < size; ++k) {
                    // A partial shuffle of a copy of the order: each pick comes from the
                    // not-yet-chosen tail, so members are distinct.
                    auto pick = k + rng.below(pool.size() - k);
                    std::swap(pool[k], pool[pick]);
                    c.members.push_back(pool[k]);
                }
                // Half the groups are named with the account as creator, the rest with their first
                // member.
                std::string creator = rng.chance(5000) ? o.account : contacts[c.members[0]].handle;
                c.name = "#" + creator + "/$" + hex(rng, 8);
            }
            chats.push_back(std::move(c));
        }
        stats.chats = o.chats;

        auto insertConvo = db.prepare(
            "insert into Conversations (is_permanent, identity, type, displayname, "
            "given_displayname) values (1, ?1, ?2, ?3, ?4)");
        auto insertChat = db.prepare(
            "insert into Chats (is_permanent, name, conv_dbid, participants, posters, "
            "friendlyname, topic, type) values (1, ?1, ?2, ?3, ?3, ?4, ?5, ?6)");
        static const char* topics[] = {"Project",   "Family",           "Weekend trip",
                                       "Book club", "Release planning", "Café talk"};
        for (auto& c : chats) {
            // Example: members Anna Smith and Ben Jones give names "Anna Smith Ben Jones",
            // friendly "Anna Smith, Ben Jones", and participants made of the account followed by "
            // anna.smith ben.jones".
            std::string names, participants = o.account, friendly;
            for (int m : c.members) {
                names += (names.empty() ? "" : " ") + contacts[m].fullName;
                friendly += (friendly.empty() ? "" : ", ") + contacts[m].fullName;
                participants += " " + contacts[m].handle;
            }
            // Only groups can have a topic, with a 40% chance; the topic then also becomes the
            // chat's friendly name.
            std::string topic = !c.dialog && rng.chance(4000) ? topics[rng.below(6)] : "";
            // A dialog's conversation is identified by its partner's handle and a group's by its
            // chat name; the type is 1 for dialogs and 2 for groups.
            insertConvo.bind(1, c.dialog ? contacts[c.members[0]].handle : c.name);
            insertConvo.bind(2, int64_t{c.dialog ? 1 : 2}).bind(3, names);
            if (!topic.empty())
                insertConvo.bind(4, topic);
            insertConvo.step();
            insertConvo.reset();
            // The new conversation's row id links the chat, and later every message of it.
            c.convoId = db.lastInsertId();
            insertChat.bind(1, c.name).bind(2, c.convoId).bind(3, participants);
            insertChat.bind(4, topic.empty() ? friendly : topic).bind(5, topic);
            insertChat.bind(6, int64_t{c.dialog ? 2 : 4});
            insertChat.step();
            insertChat.reset();
        }

        // Indexes are cheaper to build once after a large fill than to keep up row by row.
        bool rebuildIndexes = o.messages >= 10000;
        // With 10000 messages or more, the three message indexes are dropped here and the schema
        // script is run again after the fill.
        if (rebuildIndexes)
            db.exec(
                "DROP INDEX IF EXISTS IX_Messages_timestamp; "
                "DROP INDEX IF EXISTS IX_Messages_convo_id_timestamp; "
                "DROP INDEX IF EXISTS IX_Messages_chatname_timestamp;");

        // Messages in time order, in bursts that stay in one chat.
        auto insertMessage = db.prepare(
            "insert into Messages (is_permanent, convo_id, chatname, author, from_dispname, "
            "author_was_live, guid, dialog_partner, timestamp, type, sending_status, "
            "consumption_status, body_xml, identities, participant_count, chatmsg_type, "
            "chatmsg_status, body_is_rawxml, remote_id, crc) values (1, ?1, ?2, ?3, ?4, 1, ?5, "
            "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
        // Messages are spread over span seconds in order of i, each jittered by up to 59 seconds.
        const int64_t span = kHistoryEnd - kHistoryStart;
        size_t chatIndex = 0;
        int64_t remaining = 0;
        std::vector<unsigned char> guid(32);
        std::string body;
        for (int64_t i = 0; i < o.messages; ++i) {
            // A burst picks a chat, leaning toward those early in the list, and gives it 1 to 20
            // consecutive messages.
            if (remaining == 0) {
                chatIndex = rng.skewed(chats.size());
                remaining = 1 + static_cast<int64_t>(rng.below(20));
            }
            --remaining;
            ChatPlan& chat = chats[chatIndex];
            // Example: with 4 messages and i = 2 the time is kHistoryStart + span * 2 / 4 plus
            // 0..59 seconds, halfway through the range. The max only guards the division, since
            // the loop does not run when messages is 0.
            int64_t ts = kHistoryStart + span * i / std::max<int64_t>(o.messages, 1) +
                         static_cast<int64_t>(rng.below(60));
            if (!chat.firstTs)
                chat.firstTs = ts;
            // The jitter can put a message a few seconds before the previous one, hence the max
            // for lastTs.
            chat.lastTs = std::max(chat.lastTs, ts);

            // The account writes half of the dialog messages and 30% of group messages; otherwise
            // a random member is the author.
            bool own = rng.chance(chat.dialog ? 5000 : 3000);
            const Contact* author =
                own ? nullptr : &contacts[chat.members[rng.below(chat.members.size())]];
            std::string_view authorHandle = own ? std::string_view(o.account) : author->handle;
            std::string_view authorName = own ? std::string_view(selfName) : author->fullName;

            auto roll = rng.below(10000);
            // Of the 10000 possible rolls, 61 gets 9200, 30 and 39 get 200 each, 68 gets 250, 50
            // gets 50 and 10 gets 100. Example: roll 9450 is below 9600 but not below 9400, so it
            // gives 39.
            int type = roll < 9200   ? 61
                       : roll < 9400 ? 30
                       : roll < 9600 ? 39
                       : roll < 9850 ? 68
                       : roll < 9900 ? 50
                                     : 10;
            body.clear();
            std::string identities;
            int chatmsgType = 3;
            switch (type) {
                case 61:
                    // 1% of these messages keep an empty body; the rest hold one or more
                    // sentences, with fewer sentences more likely.
                    if (!rng.chance(100)) {
                        int sentences = 1 + static_cast<int>(rng.skewed(4));
                        for (int s = 0; s < sentences; ++s) {
                            if (s)
                                body += ' ';
                            appendSentence(body, rng);
                        }
                    }
                    break;
                case 30:
                case 39:
                    // Types 30 and 39 share one partlist body naming the author and differ in its
                    // type attribute; only 39 adds a duration of 0..3599 seconds.
                    body = "<partlist type=\"";
                    body += type == 30 ? "started" : "ended";
                    body += "\" alt=\"\"><part identity=\"";
                    body.append(authorHandle);
                    body += "\"><name>";
                    body.append(authorName);
                    body += "</name>";
                    if (type == 39)
                        body += "<duration>" + std::to_string(rng.below(3600)) + "</duration>";
                    body += "</part></partlist>";
                    chatmsgType = 18;
                    break;
                case 68: {
                    std::string_view file = kFiles[rng.below(std::size(kFiles))];
                    // A file body names one file of 1000..5000999 bytes with a random tid; the
                    // quotes around the name in the alt attribute are stored escaped.
                    body = "<files alt=\"sent file &quot;";
                    body.append(file);
                    body += "&quot;\"><file size=\"" + std::to_string(1000 + rng.below(5000000)) +
                            "\" index=\"0\" tid=\"" + std::to_string(rng.below(1000000000)) + "\">";
                    body.append(file);
                    body += "</file></files>";
                    chatmsgType = 7;
                    break;
                }
                case 50:
                    body = "Hi, I&apos;d like to add you as a contact.";
                    chatmsgType = 1;
                    break;
                case 10:
                    // Type 10 has no body; its identities field carries the chat's first member.
                    identities = contacts[chat.members[0]].handle;
                    chatmsgType = 11;
                    break;
            }
            // 32 random bytes serve as the message guid.
            for (auto& b : guid)
                b = static_cast<unsigned char>(rng.next());

            insertMessage.bind(1, chat.convoId);
            insertMessage.bind(2, chat.name);
            insertMessage.bind(3, authorHandle);
            insertMessage.bind(4, authorName);
            insertMessage.bindBlob(5, guid);
            // Only dialog messages name a dialog partner, and only the account's own messages set
            // a sending status.
            if (chat.dialog)
                insertMessage.bind(6, contacts[chat.members[0]].handle);
            insertMessage.bind(7, ts);
            insertMessage.bind(8, int64_t{type});
            if (own)
                insertMessage.bind(9, int64_t{2});
            insertMessage.bind(10, int64_t{own ? 0 : 1});
            if (type == 10)
                insertMessage.bindNull(11);
            else
                insertMessage.bind(11, body);
            if (!identities.empty())
                insertMessage.bind(12, identities);
            // The count includes the account itself.
            insertMessage.bind(13, static_cast<int64_t>(chat.members.size() + 1));
            insertMessage.bind(14, int64_t{chatmsgType});
            insertMessage.bind(15, int64_t{own ? 2 : 4});
            // body_is_rawxml is 1 only for the plain text messages of type 61.
            insertMessage.bind(16, int64_t{type == 61 ? 1 : 0});
            insertMessage.bind(17, static_cast<int64_t>(rng.below(1u << 30)));
            insertMessage.bind(18, static_cast<int64_t>(rng.below(1u << 31)));
            insertMessage.step();
            insertMessage.reset();
            ++stats.messagesByType[type];
        }
        stats.messages = o.messages;

        auto chatTimes = db.prepare(
            "update Chats set timestamp = ?2, activity_timestamp = ?3 where conv_dbid = ?1");
        auto convoTimes = db.prepare(
            "update Conversations set creation_timestamp = ?2, last_activity_timestamp = ?3 "
            "where id = ?1");
        for (const auto& c : chats) {
            // A chat that got no message takes kHistoryStart for both of its times.
            int64_t first = c.firstTs ? c.firstTs : kHistoryStart,
                    last = c.lastTs ? c.lastTs : first;
            chatTimes.bind(1, c.convoId).bind(2, first).bind(3, last);
            chatTimes.step();
            chatTimes.reset();
            convoTimes.bind(1, c.convoId).bind(2, first).bind(3, last);
            convoTimes.step();
            convoTimes.reset();
        }
        // Runs inside the transaction, so a failure here rolls back the whole fill as well.
        if (rebuildIndexes)
            db.exec(kProfileSchemaSql);
        db.exec("COMMIT");
    } catch (...) {
        // Called directly with its result ignored, so the exception rethrown is the one that
        // caused the rollback.
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // Restores the saved journal mode, or DELETE when none was read, and sets synchronous to FULL
    // whatever it was before.
    db.exec("PRAGMA synchronous=FULL; PRAGMA journal_mode=" +
            (journalMode.empty() ? std::string("DELETE") : journalMode));
    stats.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return stats;
}

}  // namespace sim
