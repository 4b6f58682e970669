// The delete endpoint, the message pipeline and the second preparation, over the fake client
// and real live and cached databases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "db/messageDbFixture.h"
#include "endpointFixture.h"
#include "mavSkypeController.h"
#include "postedWorkCounter.h"
#include "sqliteDb.h"

namespace {

using json = nlohmann::json;

class DeleteEndpoint : public EndpointsTest {
  protected:
    void SetUp() override {
        EndpointsTest::SetUp();
        live_ = std::make_unique<TestProfileDb>(home_ / "Skype", "alice");
        cache_ = std::make_unique<TestProfileDb>(home_ / "PlovikChatSearch/cache", "alice");
        addBobChat(*live_, 4);
        addBobChat(*cache_, 4);
    }
    bool logged(const std::string& line) { return loggedCount(line) > 0; }
    size_t loggedCount(const std::string& line) {
        auto lines = form_->LogViewLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::unique_ptr<TestProfileDb> live_, cache_;
};

}  // namespace

TEST_F(DeleteEndpoint, ChosenMessagesGoFromBothDatabases) {
    // The JSONP form reads its JSON from "data", as a script tag sends it.
    auto r = request([](httplib::Client& c) {
        return c.Get("/skype/message/delete.jsonp?callback=cb&data=" +
                     httplib::detail::encode_query_param(
                         R"({"skypeId": "alice", "guidList": ["AB02"]})"));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");  // never wrapped
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 3,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 3,message 4");
    // A caller that posts the JSON to it as a body is still served.
    r = post("/skype/message/delete.jsonp?callback=cb",
             R"({"skypeId": "alice", "guidList": ["AB03"]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 4");
    EXPECT_TRUE(logged("Deleted messages."));
    EXPECT_FALSE(probe().Deleting);
    EXPECT_TRUE(waitUntil([&] { return form_->TrayImageIndex() == 0; }));
}

TEST_F(DeleteEndpoint, ARangeRemovesExactlyTheMessagesInside) {
    auto r = post("/skype/message/delete.json",
                  R"({"skypeId": "alice", "afterDate": 1000, "beforeDate": 3000})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 3,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 3,message 4");
}

// A delete of many messages reports its progress for each of them; the main thread hears only of
// what changes on the icon, so that the client's start, armed from there, follows the delete at
// once instead of waiting behind a queue of progress reports.
TEST_F(DeleteEndpoint, ADeleteOfManyGuidsIsFollowedByTheClientsStart) {
    PostedWorkCounter posted;
    posted.watch(form_.get());
    posted.watch(probe().skypeController());
    std::string body = R"({"skypeId": "alice", "guidList": ["AB02")";
    char guid[80];
    for (unsigned i = 0; i < 150000; ++i) {
        std::snprintf(guid, sizeof guid, ",\"%064X\"", i);  // no such message
        body += guid;
    }
    body += "]}";
    const int startsBefore = fake_->startCount();
    auto r = post("/skype/message/delete.json", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 3,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 3,message 4");
    // The client ran when the delete began: it is started again.
    ASSERT_TRUE(waitUntil([&] { return fake_->startCount() > startsBefore; },
                          std::chrono::seconds(60)));
    // 300,000 progress reports (live and cache) became a few dozen changes of the icon.
    EXPECT_LT(posted.count, 500);
}

// A folder the request names is deleted from without closing the client.
TEST_F(DeleteEndpoint, AnExternalFolderIsDeletedFromWithoutClosingTheClient) {
    TestProfileDb external(home_ / "elsewhere", "alice");
    TestMessage m;
    m.guid = std::vector<unsigned char>{0xab, 0x02};
    m.body = "kept elsewhere";
    external.addMessage(m);
    auto r = post("/skype/message/delete",
                  R"({"skypeId": "alice", "guidList": ["AB02"], "manualLocation": true, "dbFolderPath": ")" +
                      home_ / "elsewhere" + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(bodiesOf(external), "");
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 2,message 3,message 4");
    EXPECT_EQ(fake_->shutdownCount(), 0);
}

// A request that cannot run is refused before anything is closed or deleted. A date bound of 0
// or less is open, and a range with neither bound set would be every message.
TEST_F(DeleteEndpoint, RequestsThatCannotRunLeaveTheClientUntouched) {
    const std::string noBound =
        "Messages were not deleted: give a guidList or a date range with a bound after 1970";
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"skypeId": "alice"})", 400, noBound},
        {R"({"skypeId": "alice", "afterDate": 0, "beforeDate": 0})", 400, noBound},
        {R"({"skypeId": "alice", "afterDate": -5})", 400, noBound},
        {R"({"skypeId": "alice", "afterDate": -5, "beforeDate": -1})", 400, noBound},
        {R"({"skypeId": "alice", "afterDateStr": "1969/12/31 23:00:00"})", 400, noBound},
        {R"({"skypeId": "alice", "beforeDate": "soon"})", 400, noBound},
        {R"({"skypeId": "alice", "guidList": "AB01", "afterDate": 5})", 400,
         "Messages were not deleted: guidList must be an array"},
        {R"({"skypeId": "alice", "manualLocation": true, "afterDate": 5})", 400,
         "Messages were not deleted: manualLocation needs a guidList"},
        {R"({"skypeId": "alice", "manualLocation": true, "guidList": ["AB01"]})", 400,
         "Messages were not deleted: manualLocation needs a dbFolderPath"},
        {R"({"skypeId": "nobody", "guidList": ["AB01"]})", 404, "Account not found"},
        {R"({"skypeId": "nobody", "afterDate": 5})", 404, "Account not found"},
        {R"({"skypeId": "alice", "guidList": ["AB01"], "manualLocation": true, "dbFolderPath": ")" +
             home_ / "nowhere" + "\"}",
         404, "Account not found"},
        {R"({"guidList": ["AB01"]})", 500, "Messages were not deleted: invalid skypeId"},
        {R"({"skypeId": "..", "guidList": ["AB01"]})", 500,
         "Messages were not deleted: invalid skypeId"},
        {R"({"skypeId": "alice", "afterDateStr": "yesterday"})", 500,
         "'yesterday' is not a valid date and time"},
        {"{not json", 500, "Could not parse JSON"},
    };
    for (const auto& c : cases) {
        auto r = post("/skype/message/delete.json", c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(r->body, c.answer) << c.body;
    }
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 2,message 3,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 2,message 3,message 4");
    EXPECT_EQ(fake_->shutdownCount(), 0);
    EXPECT_TRUE(fake_->running());
    EXPECT_FALSE(logged("Deleting from live"));
    EXPECT_FALSE(probe().Deleting);
}

// The answer says what was deleted, by GUID and by range alike. Before the first copy for search
// there is no cache: a delete works on the client's database alone and answers 200. A cache that
// fails (not for being busy) is tried once, and the answer says the client's database gave the
// messages up. Either way the live delete runs once.
TEST_F(DeleteEndpoint, TheAnswerSaysWhatWasDeletedWhateverTheCache) {
    struct State {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string answer, cacheLine;
    } states[] = {
        {"a cache without its table", [&] { cache_->exec("drop table Messages"); }, 500,
         "Messages were deleted from Skype but not from the agent's cache",
         "Deleting from cache"},
        {"before the first copy",
         [&] {
             cache_.reset();
             std::filesystem::remove_all(home_ / "PlovikChatSearch/cache");
         },
         200, "", "No cache copy of alice yet: nothing to delete there"},
    };
    const std::pair<const char*, const char*> deletes[] = {
        {R"({"skypeId": "alice", "guidList": ["AB02"]})", "message 1,message 3,message 4"},
        {R"({"skypeId": "alice", "afterDate": 3500})", "message 1,message 3"},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        live_.reset();
        std::filesystem::remove(home_ / "Skype/alice/main.db");
        live_ = std::make_unique<TestProfileDb>(home_ / "Skype", "alice");
        addBobChat(*live_, 4);
        state.arrange();
        for (const auto& [body, left] : deletes) {
            const size_t live = loggedCount("Deleting from live");
            const size_t cache = loggedCount(state.cacheLine);
            auto r = post("/skype/message/delete.json", body);
            ASSERT_TRUE(r) << body;
            EXPECT_EQ(r->status, state.status) << body;
            EXPECT_EQ(r->body, state.answer) << body;
            EXPECT_EQ(bodiesOf(*live_), left) << body;
            EXPECT_EQ(loggedCount("Deleting from live"), live + 1) << body;
            EXPECT_EQ(loggedCount(state.cacheLine), cache + 1) << body;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home_ / "PlovikChatSearch/cache/alice"));
}

// An agent that ends between a delete and the start of the client it closed leaves a note in its
// folder; the next agent starts the client at its start-up, and the note goes.
TEST_F(DeleteEndpoint, TheNextAgentStartsAClientThatADeleteLeftClosed) {
    const std::string note = home_ / "PlovikChatSearch/client-closed.json";
    auto r = post("/skype/message/delete.json", R"({"skypeId": "alice", "guidList": ["AB02"]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(fake_->running());
    EXPECT_TRUE(fileExists(note));
    client_.reset();
    form_.reset();  // within the seconds before the client's start
    EXPECT_TRUE(fileExists(note));

    form_ = MakeAgentCore(QStringList(), AliceClient(fake_, {}, false));
    form_->StartUp();
    ASSERT_FALSE(form_->Terminating());
    ASSERT_TRUE(waitUntil([&] { return fake_->running(); }));
    EXPECT_EQ(fake_->startCount(), 1);
    EXPECT_TRUE(
        logged("Skype was left closed by an unfinished delete of the agent; starting it again"));
    EXPECT_FALSE(fileExists(note));
}

// One delete at a time: a second one while the first runs is refused and changes nothing.
TEST_F(DeleteEndpoint, ASecondDeleteWhileOneRunsIsRefused) {
    probe().Deleting = true;
    auto r = post("/skype/message/delete.json", R"({"skypeId": "alice", "guidList": ["AB01"]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "A delete is already running");
    EXPECT_TRUE(probe().Deleting);  // still the first one's
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 2,message 3,message 4");
    EXPECT_TRUE(json::parse(get("/info")->body)["deleting"].get<bool>());
    probe().Deleting = false;
}

// Each message is handled once, whatever the client reports about it later; a report of a
// message still being sent is no message yet.
TEST_F(DeleteEndpoint, MessagesReportedByTheClientGoIntoTheCacheOnce) {
    fake_->addUser({"bob", "Bob Stone", "", "", ""});
    fake_->addChat({"#bob/$alice;1", "Bob", "", {"alice", "bob"}});
    const FakeMessageInfo info{"xab20", "#bob/$alice;1", "alice", "Alice Liddell", "new one"};
    fake_->raiseMessageStatus(info, cmsSending);
    EXPECT_TRUE(logged("Unhandled message status"));
    fake_->raiseMessageStatus(info, cmsSent);
    fake_->raiseMessageStatus(info, cmsRead);
    fake_->raiseMessageStatus(info, cmsSent);
    auto lines = form_->LogViewLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Sent message xab20"), 1);
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 2,message 3,message 4,new one");
    auto search = post("/skype/message/search.json", R"({"text": "new one"})");
    ASSERT_TRUE(search);
    EXPECT_EQ(json::parse(search->body)["count"], 1);
}

// The second preparation needs an attached client; it then fills every message's participants.
TEST_F(DeleteEndpoint, SecondPreparationFillsParticipants) {
    fake_->setRunning(false);
    auto refused = get("/prepare2");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    EXPECT_EQ(refused->body, "Starting Skype");
    ASSERT_TRUE(waitUntil([&] { return fake_->startCount() > 0; }));

    fake_->setRunning(true);
    probe().skypeController()->Attach();
    auto ok = get("/prepare2.json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "OK");
    ASSERT_TRUE(waitUntil([&] { return logged("Ready"); }));
    TSqliteConnection c(cache_->path());
    auto s = c.prepare("select count(*) from Messages where reason = 'Bob Stone'");
    ASSERT_TRUE(s->step());
    EXPECT_EQ(s->columnInt64(0), 4);
}
