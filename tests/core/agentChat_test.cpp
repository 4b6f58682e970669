// The chat action endpoints and contact authorisation, over real HTTP with the in-process fake
// chat client; the path splitting on its own.
#include <httplib.h>

#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <future>

#include "FakeSkype.h"
#include "coreProbe.h"
#include "endpointFixture.h"
#include "mavChatPath.h"
#include "testSupport.h"

namespace {

using Parts = std::vector<std::string>;

// SplitChatPath splits at every slash, so a leading, trailing or doubled slash gives an empty
// part, and empty text gives no parts at all. A part that begins with a double quote runs to the
// next lone quote. It keeps the slashes inside it and turns each doubled quote into one.
TEST(ChatPath, SplitsAtEverySlashAndKeepsQuotedParts) {
    struct Case {
        std::string path;
        Parts parts;
    };
    // For example, "/" gives two empty parts: the text before its single slash and the text after
    // it.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"/skype/chat/new/bob", {"", "skype", "chat", "new", "bob"}},
        {"a//b", {"a", "", "b"}},
        {"a/", {"a", ""}},
        {"/", {"", ""}},
        {"//", {"", "", ""}},
        {"/x/\"a/b\"/c", {"", "x", "a/b", "c"}},
        {"/x/\"a/b\"", {"", "x", "a/b"}},
        {"/x/\"say \"\"hi\"\"/now\"", {"", "x", "say \"hi\"/now"}},
        {"/x/\"a/b", {"", "x", "a/b"}},             // no closing mark: quoted to the end
        {"/x/\"a\"b/c", {"", "x", "a", "b", "c"}},  // text after the closing mark stands alone
        {"/x/a\"b/c\"", {"", "x", "a\"b", "c\""}},  // a mark inside a part quotes nothing
        {"/x/\"\"", {"", "x", ""}},
        {"/x/\"\"/", {"", "x", "", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitChatPath(c.path), c.parts) << c.path;
}

TEST(ChatPath, NamesTakenFromTheRoutes) {
    // NewChatTarget returns the part after /skype/chat/new/. It is empty when nothing follows and
    // is unquoted when it was quoted, so a handle may contain a slash.
    EXPECT_EQ(NewChatTarget("/skype/chat/new/bob"), "bob");
    EXPECT_EQ(NewChatTarget("/skype/chat/new/"), "");
    EXPECT_EQ(NewChatTarget("/skype/chat/new/\"odd/handle\""), "odd/handle");
    // Each expected name is the last two slash-separated parts joined by a slash. A chat name with
    // one slash therefore comes back whole, while a plain name picks up the route word before it.
    EXPECT_EQ(ConversationNameFromPath("/skype/chat/open/#alice/$bob;0011"), "#alice/$bob;0011");
    EXPECT_EQ(ConversationNameFromPath("/skype/chat/open/#team/$00aa"), "#team/$00aa");
    EXPECT_EQ(ConversationNameFromPath("/skype/chat/open/plain"), "open/plain");
    EXPECT_EQ(ConversationNameFromPath("/skype/chat/open/a/"), "a/");
}

// Runs the agent core against an in-process fake chat client and sends it requests over real HTTP;
// each test must call start first.
class ChatTest : public FormFixture {
  protected:
    // The fake client works on alice's account, so her profile folder must exist before the core
    // starts.
    void SetUp() override {
        useEnvironment();
        makeDirs(home_ / "Skype/alice");
    }
    void start(bool running = true) {
        // The fake knows four users and two chats, a two-person chat with bob and a group chat
        // named Team. dave and the support account are in neither chat, so they have a user but no
        // chat. With running false the client begins stopped.
        form_ = MakeAgentCore(QStringList(), AliceClient(
            fake_,
            [](FakeSkype& f) {
                f.addUser({"bob", "Bob Brown", "", "", ""});
                f.addUser({"carol", "Carol King", "", "", ""});
                f.addUser({"dave", "Dave Doe", "", "", ""});
                f.addUser({"plovik.support", "Plovik Support", "", "", ""});
                f.addChat({"#alice/$bob;0001", "Bob Brown", "", {"alice", "bob"}});
                f.addChat({"#carol/$00aa", "Team", "", {"carol", "alice", "bob"}});
            },
            running));
        form_->StartUp();
        // The core can decide to terminate during start-up, and the tests need it running.
        ASSERT_FALSE(form_->Terminating());
        openClient();
        client_->set_url_encode(false);  // the tests send paths encoded as a browser would
    }
    std::vector<std::string> log() const { return form_->LogViewLines(); }
    bool logged(const std::string& line) const {
        auto lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The log lines from the first one equal to `from` on.
    std::vector<std::string> logFrom(const std::string& from) const {
        auto lines = log();
        auto it = std::find(lines.begin(), lines.end(), from);
        // If no line equals from, the iterator is the end and the result is empty, so the
        // comparisons that use it fail.
        return {it, lines.end()};
    }
    // Waits until the chat work of the last request has ended.
    bool chatWorkEnded() {
        // Each of these lines marks an end of the chat work: nothing to send, a message sent, an
        // unknown target, or a failed creation.
        return waitUntil([&] {
            const auto lines = log();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l == "No message to send." || l == "Sent." ||
                       l == "Could not find user or chat" ||
                       l.rfind("Could not create Chat: ", 0) == 0;
            });
        });
    }

};

TEST_F(ChatTest, NewChatOpensTheExistingChatTwiceAndSendsNothing) {
    start();
    // The reply is OK at once; the chat work runs afterwards, so the test waits for its end in the
    // log.
    auto r = get("/skype/chat/new/bob");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "OK");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    ASSERT_TRUE(chatWorkEnded());
    // Once the work has run, the single-shot timer is no longer pending, while the name it used is
    // still stored.
    EXPECT_FALSE(probe().CreateChatTimer->isActive());
    EXPECT_EQ(probe().CreateChatNameValue(), "bob");
    EXPECT_EQ(logFrom("Found chat Bob Brown"),
              (std::vector<std::string>{"Found chat Bob Brown",
                                        "Opening chat and bringing Skype to front",
                                        "No message to send."}));
    // For a chat that already exists, the fake records two OpenWindow calls for it and nothing
    // else.
    EXPECT_EQ(fake_->actions(), (std::vector<std::string>{"OpenWindow #alice/$bob;0001",
                                                          "OpenWindow #alice/$bob;0001"}));
}

TEST_F(ChatTest, NewChatWithAContactWithoutAChatCreatesIt) {
    start();
    ASSERT_EQ(get("/skype/chat/new/dave")->status, 200);
    ASSERT_TRUE(chatWorkEnded());
    auto actions = fake_->actions();
    // A chat just made is opened once.
    ASSERT_EQ(actions.size(), 2u);
    // The fake chooses the new chat's name; only its start, with alice's and dave's handles, is
    // fixed, so the rest is read from the action.
    EXPECT_EQ(actions[0].rfind("CreateChatWith dave -> #alice/$dave;", 0), 0u) << actions[0];
    // Adding 3 skips the three characters of "-> ", leaving just the chat name.
    const std::string chat = actions[0].substr(actions[0].find("-> ") + 3);
    EXPECT_EQ(actions[1], "OpenWindow " + chat);
    EXPECT_EQ(logFrom("Didn't find chat dave"),
              (std::vector<std::string>{"Didn't find chat dave", "Created chat Dave Doe",
                                        "Opening chat and bringing Skype to front",
                                        "No message to send."}));
}

TEST_F(ChatTest, SupportChatGetsTheWholeLogAsItsFirstMessage) {
    start();
    ASSERT_EQ(get("/skype/chat/new/plovik.support")->status, 200);
    ASSERT_TRUE(chatWorkEnded());
    ASSERT_TRUE(logged("Sent.")) << "no message was sent";
    // The start text the core stored for the new chat is the message that was sent.
    const std::string sent = probe().CreateChatStartTextValue();
    // Every line of the log as it was when the chat work began, each with its line break.
    auto lines = log();
    const auto created = std::find(lines.begin(), lines.end(), "Didn't find chat plovik.support");
    ASSERT_NE(created, lines.end());
    // The expected message is every log line before the lookup line, each followed by a newline;
    // two lines a and b give "a\nb\n".
    std::string expected;
    for (auto it = lines.begin(); it != created; ++it)
        expected += *it + "\n";
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(sent.rfind("MAV Agent 3.0.40\n", 0), 0u);
    // The request that started the work is logged before the lookup, so it is part of the message.
    EXPECT_NE(sent.find("HTTP request /skype/chat/new/plovik.support\n"), std::string::npos);

    auto actions = fake_->actions();
    // A new chat with a start text gets three actions: the creation, one opening, then the
    // message.
    ASSERT_EQ(actions.size(), 3u);
    const std::string chat = actions[0].substr(actions[0].find("-> ") + 3);
    EXPECT_EQ(actions[0], "CreateChatWith plovik.support -> " + chat);
    EXPECT_EQ(actions[1], "OpenWindow " + chat);
    EXPECT_EQ(actions[2], "SendMessage " + chat + ": " + sent);
    const auto sending = logFrom("Sending message...");
    ASSERT_GE(sending.size(), 2u);
    // "Sent." must come right after "Sending message...", so nothing else was logged while
    // sending.
    EXPECT_EQ(sending[1], "Sent.");
}

TEST_F(ChatTest, OpenConversationTakesAChatNameWithASlash) {
    start();
    // "#" would end the path in a browser's URL, so the page sends it percent-encoded.
    auto r = get("/skype/chat/open/%23carol/$00aa");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "OK");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    ASSERT_TRUE(chatWorkEnded());
    // The log shows the '#' decoded, so the name reached the core whole, slash included.
    EXPECT_TRUE(logged("Conversation name: #carol/$00aa"));
    EXPECT_TRUE(logged("Found chat Team"));
    EXPECT_EQ(fake_->actions(),
              (std::vector<std::string>{"OpenWindow #carol/$00aa", "OpenWindow #carol/$00aa"}));
}

TEST_F(ChatTest, UnknownConversationIsLoggedAndNothingHappens) {
    start();
    ASSERT_EQ(get("/skype/chat/open/%23nobody/$ffff")->status, 200);
    ASSERT_TRUE(chatWorkEnded());
    EXPECT_TRUE(logged("Conversation name: #nobody/$ffff"));
    // With no chat of that name, the lookup falls through to the user check, which fails too, and
    // the work ends there.
    EXPECT_EQ(logFrom("Didn't find chat #nobody/$ffff"),
              (std::vector<std::string>{"Didn't find chat #nobody/$ffff",
                                        "Could not find user or chat"}));
    EXPECT_TRUE(fake_->actions().empty());
}

TEST_F(ChatTest, NewChatWithSomeoneUnknownCreatesNothing) {
    start();
    // "carol.k" is in no chat name and is nobody the client knows.
    ASSERT_EQ(get("/skype/chat/new/carol.k")->status, 200);
    ASSERT_TRUE(chatWorkEnded());
    EXPECT_EQ(
        logFrom("Didn't find chat carol.k"),
        (std::vector<std::string>{"Didn't find chat carol.k", "Could not find user or chat"}));
    EXPECT_TRUE(fake_->actions().empty());
}

TEST_F(ChatTest, AnEmptyNameOpensTheFirstChat) {
    start();
    // An empty name still finds a chat: the first one the fake holds.
    ASSERT_EQ(get("/skype/chat/new/")->status, 200);
    ASSERT_TRUE(chatWorkEnded());
    EXPECT_TRUE(logged("Found chat Bob Brown"));
    EXPECT_EQ(fake_->actions().front(), "OpenWindow #alice/$bob;0001");
}

TEST_F(ChatTest, ASecondRequestBeforeTheTimerFiresReplacesTheFirst) {
    start();
    // OpenChat is called directly, without HTTP, so both calls land before the timer can fire.
    form_->OpenChat("bob");
    form_->OpenChat("#carol/$00aa");
    // The pending work waits on a single-shot 40 ms timer, and the second call comes while it is
    // still pending.
    EXPECT_TRUE(probe().CreateChatTimer->isActive());
    EXPECT_EQ(probe().CreateChatTimer->interval(), 40);
    EXPECT_TRUE(probe().CreateChatTimer->isSingleShot());
    ASSERT_TRUE(chatWorkEnded());
    // A predicate that never holds makes this a 200 ms pause, long enough for a second run to show
    // in the actions if one had been queued.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    // Only the group chat was opened: bob's request was replaced, not queued.
    EXPECT_EQ(fake_->actions(),
              (std::vector<std::string>{"OpenWindow #carol/$00aa", "OpenWindow #carol/$00aa"}));
}

TEST_F(ChatTest, AClientThatFailsIsOnlyLogged) {
    start();
    // From now on every call to the fake fails with this message.
    fake_->failWith("client gone");
    ASSERT_EQ(get("/skype/chat/new/bob")->status, 200);  // the reply never tells
    // Asking whether the client runs fails first: the bare message, and no chat work.
    ASSERT_TRUE(waitUntil([&] { return logged("client gone"); }));
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(logged("Didn't find chat bob"));
    fake_->failWith("");
    EXPECT_TRUE(fake_->actions().empty());
}

TEST_F(ChatTest, CallSupportCreatesTheChatAndCalls) {
    start();
    // The call route does its work before replying, so the actions are already there without any
    // waiting.
    auto r = get("/skype/call/plovik.support");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "OK");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    auto actions = fake_->actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].rfind("CreateChatWith plovik.support -> ", 0), 0u) << actions[0];
    EXPECT_EQ(actions[1], "PlaceCall plovik.support");

    fake_->failWith("no line");
    auto failed = get("/skype/call/plovik.support");
    ASSERT_TRUE(failed);
    // Unlike the chat routes, a failed call is reported: status 500 with the fake's message as the
    // body, and a log line with the handler name in front.
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "no line");
    EXPECT_TRUE(logged("IdHTTPServer1CommandGet()  /skype/call/plovik.support: no line"));
}

TEST_F(ChatTest, WithTheClientStoppedTheChatRequestStartsItFirst) {
    start(false);
    // The fake reports itself started only after three turns, so the core has to wait for it.
    fake_->setStartAfterTurns(3);
    const auto asked = std::chrono::steady_clock::now();
    auto r = get("/skype/chat/new/bob");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "OK");
    // The reply comes within a second, so the HTTP reply does not wait for the client to start.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    ASSERT_TRUE(chatWorkEnded());
    EXPECT_TRUE(fake_->running());
    // The client is started exactly once, and the chat lookup is logged only after the start.
    EXPECT_EQ(fake_->startCount(), 1);
    auto lines = log();
    auto started = std::find(lines.begin(), lines.end(), "Skype started");
    auto found = std::find(lines.begin(), lines.end(), "Found chat Bob Brown");
    EXPECT_LT(started, found);
    EXPECT_NE(found, lines.end());
    EXPECT_EQ(fake_->actions(), (std::vector<std::string>{"OpenWindow #alice/$bob;0001",
                                                          "OpenWindow #alice/$bob;0001"}));
}

TEST_F(ChatTest, TheMainThreadRunsOnWhileTheClientStarts) {
    start(false);
    // The fake ignores the start, so the core keeps waiting for it.
    fake_->setStartIgnored(true);
    ASSERT_EQ(get("/skype/chat/new/bob")->status, 200);
    ASSERT_TRUE(waitUntil([&] { return logged("Waiting for Skype to start"); }));
    // The main thread is free: a timer armed now fires at once.
    bool fired = false;
    // A zero-delay timer can fire only while the event loop runs, so its firing shows that the
    // wait does not block the main thread.
    QTimer::singleShot(0, [&] { fired = true; });
    EXPECT_TRUE(waitUntil([&] { return fired; }, std::chrono::milliseconds(500)));
    // A second request while the client starts joins the first one's wait.
    ASSERT_EQ(get("/skype/chat/new/carol")->status, 200);
    // The second request replaced the pending name while the first was still waiting.
    EXPECT_EQ(probe().CreateChatNameValue(), "carol");

    // Closing now ends the wait at once and nothing touches the closed agent afterwards.
    const auto closing = std::chrono::steady_clock::now();
    // Closing must end the wait within two seconds, even though the client never started.
    form_->CloseAgent();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(logged("Waiting for Skype to start was cut short"));
    // Neither request's chat work ran after closing.
    EXPECT_FALSE(logged("Found chat Bob Brown"));
    EXPECT_FALSE(logged("Found chat Team"));
    fake_ = nullptr;  // freed with the controller
}

TEST_F(ChatTest, OnlyTheMakersAccountsAreAuthorisedAutomatically) {
    start();
    struct Case {
        const char* handle;
        bool granted;
    };
    // Only the exact handles of the two support accounts qualify; a different case or a trailing
    // space is refused.
    const Case cases[] = {
        {"plovik.support", true},
        {"plovik.knowledge", true},
        {"Plovik.Support", false},
        {"PLOVIK.KNOWLEDGE", false},
        {"bob", false},
        {"plovik.support ", false},
    };
    for (const Case& c : cases) {
        const size_t before = fake_->actions().size();
        // The authorisation request is handled within this call, so the actions can be checked at
        // once.
        fake_->raiseUserAuthorizationRequest(c.handle);
        auto actions = fake_->actions();
        if (c.granted) {
            ASSERT_EQ(actions.size(), before + 1) << c.handle;
            // A granted handle adds exactly one action marking it authorised; a refused one adds
            // none.
            EXPECT_EQ(actions.back(), std::string("SetIsAuthorized ") + c.handle + " true");
        } else {
            EXPECT_EQ(actions.size(), before) << c.handle;
        }
    }
}

}  // namespace
