// skype-sim's named chats: made by a control command without messages, listed in the
// client's order, and what the agent's component sees of them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "skypeSimHarness.h"

namespace {

// The first column of the first row, "" when there is none.
std::string firstValue(const std::string& dbPath, const std::string& sql) {
    // Opens read-only, so a missing database is never created. A failed open, prepare or step, or
    // a NULL first column, leaves the result empty. Finalize and close still run on the null
    // handles, which SQLite accepts.
    sqlite3* db = nullptr;
    std::string value;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return value;
}

// The full names given here are what the chat titles below are built from.
void signInAlice(SimHome& home) {
    home.ctl({"signin", "alice", "Alice Liddell"});
    home.ctl({"contact", "bob", "Bob Brown"});
    home.ctl({"contact", "carol", "Carol King"});
}

TEST(SkypeSimChats, ChatCommandMakesNamedChatsWithoutMessages) {
    SimHome home;
    signInAlice(home);
    // A chat without a topic is titled by its members' full names.
    EXPECT_EQ(home.ctl({"chat", "#alice/$bob;00aa00aa00aa00aa", "bob"}),
              "Chat #alice/$bob;00aa00aa00aa00aa (Bob Brown)\n");
    // With --topic, the topic becomes the title instead of the member names.
    EXPECT_EQ(
        home.ctl({"chat", "#carol/$0123456789abcdef", "--topic", "Trip planning", "carol", "bob"}),
        "Chat #carol/$0123456789abcdef (Trip planning)\n");
    // Member names keep the order given on the command line, carol then bob, and are not sorted.
    EXPECT_EQ(home.ctl({"chat", "#alice/$0f0f0f0f", "carol", "bob"}),
              "Chat #alice/$0f0f0f0f (Carol King, Bob Brown)\n");
    // A chat name is used once.
    SimResult again = home.ctlResult({"chat", "#alice/$bob;00aa00aa00aa00aa", "bob"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("already"), std::string::npos) << again.err;
    // A chat command without a name fails, and so does --topic without a value after it.
    EXPECT_NE(home.ctlResult({"chat"}).exitCode, 0);
    EXPECT_NE(home.ctlResult({"chat", "x", "--topic"}).exitCode, 0);

    // Each listing line is name, tab, title. The lines are searched one by one, so this does not
    // pin down their order.
    const std::string listed = home.ctl({"chats"});
    for (const char* line :
         {"#alice/$bob;00aa00aa00aa00aa\tBob Brown\n", "#carol/$0123456789abcdef\tTrip planning\n",
          "#alice/$0f0f0f0f\tCarol King, Bob Brown\n"})
        EXPECT_NE(listed.find(line), std::string::npos) << line << " in\n" << listed;
    // Making chats wrote no rows to Messages.
    EXPECT_EQ(firstValue(home.db("alice"), "select count(*) from Messages"), "0");
    // A message to the group keeps its topic as the conversation's name.
    const std::string conversation =
        "select v.displayname from Conversations v join Chats c on c.conv_dbid = v.id "
        "where c.name = '#carol/$0123456789abcdef'";
    EXPECT_EQ(firstValue(home.db("alice"), conversation), "Trip planning");
    home.ctl({"receive", "#carol/$0123456789abcdef", "carol", "shall we?"});
    // A received message leaves the group's conversation named by its topic, not by the sender.
    EXPECT_EQ(firstValue(home.db("alice"), conversation), "Trip planning");
    EXPECT_NE(home.ctl({"chats"}).find("#carol/$0123456789abcdef\tTrip planning\n"),
              std::string::npos);
}

TEST(SkypeSimChats, TheRunningClientHandsNamedChatsToApplications) {
    SimHome home;
    signInAlice(home);
    // The application is allowed before the client starts, so the Attach below can succeed.
    home.ctl({"allow", "Plovik Chat Search"});
    home.startClient();
    // Made while the client runs, through it.
    home.ctl({"chat", "#bob/$feedfeedfeedfeed", "--topic", "Band", "bob", "carol"});
    TSocketSkype skype(home.appData());
    skype.Attach(8, true);
    auto chats = skype.Chats();
    ASSERT_EQ(chats->Count(), 1);
    // Items are counted from 1 here, so Item(1) is the only chat.
    IChatPtr chat = chats->Item(1);
    EXPECT_EQ(chat->Name(), "#bob/$feedfeedfeedfeed");
    EXPECT_EQ(chat->FriendlyName(), "Band");
    EXPECT_EQ(chat->Topic(), "Band");
    // The account alice counts as a member and comes first, though only bob and carol were named:
    // 3 in all.
    ASSERT_EQ(chat->Members()->Count(), 3);
    EXPECT_EQ(chat->Members()->Item(1)->Handle(), "alice");
    chat->OpenWindow();
    chat->SendMessage("line one\nline two");
    // The actions log tags each request with the application's name. The newline in the message is
    // written as backslash-n, so each action stays on one line.
    EXPECT_EQ(home.ctl({"actions"}),
              "[Plovik Chat Search] OpenWindow #bob/$feedfeedfeedfeed\n"
              "[Plovik Chat Search] SendMessage #bob/$feedfeedfeedfeed: line one\\nline two\n");
}

}  // namespace
