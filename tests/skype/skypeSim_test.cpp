// skype-sim's control commands on the files (no client running) and its history generator.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "skypeSimHarness.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row of a query, NULL as "<null>", blobs as upper-case hex.
Rows query(const std::string& dbPath, const std::string& sql) {
    // Every column is read as text with its byte length. A NULL value becomes "<null>". If the
    // open fails, a non-fatal failure is recorded and no rows are returned.
    sqlite3* db = nullptr;
    Rows rows;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << dbPath;
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // A failed prepare leaves st null, so the loop is skipped but finalize and close still run.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            auto* t = sqlite3_column_text(st, i);
            row.push_back(
                t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i))
                  : "<null>");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string one(const std::string& dbPath, const std::string& sql) {
    Rows r = query(dbPath, sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
}

// Equal texts, without printing them whole when they are not.
::testing::AssertionResult sameText(const std::string& a, const std::string& b) {
    // Finds the first differing byte and shows 60 bytes from there on each side. For example,
    // "abc" against "abd" reports a difference at 2, "c" vs "d".
    if (a == b)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return ::testing::AssertionFailure()
           << "texts of " << a.size() << " and " << b.size() << " bytes differ at " << i << ": \""
           << a.substr(i, 60) << "\" vs \"" << b.substr(i, 60) << "\"";
}

}  // namespace

// Each usage form must appear in the help text, and an unknown option must fail.
TEST(SkypeSimTest, HelpShowsEveryCommandLine) {
    SimResult r = runSkypeSim({"--help"});
    ASSERT_EQ(r.exitCode, 0);
    for (const char* form :
         {"skype-sim [--data DIR]", "skype-sim ctl [--data DIR] COMMAND",
          "signin HANDLE [FULL NAME]", "allow NAME", "deny NAME",
          "contact HANDLE FULL_NAME [--home P] [--office P] [--mobile P]",
          "chat NAME [--topic TOPIC] [HANDLE...]", "chats", "receive CHAT FROM TEXT",
          "send CHAT TEXT", "authrequest HANDLE", "hang-on-shutdown on|off", "actions",
          "populate HANDLE --messages N [--chats M] [--contacts K] [--seed S]"})
        EXPECT_NE(r.out.find(form), std::string::npos) << form;
    EXPECT_NE(runSkypeSim({"--bogus"}).exitCode, 0);
}

TEST(SkypeSimTest, ControlCommandsWorkOnTheFilesWhenTheClientDoesNotRun) {
    SimHome home;
    // Receiving before any account has signed in fails.
    EXPECT_NE(home.ctlResult({"receive", "chat", "bob", "hi"}).exitCode, 0);  // nobody signed in
    // The two name words join into the full name "Alice Smith", as the settings check further down
    // shows.
    home.ctl({"signin", "alice", "Alice", "Smith"});
    ASSERT_TRUE(fileExists(home.db("alice")));
    for (const char* table : {"Messages", "Conversations", "Chats", "Contacts"})
        EXPECT_EQ(one(home.db("alice"), std::string("select count(*) from ") + table), "0")
            << table;

    // The normalized columns keep a leading plus and the digits. So "+44 (20) 7946-0018" becomes
    // "+442079460018" and "0049 30 1234" becomes "0049301234".
    home.ctl({"contact", "bob", "Bob O'Brien", "--home", "+44 (20) 7946-0018", "--office",
              "0049 30 1234", "--mobile", "+1 555 010 2345"});
    EXPECT_EQ(query(home.db("alice"),
                    "select fullname, phone_home, phone_home_normalized, phone_office_normalized, "
                    "phone_mobile_normalized from Contacts where skypename = 'bob'"),
              (Rows{{"Bob O'Brien", "+44 (20) 7946-0018", "+442079460018", "0049301234",
                     "+15550102345"}}));
    // Changing one number keeps the others.
    home.ctl({"contact", "bob", "Bob O'Brien", "--office", "ext. 12"});
    // Still one row for bob. The home number survives, and "ext. 12" normalizes to "12" because
    // the letters and dot are dropped.
    EXPECT_EQ(query(home.db("alice"),
                    "select count(*), phone_home_normalized, phone_office, "
                    "phone_office_normalized from Contacts"),
              (Rows{{"1", "+442079460018", "ext. 12", "12"}}));

    // A dialog chat name has the form "#account/$partner;" followed by 16 hex digits.
    const std::string chat = "#alice/$bob;0123456789abcdef";
    std::string guid = trimmed(home.ctl({"receive", chat, "bob", "Tom & Jerry's <show>"}));
    // The printed guid is "x" plus 64 lowercase hex digits. That is the hex of the 32-byte blob
    // checked below.
    ASSERT_EQ(guid.size(), 65u);
    EXPECT_EQ(guid[0], 'x');
    EXPECT_EQ(guid.find_first_not_of("0123456789abcdef", 1), std::string::npos) << guid;
    std::string sentGuid = trimmed(home.ctl({"send", chat, "ok"}));
    // Send writes as the signed-in account and gets a guid of its own.
    EXPECT_NE(sentGuid, guid);

    // Both rows are type 61. The received body is stored XML-escaped, the author's display name
    // comes from the contact or account name, and convo_id agrees with the chat's conv_dbid.
    EXPECT_EQ(query(home.db("alice"),
                    "select lower(hex(guid)), length(guid), author, from_dispname, body_xml, type, "
                    "chatname, convo_id = (select conv_dbid from Chats where name = chatname) "
                    "from Messages order by id"),
              (Rows{{guid.substr(1), "32", "bob", "Bob O'Brien",
                     "Tom &amp; Jerry&apos;s &lt;show&gt;", "61", chat, "1"},
                    {sentGuid.substr(1), "32", "alice", "Alice Smith", "ok", "61", chat, "1"}}));
    // The dialog's participants are the account and the partner. Its conversation is named after
    // the partner's full name.
    EXPECT_EQ(query(home.db("alice"),
                    "select c.participants, v.displayname from Chats c join "
                    "Conversations v on v.id = c.conv_dbid"),
              (Rows{{"alice bob", "Bob O'Brien"}}));

    // A group chat takes in whoever writes to it.
    home.ctl({"receive", "#carol/$00aa00aa00aa00aa", "carol", "hey"});
    home.ctl({"receive", "#carol/$00aa00aa00aa00aa", "bob", "hi all"});
    // Participants grow as new writers appear in a group chat, ending "carol alice bob" here.
    EXPECT_EQ(one(home.db("alice"),
                  "select participants from Chats where name = '#carol/$00aa00aa00aa00aa'"),
              "carol alice bob");
    // The group chat got its own conversation next to the dialog's, making 2.
    EXPECT_EQ(one(home.db("alice"), "select count(*) from Conversations"), "2");

    home.ctl({"allow", "Plovik Chat Search"});
    home.ctl({"deny", "Nosy App"});
    home.ctl({"hang-on-shutdown", "on"});
    // Account, application lists and faults are kept in simulator.json under the Skype folder.
    auto settings = nlohmann::json::parse(readFile(home.skype() + "/simulator.json"));
    EXPECT_EQ(settings["account"], "alice");
    EXPECT_EQ(settings["fullName"], "Alice Smith");
    EXPECT_EQ(settings["allowedApplications"], nlohmann::json::array({"Plovik Chat Search"}));
    EXPECT_EQ(settings["deniedApplications"], nlohmann::json::array({"Nosy App"}));
    EXPECT_EQ(settings["faults"]["hangOnShutdown"], true);
    // Denying an allowed application takes it off the allowed list, leaving an empty array.
    home.ctl({"deny", "Plovik Chat Search"});
    settings = nlohmann::json::parse(readFile(home.skype() + "/simulator.json"));
    EXPECT_EQ(settings["allowedApplications"], nlohmann::json::array());

    // authrequest needs a running client and fails with "not running" without one. With no client,
    // no actions are recorded either.
    SimResult auth = home.ctlResult({"authrequest", "bob"});
    EXPECT_NE(auth.exitCode, 0);
    EXPECT_NE(auth.err.find("not running"), std::string::npos) << auth.err;
    EXPECT_EQ(home.ctl({"actions"}), "");
}

// Names that are dot entries or contain either slash are refused by both signin and populate. No
// main.db may appear in the data folder or in its Skype folder.
TEST(SkypeSimTest, AccountNamesThatAreNotPlainFolderNamesAreRefused) {
    SimHome home;
    for (const char* bad : {"..", ".", "a/b", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(home.ctlResult({"signin", bad}).exitCode, 0);
        EXPECT_NE(home.ctlResult({"populate", bad, "--messages", "1"}).exitCode, 0);
    }
    EXPECT_FALSE(fileExists(home.appData() + "/main.db"));
    EXPECT_FALSE(fileExists(home.skype() + "/main.db"));
}

// A second client started on the same data folder exits with an error, while the first keeps
// running.
TEST(SkypeSimTest, SecondClientForTheSameFolderRefusesToStart) {
    SimHome home;
    home.ctl({"signin", "alice"});
    home.startClient();
    SimResult second = runSkypeSim({"--data", home.appData()});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
    EXPECT_TRUE(SkypeClientRunsFor(home.appData()));
}

// The 20000-message history is built once for the whole suite, in two homes with the same seed.
// Every test reads it, and twin_ serves the reproducibility check.
class PopulateTest : public ::testing::Test {
  protected:
    static constexpr int kMessages = 20000;

    static void SetUpTestSuite() {
        home_ = std::make_unique<SimHome>();
        twin_ = std::make_unique<SimHome>();
        for (auto* h : {home_.get(), twin_.get()}) {
            h->ctl({"signin", "dora", "Dora Explorer"});
            h->ctl({"populate", "dora", "--messages", std::to_string(kMessages), "--chats", "30",
                    "--contacts", "25", "--seed", "42"});
        }
    }
    static void TearDownTestSuite() {
        // Resetting destroys each SimHome, which kills any client it started.
        home_.reset();
        twin_.reset();
    }
    std::string db() const { return home_->db("dora"); }

    static std::unique_ptr<SimHome> home_, twin_;
};
std::unique_ptr<SimHome> PopulateTest::home_, PopulateTest::twin_;

// Type 61 must make up more than 85 percent, that is more than 17000 of 20000. The four other
// types must each occur.
TEST_F(PopulateTest, MessagesHaveTheExpectedMixOfTypesAndBodies) {
    std::map<std::string, int> byType;
    for (const auto& r : query(db(), "select type, count(*) from Messages group by type"))
        byType[r[0]] = std::stoi(r[1]);
    int total = 0;
    for (auto& [type, n] : byType)
        total += n;
    EXPECT_EQ(total, kMessages);
    EXPECT_GT(byType["61"], kMessages * 85 / 100);
    for (const char* other : {"30", "39", "50", "68"})
        EXPECT_GT(byType[other], 0) << other;

    // Counts only type-61 rows that match the extra condition.
    auto count = [&](const std::string& where) {
        return std::stoi(one(db(), "select count(*) from Messages where type = 61 and " + where));
    };
    EXPECT_GT(count("body_xml = ''"), 0);
    // Common words must give many hits.
    EXPECT_GT(count("body_xml like '%meeting%'"), 200);  // common words give many hits
    // Each escaped entity appears in some chat text.
    for (const char* entity : {"&amp;", "&lt;", "&apos;"})
        EXPECT_GT(count(std::string("instr(body_xml, '") + entity + "') > 0"), 0) << entity;
    // Accented letters, Cyrillic and emoji must all appear, stored as UTF-8.
    for (const char* text : {"é", "ü", "привет", "😀"})
        EXPECT_GT(count(std::string("instr(body_xml, '") + text + "') > 0"), 0) << text;
    // No raw markup characters in chat text: it is stored escaped.
    EXPECT_EQ(count("(instr(body_xml, '<') > 0 or instr(body_xml, '''') > 0)"), 0);

    // Every guid is a 32-byte value, and with the distinct count equal to the message count, no
    // two are the same.
    EXPECT_EQ(one(db(), "select count(*) from Messages where length(guid) <> 32 or guid is null"),
              "0");
    EXPECT_EQ(one(db(), "select count(distinct guid) from Messages"), std::to_string(kMessages));
    Rows span = query(db(), "select min(timestamp), max(timestamp) from Messages");
    // The timestamps span more than five years, 157,680,000 seconds.
    EXPECT_GT(std::stoll(span[0][1]) - std::stoll(span[0][0]), 5LL * 365 * 24 * 3600);
}

// The spaces around both sides make the match whole-word. Author "bo" does not match in " dora bob
// ", so every author is a real participant.
TEST_F(PopulateTest, AuthorsAreTheAccountOrChatMembersWithTheirNames) {
    EXPECT_EQ(one(db(),
                  "select count(*) from Messages m join Chats c on c.name = m.chatname "
                  "where instr(' ' || c.participants || ' ', ' ' || m.author || ' ') = 0"),
              "0");
    // Each author other than dora has a contact whose full name equals the message's display name.
    // The left join turns a missing contact into a NULL, which counts as a failure.
    EXPECT_EQ(
        one(db(),
            "select count(*) from Messages m left join Contacts k on k.skypename = m.author "
            "where m.author <> 'dora' and (k.fullname is null or k.fullname <> m.from_dispname)"),
        "0");
    // The account's own messages all carry one display name, the name given at sign-in.
    EXPECT_EQ(one(db(), "select count(distinct from_dispname) from Messages where author = 'dora'"),
              "1");
    EXPECT_EQ(one(db(), "select from_dispname from Messages where author = 'dora' limit 1"),
              "Dora Explorer");
    // Every message's convo_id points at an existing conversation.
    EXPECT_EQ(one(db(),
                  "select count(*) from Messages m left join Conversations v on v.id = m.convo_id "
                  "where v.id is null"),
              "0");
}

// All 30 requested chats exist, each classed as a dialog or a group by its type.
TEST_F(PopulateTest, ChatsContactsAndConversationsLookReal) {
    Rows chats = query(db(), "select name, participants, type from Chats");
    ASSERT_EQ(chats.size(), 30u);
    int dialogs = 0, groups = 0;
    for (const auto& c : chats) {
        std::istringstream in(c[1]);
        std::vector<std::string> people;
        for (std::string p; in >> p;)
            people.push_back(p);
        // A dialog (type 2) has two participants. Its name without the last 16 characters is
        // "#dora/$", the second participant, and ";".
        if (c[2] == "2") {
            ++dialogs;
            ASSERT_EQ(people.size(), 2u) << c[0];
            EXPECT_EQ(c[0].substr(0, c[0].size() - 16), "#dora/$" + people[1] + ";") << c[0];
        } else {
            ++groups;
            // A group has at least three people and no ";". "/$" sits 18 characters from the end,
            // so exactly 16 characters follow it.
            EXPECT_GE(people.size(), 3u) << c[0];
            EXPECT_EQ(c[0].find(';'), std::string::npos) << c[0];
            EXPECT_EQ(c[0].substr(c[0].size() - 18, 2), "/$") << c[0];
        }
        // Every chat name ends in 16 lowercase hex digits.
        EXPECT_EQ(c[0].find_first_not_of("0123456789abcdef", c[0].size() - 16), std::string::npos)
            << c[0];
    }
    // Dialogs outnumber groups, and at least one group exists.
    EXPECT_GT(dialogs, groups);
    EXPECT_GT(groups, 0);
    EXPECT_EQ(
        one(db(),
            "select count(*) from Conversations where displayname is null or displayname = ''"),
        "0");
    // Exactly 25 contacts, each with its own handle, and at least one has a mobile number.
    EXPECT_EQ(one(db(), "select count(*) from Contacts"), "25");
    EXPECT_EQ(one(db(), "select count(distinct skypename) from Contacts"), "25");
    EXPECT_GT(std::stoi(one(db(), "select count(*) from Contacts where phone_mobile <> ''")), 0);
    // The normalized columns hold the digits of the numbers shown.
    for (const auto& r : query(db(),
                               "select phone_home, phone_home_normalized, phone_mobile, "
                               "phone_mobile_normalized from Contacts")) {
        // Each digit is kept, and a plus only when it comes first. So "+1 (555) 0100" gives
        // "+15550100".
        for (int i : {0, 2}) {
            std::string digits;
            for (char ch : r[i])
                if (isdigit(static_cast<unsigned char>(ch)) || (ch == '+' && digits.empty()))
                    digits += ch;
            EXPECT_EQ(digits, r[i + 1]);
        }
    }
}

// Indexes with a NULL sql are the ones SQLite makes by itself, so only declared indexes are
// compared. Exactly these five are expected.
TEST_F(PopulateTest, SchemaAndIndexesArePresentAndGuidIsNotIndexed) {
    std::set<std::string> indexes;
    for (const auto& r :
         query(db(), "select name from sqlite_master where type = 'index' and sql is not null"))
        indexes.insert(r[0]);
    EXPECT_EQ(indexes,
              (std::set<std::string>{"IX_Messages_timestamp", "IX_Messages_convo_id_timestamp",
                                     "IX_Messages_chatname_timestamp", "IX_Chats_name",
                                     "IX_Contacts_skypename"}));
    // No declared index covers the guid column.
    for (const auto& name : indexes)
        for (const auto& col : query(db(), "select name from pragma_index_info('" + name + "')"))
            EXPECT_NE(col[0], "guid") << name;
    // Rollback journal mode, and the file passes SQLite's integrity check.
    EXPECT_EQ(one(db(), "pragma journal_mode"), "delete");
    EXPECT_EQ(one(db(), "pragma integrity_check"), "ok");
}

// One text per database built from every message field in id order, plus one from the contacts.
// Equal seeds must give byte-equal histories in both homes.
TEST_F(PopulateTest, SameSeedGivesTheSameHistoryAndAnotherSeedAnother) {
    const std::string dump =
        "select group_concat(hex(guid) || author || timestamp || type || ifnull(body_xml, '') || "
        "chatname, '|') "
        "from (select * from Messages order by id)";
    const std::string people =
        "select group_concat(skypename || fullname || phone_mobile, '|') from Contacts";
    EXPECT_TRUE(sameText(one(db(), dump), one(twin_->db("dora"), dump)));
    EXPECT_TRUE(sameText(one(db(), people), one(twin_->db("dora"), people)));

    // Fresh 200-message histories with seeds 43 and 42 must differ.
    SimHome other;
    other.ctl({"populate", "dora", "--messages", "200", "--chats", "30", "--contacts", "25",
               "--seed", "43"});
    SimHome same;
    same.ctl({"populate", "dora", "--messages", "200", "--chats", "30", "--contacts", "25",
              "--seed", "42"});
    const std::string first200 =
        "select group_concat(hex(guid) || ifnull(body_xml, ''), '|') from (select * from Messages "
        "order by id)";
    EXPECT_FALSE(sameText(one(other.db("dora"), first200), one(same.db("dora"), first200)));
}

// Populating an existing profile adds to it rather than replacing it. Two runs with the same seed
// give 600 messages and 1 + 40 + 40 = 81 contacts, all with distinct handles. The hand-made
// anna.smith keeps its name.
TEST(SkypeSimPopulateTest, AddingToAnExistingProfileKeepsItsRowsAndHandlesUnique) {
    SimHome home;
    home.ctl({"signin", "erin"});
    home.ctl({"contact", "anna.smith", "Anna Smith (the real one)"});
    home.ctl({"populate", "erin", "--messages", "300", "--contacts", "40", "--seed", "1"});
    home.ctl({"populate", "erin", "--messages", "300", "--contacts", "40", "--seed", "1"});
    EXPECT_EQ(one(home.db("erin"), "select count(*) from Messages"), "600");
    EXPECT_EQ(one(home.db("erin"), "select count(*) from Contacts"), "81");
    EXPECT_EQ(one(home.db("erin"), "select count(distinct skypename) from Contacts"), "81");
    EXPECT_EQ(one(home.db("erin"), "select fullname from Contacts where skypename = 'anna.smith'"),
              "Anna Smith (the real one)");
    // A non-numeric message count fails, and so does a missing --messages.
    EXPECT_NE(home.ctlResult({"populate", "erin", "--messages", "ten"}).exitCode, 0);
    EXPECT_NE(home.ctlResult({"populate", "erin"}).exitCode, 0);
}
