// The socket component against the real skype-sim process.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "mavSocketSkype.h"
#include "skypeSimHarness.h"

namespace {

// The application name the simulated client is told to allow or deny; the actions log later shows
// each recorded action prefixed with it in brackets.
const char* kAgent = "Plovik Chat Search";

// Collects every event a component raises, in arrival order, and notes whether any handler ran off
// the Qt application's main thread. The vectors have no lock, so tests that read them after
// pumping also check that offMainThread stayed false.
struct Recorder {
    std::vector<TAttachmentStatus> attachment;
    std::vector<std::pair<TChatMessageStatus, IChatMessagePtr>> messages;
    std::vector<IUserPtr> authRequests;
    // Set with |= so a single off-thread call keeps it true for the rest of the test.
    bool offMainThread = false;

    void listen(ISkype& skype) {
        // Captured once, so every handler compares the calling thread with the same main thread.
        auto* main = QCoreApplication::instance()->thread();
        skype.OnAttachmentStatus = [this, main](ISkype*, TAttachmentStatus s) {
            offMainThread |= QThread::currentThread() != main;
            attachment.push_back(s);
        };
        skype.OnMessageStatus = [this, main](ISkype*, IChatMessagePtr m, TChatMessageStatus s) {
            offMainThread |= QThread::currentThread() != main;
            messages.emplace_back(s, m);
        };
        skype.OnUserAuthorizationRequestReceived = [this, main](ISkype*, IUserPtr u) {
            offMainThread |= QThread::currentThread() != main;
            authRequests.push_back(u);
        };
    }
    // Counts how often one status was raised; tests use it to show an announcement came once, for
    // example Available still counted 1 after another 800 ms of pumping.
    int count(TAttachmentStatus s) const {
        return static_cast<int>(std::count(attachment.begin(), attachment.end(), s));
    }
};

// Returns the first column of the first row as text, or an empty string when the prepare fails,
// there is no row or the value is NULL. The database is opened read-only while the client process
// still has it open.
std::string queryText(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        if (auto* t = sqlite3_column_text(st, 0))
            out = reinterpret_cast<const char*>(t);
    // Runs even when the prepare failed and st is still null, which sqlite3_finalize accepts.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A home with alice signed in, bob as a contact and the agent allowed.
void prepareAlice(SimHome& home, bool allowAgent = true) {
    home.ctl({"signin", "alice", "Alice", "Smith"});
    home.ctl({"contact", "bob", "Bob Brown", "--home", "+44 20 7946 0018", "--mobile",
              "+1 (555) 010-2345"});
    // Leaving the agent out lets a test begin with access pending, or issue allow or deny itself
    // before the client starts.
    if (allowAgent)
        home.ctl({"allow", kAgent});
}

}  // namespace

TEST(SocketSkypeTest, AttachFailsClearlyWhenTheClientDoesNotRun) {
    SimHome home;
    prepareAlice(home);
    // Leftovers of a client that died: a pid file naming a live process that is not the client
    // (this test program) and a socket file nobody listens on.
    writeFile(home.skype() + "/skype-sim.pid", std::to_string(::getpid()) + "\n");
    // The socket file exists but nothing listens on it, and the pid names this test program, which
    // is alive but is not the client. Detection must see through both leftovers.
    writeFile(home.skype() + "/api.sock", "");
    TSocketSkype skype(home.appData());
    // Before any attempt the status is Unknown; only the failed Attach below moves it to
    // NotAvailable.
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachUnknown);
    EXPECT_FALSE(skype.Client().IsRunning());
    try {
        skype.Attach(8, true);
        FAIL() << "Attach succeeded without a client";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Skype client is not running");
    }
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachNotAvailable);
    // With no client, control and user queries throw instead of returning empty values.
    EXPECT_THROW(skype.Client().Shutdown(), std::runtime_error);
    EXPECT_THROW(skype.CurrentUserHandle(), std::runtime_error);
}

TEST(SocketSkypeTest, PendingAccessTimesOutThenAllowGrantsIt) {
    SimHome home;
    prepareAlice(home, false);
    home.startClient();
    TSocketSkype skype(home.appData());
    Recorder events;
    events.listen(skype);
    // A short wait, so the pending attach gives up inside the test with "Wait timeout" while the
    // status stays PendingAuthorization.
    skype.SetTimeout(1500);
    try {
        skype.Attach(8, true);
        FAIL() << "Attach succeeded before the user allowed it";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Wait timeout");
    }
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachPendingAuthorization);
    EXPECT_EQ(skype.AttachmentStatusToText(skype.AttachmentStatus()), "Pending Authorization");
    EXPECT_THROW(skype.CurrentUserHandle(), std::runtime_error);
    // The client tells its user how to let the agent in.
    EXPECT_NE(readFile(home.clientLog()).find("allow 'Plovik Chat Search'"), std::string::npos)
        << readFile(home.clientLog());

    // Allowing after the timed-out attach still completes it: the status reaches Success without a
    // second Attach, and Success is raised exactly once.
    EXPECT_EQ(trimmed(home.ctl({"allow", kAgent})), "Allowed Plovik Chat Search");
    ASSERT_TRUE(waitUntil([&] { return skype.AttachmentStatus() == apiAttachSuccess; }));
    ASSERT_TRUE(waitUntil([&] { return events.count(apiAttachSuccess) == 1; }));
    EXPECT_FALSE(events.offMainThread);
    EXPECT_EQ(skype.AttachmentStatusToText(skype.AttachmentStatus()), "Success");
    EXPECT_EQ(skype.CurrentUserHandle(), "alice");
    EXPECT_EQ(skype.CurrentUser()->FullName(), "Alice Smith");
}

TEST(SocketSkypeTest, AttachOutcomeFollowsTheClientsSettings) {
    struct Case {
        const char* command;  // allow or deny before the client starts
        TAttachmentStatus expected;
    };
    // Each case builds its own home, so the setting of one case cannot carry into the other.
    for (const Case& c : {Case{"allow", apiAttachSuccess}, Case{"deny", apiAttachRefused}}) {
        SCOPED_TRACE(c.command);
        SimHome home;
        prepareAlice(home, false);
        home.ctl({c.command, kAgent});
        home.startClient();
        TSocketSkype skype(home.appData());
        // The long wait and the 10-second bound below show that allowed and refused attaches both
        // return at once; a refused attach does not throw, it only leaves the status Refused.
        skype.SetTimeout(60000);  // a settled outcome must not wait for the time-out
        auto started = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(skype.Attach(8, true));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(skype.AttachmentStatus(), c.expected);
    }
}

TEST(SocketSkypeTest, MessageStatusEventsArriveOnTheMainThread) {
    SimHome home;
    prepareAlice(home);
    home.startClient();
    TSocketSkype skype(home.appData());
    Recorder events;
    events.listen(skype);
    // A client that was up before the component looked is not announced as coming up.
    pumpFor(std::chrono::milliseconds(600));
    // Pumping lets the component look for the client; one that was already running when the
    // component was built raises no Available.
    EXPECT_EQ(events.count(apiAttachAvailable), 0);
    skype.Attach(8, true);
    const std::string chat = "#alice/$bob;00112233aabbccdd";

    std::string guid = trimmed(home.ctl({"receive", chat, "bob", "Fish & chips <today>?"}));
    // A GUID reply is 65 characters. The query below drops its first character and compares the
    // other 64 with the lowercase hex of the stored guid, so the stored value is 32 bytes.
    ASSERT_EQ(guid.size(), 65u);
    ASSERT_TRUE(waitUntil([&] { return events.messages.size() == 1; }));
    auto [status, m] = events.messages[0];
    EXPECT_EQ(status, cmsReceived);
    EXPECT_EQ(m->Guid(), guid);
    EXPECT_EQ(m->Body(), "Fish & chips <today>?");
    EXPECT_EQ(m->ChatName(), chat);
    EXPECT_EQ(m->FromHandle(), "bob");
    EXPECT_EQ(m->FromDisplayName(), "Bob Brown");
    // The phone numbers come from the contact set up in prepareAlice, so Sender is filled from the
    // stored contact, not from the message.
    EXPECT_EQ(m->Sender()->PhoneMobile(), "+1 (555) 010-2345");
    EXPECT_EQ(m->Sender()->PhoneHome(), "+44 20 7946 0018");
    // Members are counted from 1: Item(1) is the signed-in account and Item(2) the other party.
    ASSERT_EQ(m->Chat()->Members()->Count(), 2);
    EXPECT_EQ(m->Chat()->Members()->Item(1)->Handle(), "alice");
    EXPECT_EQ(m->Chat()->Members()->Item(2)->FullName(), "Bob Brown");
    // The live database holds it, escaped, under the same GUID.
    EXPECT_EQ(
        queryText(home.db("alice"), "select body_xml from Messages where lower(hex(guid)) = '" +
                                        guid.substr(1) + "'"),
        "Fish &amp; chips &lt;today&gt;?");

    // One sent message yields two events, Sending then Sent, both with the GUID the send command
    // returned, so the wait is for three events in all.
    std::string sentGuid = trimmed(home.ctl({"send", chat, "See you"}));
    ASSERT_TRUE(waitUntil([&] { return events.messages.size() == 3; }));
    EXPECT_EQ(events.messages[1].first, cmsSending);
    EXPECT_EQ(events.messages[2].first, cmsSent);
    for (int i : {1, 2}) {
        EXPECT_EQ(events.messages[i].second->Guid(), sentGuid);
        EXPECT_EQ(events.messages[i].second->FromHandle(), "alice");
        EXPECT_EQ(events.messages[i].second->Body(), "See you");
    }
    EXPECT_FALSE(events.offMainThread);
}

TEST(SocketSkypeTest, ClientComingUpIsAnnouncedOnceAndGoingAwayToo) {
    SimHome home;
    prepareAlice(home);
    TSocketSkype skype(home.appData());
    Recorder events;
    events.listen(skype);
    pumpFor(std::chrono::milliseconds(500));  // the component has seen the client absent
    EXPECT_TRUE(events.attachment.empty());

    home.startClient();
    // Waits for the first Available, then pumps 800 ms more to show the same running client is not
    // announced again.
    ASSERT_TRUE(waitUntil([&] { return events.count(apiAttachAvailable) == 1; }));
    pumpFor(std::chrono::milliseconds(800));
    EXPECT_EQ(events.count(apiAttachAvailable), 1);
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachAvailable);
    EXPECT_EQ(skype.AttachmentStatusToText(skype.AttachmentStatus()), "Available");

    skype.Attach(8, true);
    // The client is shut down through the attached component; its going away is raised once as
    // NotAvailable.
    skype.Client().Shutdown();
    ASSERT_TRUE(waitUntil([&] { return events.count(apiAttachNotAvailable) == 1; }));
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachNotAvailable);
    EXPECT_FALSE(events.offMainThread);

    // Up again: announced again.
    home.startClient();
    // A second start is counted on its own, so Available is raised on each change from absent to
    // running.
    ASSERT_TRUE(waitUntil([&] { return events.count(apiAttachAvailable) == 2; }));
}

TEST(SocketSkypeTest, StartLaunchesTheClientAndShutdownEndsIt) {
    SimHome home;
    prepareAlice(home);
    TSocketSkype skype(home.appData());
    EXPECT_FALSE(skype.Client().IsRunning());
    skype.Client().Start(true, true);
    ASSERT_TRUE(waitUntil([&] { return skype.Client().IsRunning(); }));
    EXPECT_TRUE(fileExists(home.skype() + "/skype-sim.pid"));
    // Attach is retried inside the wait because the client may be running before it answers;
    // failures are swallowed until the status reaches Success.
    ASSERT_TRUE(waitUntil([&] {
        try {
            skype.Attach(8, true);
        } catch (const std::exception&) {
        }
        return skype.AttachmentStatus() == apiAttachSuccess;
    }));

    skype.Client().Shutdown();
    ASSERT_TRUE(waitUntil([&] { return !skype.Client().IsRunning(); }));
    // A clean shutdown removes both the pid file and the socket file, unlike the leftovers planted
    // in the first test.
    EXPECT_FALSE(fileExists(home.skype() + "/skype-sim.pid"));
    EXPECT_FALSE(fileExists(home.skype() + "/api.sock"));
    ASSERT_TRUE(waitUntil([&] { return skype.AttachmentStatus() == apiAttachNotAvailable; }));
    // Once the client is gone, application calls throw instead of returning empty collections.
    EXPECT_THROW(skype.Chats(), std::runtime_error);
}

TEST(SocketSkypeTest, HungClientIsKilledAndOtherFoldersAreSpared) {
    SimHome hung, other, empty;
    prepareAlice(hung);
    prepareAlice(other);
    hung.ctl({"hang-on-shutdown", "on"});
    hung.startClient();
    other.startClient();
    TSocketSkype hungSkype(hung.appData()), otherSkype(other.appData());

    hungSkype.Client().Shutdown();
    // After 1.5 s of pumping the hung client is still up, so the shutdown request alone did not
    // end it.
    pumpFor(std::chrono::milliseconds(1500));
    EXPECT_TRUE(hungSkype.Client().IsRunning());

    // The kill returns 0 where it ended nothing, as for the home that never ran a client and for
    // the hung home once its client is gone, and nonzero where it ended one.
    EXPECT_EQ(KillSkypeClient(empty.appData()), 0);
    EXPECT_NE(KillSkypeClient(hung.appData()), 0);
    EXPECT_FALSE(hungSkype.Client().IsRunning());
    EXPECT_FALSE(fileExists(hung.skype() + "/skype-sim.pid"));
    // Only the client of the named folder is ended; the other home's client keeps running and can
    // still be attached.
    EXPECT_TRUE(otherSkype.Client().IsRunning());
    EXPECT_NO_THROW(otherSkype.Attach(8, true));
    EXPECT_EQ(otherSkype.AttachmentStatus(), apiAttachSuccess);
    EXPECT_EQ(KillSkypeClient(hung.appData()), 0);

    // A client found through its APPDATA environment, with its pid file gone, is ended too.
    hung.ctl({"hang-on-shutdown", "off"});
    hung.startClient({}, {{"APPDATA", hung.appData()}}, false);
    // With the pid file gone, the kill can only find this client through its APPDATA environment.
    std::remove((hung.skype() + "/skype-sim.pid").c_str());
    EXPECT_NE(KillSkypeClient(hung.appData()), 0);
    EXPECT_TRUE(otherSkype.Client().IsRunning());
    // Its socket no longer answers.
    TSocketSkype again(hung.appData());
    // A fresh component for the killed home fails to attach.
    EXPECT_THROW(again.Attach(8, true), std::runtime_error);
}

TEST(SocketSkypeTest, ApplicationActionsWorkOnTheLiveDatabaseAndAreRecorded) {
    SimHome home;
    prepareAlice(home);
    home.ctl({"receive", "#alice/$bob;00112233aabbccdd", "bob", "hi"});
    home.ctl({"receive", "#bob/$0a0b0c0d0e0f1011", "carol", "group hello"});
    home.startClient();
    TSocketSkype skype(home.appData());
    Recorder events;
    events.listen(skype);
    skype.Attach(8, true);

    auto chats = skype.Chats();
    // Two chats, one from each receive command given before the client started.
    ASSERT_EQ(chats->Count(), 2);
    std::vector<std::string> names = {chats->Item(1)->Name(), chats->Item(2)->Name()};
    EXPECT_NE(std::find(names.begin(), names.end(), "#bob/$0a0b0c0d0e0f1011"), names.end());
    // Item counts from 1 and throws past Count instead of returning null.
    EXPECT_THROW(chats->Item(3), std::runtime_error);

    auto bob = skype.User("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->FullName(), "Bob Brown");
    EXPECT_EQ(bob->PhoneHome(), "+44 20 7946 0018");
    EXPECT_EQ(bob->PhoneOffice(), "");
    EXPECT_TRUE(skype.User("alice"));
    // An unknown handle gives a null user, not an exception.
    EXPECT_FALSE(skype.User("nobody"));

    // The one-to-one chat with bob exists already; CreateChatWith finds it.
    auto chat = skype.CreateChatWith("bob");
    EXPECT_EQ(chat->Name(), "#alice/$bob;00112233aabbccdd");
    chat->OpenWindow();
    // Apostrophe, less-than and ampersand in the body are each stored in body_xml as an entity, as
    // the query below checks.
    auto sent = chat->SendMessage("it's 5 < 6 & fine");
    EXPECT_EQ(sent->Guid().size(), 65u);
    EXPECT_EQ(
        queryText(home.db("alice"), "select body_xml from Messages where lower(hex(guid)) = '" +
                                        sent->Guid().substr(1) + "'"),
        "it&apos;s 5 &lt; 6 &amp; fine");
    // A message sent through the component itself raises Sending then Sent to that component's own
    // listeners.
    ASSERT_TRUE(waitUntil([&] { return events.messages.size() == 2; }));
    EXPECT_EQ(events.messages[0].first, cmsSending);
    EXPECT_EQ(events.messages[1].first, cmsSent);

    auto fresh = skype.CreateChatWith("plovik.support");
    // rfind with position 0 tests only that the name begins with the prefix, since the rest of a
    // new chat's name is generated.
    EXPECT_EQ(fresh->Name().rfind("#alice/$plovik.support;", 0), 0u) << fresh->Name();
    skype.PlaceCall("plovik.support", "", "", "");

    home.ctl({"authrequest", "plovik.knowledge"});
    ASSERT_TRUE(waitUntil([&] { return events.authRequests.size() == 1; }));
    EXPECT_EQ(events.authRequests[0]->Handle(), "plovik.knowledge");
    // Authorizing through the user from the event writes is_authorized 1 into the live Contacts
    // table.
    events.authRequests[0]->SetIsAuthorized(true);
    EXPECT_EQ(queryText(home.db("alice"),
                        "select is_authorized from Contacts where skypename = 'plovik.knowledge'"),
              "1");

    // The log holds the actions in the order made, each with the bracketed agent prefix; Chats and
    // User, which only read, do not appear in it.
    std::string actions = home.ctl({"actions"});
    const std::string p = "[Plovik Chat Search] ";
    EXPECT_EQ(actions, p + "CreateChatWith bob -> #alice/$bob;00112233aabbccdd\n" + p +
                           "OpenWindow #alice/$bob;00112233aabbccdd\n" + p +
                           "SendMessage #alice/$bob;00112233aabbccdd: it's 5 < 6 & fine\n" + p +
                           "CreateChatWith plovik.support -> " + fresh->Name() + "\n" + p +
                           "PlaceCall plovik.support\n" + p +
                           "SetIsAuthorized plovik.knowledge true\n");
    // An empty handle fails somewhere in the chain; the check does not tell whether CreateChatWith
    // or OpenWindow threw.
    EXPECT_THROW(skype.CreateChatWith("")->OpenWindow(), std::runtime_error);
}

TEST(SocketSkypeTest, ConcurrentCallsEachGetTheirOwnAnswer) {
    SimHome home;
    prepareAlice(home);
    for (int i = 0; i < 4; ++i)
        home.ctl({"contact", "user" + std::to_string(i), "User Number " + std::to_string(i)});
    home.startClient();
    TSocketSkype skype(home.appData());
    skype.Attach(8, true);
    // Four threads ask 40 times each for their own user; wrong counts answers that name another
    // thread's user or are missing, which would show replies crossed between concurrent requests,
    // and failed counts exceptions.
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string handle = "user" + std::to_string(t);
            for (int i = 0; i < 40; ++i) {
                try {
                    auto u = skype.User(handle);
                    if (!u || u->Handle() != handle ||
                        u->FullName() != "User Number " + std::to_string(t))
                        ++wrong;
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
}

// The client serves every application attached at once, and one that attaches again on a new
// connection after its first went away (an agent started again) hears each message as well.
TEST(SocketSkypeTest, EveryAttachedApplicationHearsEachMessageAlsoOneAttachingAgain) {
    SimHome home;
    prepareAlice(home);
    home.startClient();
    const std::string chat = "#alice/$bob;00112233aabbccdd";
    // Held by a pointer so it can be destroyed mid-test, closing its connection while second stays
    // attached.
    auto first = std::make_unique<TSocketSkype>(home.appData());
    TSocketSkype second(home.appData());
    Recorder heardByFirst, heardBySecond;
    heardByFirst.listen(*first);
    heardBySecond.listen(second);
    first->Attach(8, true);
    second.Attach(8, true);
    home.ctl({"receive", chat, "bob", "to both"});
    ASSERT_TRUE(waitUntil(
        [&] { return heardByFirst.messages.size() == 1 && heardBySecond.messages.size() == 1; }));

    // Destroying the first component drops its connection; the client must keep serving second and
    // accept a new attach.
    first.reset();
    TSocketSkype again(home.appData());
    Recorder heardAgain;
    heardAgain.listen(again);
    again.Attach(8, true);
    EXPECT_EQ(again.AttachmentStatus(), apiAttachSuccess);
    // The next message must reach both the new component and second, so second ends with two
    // messages and the new one with one.
    const std::string guid = trimmed(home.ctl({"receive", chat, "bob", "after the restart"}));
    ASSERT_TRUE(waitUntil(
        [&] { return heardAgain.messages.size() == 1 && heardBySecond.messages.size() == 2; }));
    EXPECT_EQ(heardAgain.messages[0].second->Guid(), guid);
    EXPECT_EQ(heardBySecond.messages[1].second->Guid(), guid);
}
