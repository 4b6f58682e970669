// The in-process fake must behave the way the controller's tests rely on.
#include "FakeSkype.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>

#include "testSupport.h"

// The 60 s timeout must not be waited out: the 5 s bound below fails a fake that really sleeps.
TEST(FakeSkypeTest, PendingAccessFailsWithWaitTimeoutWithoutWaiting) {
    FakeSkype skype;
    skype.setRunning(true);
    skype.setAccess(FakeAccess::Pending);
    skype.SetTimeout(60000);
    auto started = std::chrono::steady_clock::now();
    try {
        // The second argument asks Attach to wait for the outcome, which is what makes a pending
        // access throw.
        skype.Attach(8, true);
        FAIL() << "Attach succeeded while access is pending";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Wait timeout");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A failed wait still leaves the status at pending authorization rather than a failure.
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachPendingAuthorization);
    skype.Attach(8, false);  // without waiting it only asks
    // The waiting call and the asking-only call each count as an attach attempt.
    EXPECT_EQ(skype.attachCount(), 2);

    skype.setAccess(FakeAccess::Allowed);
    skype.Attach(8, true);
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachSuccess);

    // Stopping the fake client turns the status to not available, and a waiting Attach then
    // throws.
    skype.setRunning(false);
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachNotAvailable);
    EXPECT_THROW(skype.Attach(8, true), std::runtime_error);
}

TEST(FakeSkypeTest, StartRunsTheClientAfterTheGivenEventLoopTurns) {
    FakeSkype skype;
    std::vector<TAttachmentStatus> events;
    skype.OnAttachmentStatus = [&](ISkype*, TAttachmentStatus s) { events.push_back(s); };
    // With three turns set, Start alone leaves the client down until the Qt event loop has turned
    // three times.
    skype.setStartAfterTurns(3);
    skype.Client().Start(true, true);
    skype.Client().Start(true, true);  // a second request while starting changes nothing
    EXPECT_FALSE(skype.Client().IsRunning());
    int turns = 0;
    // The cap of 20 turns keeps a broken fake from looping forever; the count must still land
    // exactly on 3.
    while (!skype.Client().IsRunning() && turns < 20) {
        QCoreApplication::processEvents();
        ++turns;
    }
    EXPECT_EQ(turns, 3);
    // startCount counts requests, including the ignored second one, so it is 2 though the client
    // came up once.
    EXPECT_EQ(skype.startCount(), 2);
    // The attachment event can come after IsRunning turns true, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<TAttachmentStatus>{apiAttachAvailable});

    FakeSkype immediate;
    immediate.Client().Start(true, true);
    // With no turns configured, the client is running as soon as Start returns.
    EXPECT_TRUE(immediate.Client().IsRunning());
}

TEST(FakeSkypeTest, ShutdownStopsTheClientUnlessItHangs) {
    FakeSkype skype;
    skype.setRunning(true);
    skype.setHangOnShutdown(true);
    // A hanging shutdown is counted but leaves the client running.
    skype.Client().Shutdown();
    EXPECT_TRUE(skype.Client().IsRunning());
    skype.setHangOnShutdown(false);
    skype.Attach(8, true);
    skype.Client().Shutdown();
    EXPECT_FALSE(skype.Client().IsRunning());
    EXPECT_EQ(skype.AttachmentStatus(), apiAttachNotAvailable);
    EXPECT_EQ(skype.shutdownCount(), 2);
    // Shutting down a client that is no longer running throws.
    EXPECT_THROW(skype.Client().Shutdown(), std::runtime_error);
}

TEST(FakeSkypeTest, FailureSwitchMakesEveryCallThrowItsMessage) {
    FakeSkype skype;
    skype.setRunning(true);
    skype.addChat({"#me/$bob;01", "Bob", "", {"fake.user", "bob"}});
    auto chat = skype.Chats()->Item(1);
    skype.failWith("COM failure");
    std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"AttachmentStatus", [&] { skype.AttachmentStatus(); }},
        {"Attach", [&] { skype.Attach(8, true); }},
        {"CurrentUserHandle", [&] { skype.CurrentUserHandle(); }},
        {"CurrentUser", [&] { skype.CurrentUser(); }},
        {"IsRunning", [&] { skype.Client().IsRunning(); }},
        {"Start", [&] { skype.Client().Start(true, true); }},
        {"Shutdown", [&] { skype.Client().Shutdown(); }},
        {"Chats", [&] { skype.Chats(); }},
        {"User", [&] { skype.User("bob"); }},
        {"CreateChatWith", [&] { skype.CreateChatWith("bob"); }},
        {"PlaceCall", [&] { skype.PlaceCall("bob", "", "", ""); }},
        {"OpenWindow", [&] { chat->OpenWindow(); }},
        {"SendMessage", [&] { chat->SendMessage("x"); }},
        {"Name", [&] { chat->Name(); }},
    };
    // Each call runs under its own trace, so a call that does not throw, or throws another
    // message, is named in the failure.
    for (auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "COM failure");
        }
    }
    // Calls that failed record no actions.
    EXPECT_TRUE(skype.actions().empty());
    // Clearing the failure lets calls succeed again.
    skype.failWith("");
    EXPECT_NO_THROW(skype.Chats());
}

TEST(FakeSkypeTest, ChatActionsAreRecordedAndSentMessagesReported) {
    FakeSkype skype;
    skype.setRunning(true);
    skype.setCurrentUser("alice", "Alice Smith");
    skype.addUser({"bob", "Bob Brown", "1", "2", "3"});
    std::vector<std::pair<TChatMessageStatus, std::string>> reported;
    skype.OnMessageStatus = [&](ISkype*, IChatMessagePtr m, TChatMessageStatus s) {
        reported.emplace_back(s, m->Guid());
    };
    auto chat = skype.CreateChatWith("bob");
    // Asking again finds the existing chat, yet the lookup is still recorded as an action.
    EXPECT_EQ(skype.CreateChatWith("bob")->Name(), chat->Name());  // found, not made again
    EXPECT_EQ(skype.chats().size(), 1u);
    chat->OpenWindow();
    auto m = chat->SendMessage("hello");
    skype.PlaceCall("bob", "", "", "");
    skype.User("bob")->SetIsAuthorized(true);
    // An unknown handle yields a null user rather than an exception.
    EXPECT_FALSE(skype.User("carol"));
    EXPECT_EQ(skype.actions(), (std::vector<std::string>{
                                   "CreateChatWith bob -> " + chat->Name(),
                                   "CreateChatWith bob -> " + chat->Name(),
                                   "OpenWindow " + chat->Name(),
                                   "SendMessage " + chat->Name() + ": hello",
                                   "PlaceCall bob",
                                   "SetIsAuthorized bob true",
                               }));
    // Status reports for a sent message arrive later, sending first and then sent, so the test
    // waits for both.
    ASSERT_TRUE(waitUntil([&] { return reported.size() == 2; }));
    EXPECT_EQ(reported[0], std::make_pair(cmsSending, m->Guid()));
    EXPECT_EQ(reported[1], std::make_pair(cmsSent, m->Guid()));

    auto received =
        skype.raiseMessageStatus({"x0a", chat->Name(), "bob", "Bob Brown", "hi"}, cmsReceived);
    EXPECT_EQ(reported.size(), 3u);
    EXPECT_EQ(received->Sender()->PhoneMobile(), "3");
    EXPECT_EQ(received->Chat()->Members()->Count(), 2);
}
