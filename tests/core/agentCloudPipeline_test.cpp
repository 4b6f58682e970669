// The main window's cloud side over the fake client, real cached databases and nimbo-sim: the
// message pipeline's transmission and mark, the delete's cloud steps, the order of the cloud
// work, "/test", and a close that does not wait for a hung service.
#include "agentCloudFixture.h"

#include <filesystem>

// ---- the message pipeline -------------------------------------------------------------------

TEST_F(CloudTest, AReceivedMessageIsTransmittedAndItsCachedCopyMarked) {
    makeHistory(3);
    start();
    // Without a cloud controller the message only goes into the cache.
    fake_->raiseMessageStatus({"xbeef01", "#bob/$alice;1", "bob", "Bob", "first"}, cmsReceived);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(logged("Transmitting message to Nimbo"));

    signIn();
    fake_->raiseMessageStatus({"xbeef02", "#bob/$alice;1", "bob", "Bob", "second"}, cmsReceived);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(logged("Marked as imported"));
    const json items = sim_.simGet("items");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["url"], "xbeef02");
    EXPECT_EQ(items[0]["content"], "second");
    EXPECT_EQ(items[0]["feeds"], json::array({sim_.simGet("feeds")[0]["id"]}));
    {
        TSqliteConnection c(cache_->path());
        auto s =
            c.prepare("select quote(guid), oldoptions from Messages where body_xml = 'second'");
        ASSERT_TRUE(s->step());
        EXPECT_EQ(s->columnText(0), "X'BEEF02'");
        EXPECT_EQ(s->columnInt64(1), 1);
    }

    // A transmission that fails leaves the copy for the importer.
    sim_.fault({{"path", "/api/content/post"}, {"status", 500}});
    fake_->raiseMessageStatus({"xbeef03", "#bob/$alice;1", "bob", "Bob", "third"}, cmsReceived);
    ASSERT_TRUE(settled());
    EXPECT_EQ(loggedCount("Marked as imported"), 1u);
    TSqliteConnection c(cache_->path());
    auto t = c.prepare("select oldoptions from Messages where body_xml = 'third'");
    ASSERT_TRUE(t->step());
    EXPECT_TRUE(t->isNull(0));
}

TEST_F(CloudTest, ARefusedAccountQueuesTheAccountWarning) {
    start();
    signIn();
    showWarnings();
    fake_->setCurrentUser("mallory", "Mallory");
    fake_->addChat({"#bob/$mallory;1", "Bob", "", {"bob", "mallory"}});
    fake_->raiseMessageStatus({"x0b01", "#bob/$mallory;1", "bob", "Bob", "hi"}, cmsReceived);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logged("Transmission failed"));
    EXPECT_EQ(showWarnings(),
              (std::vector<Balloon>{{"Skype account not approved",
                                     "Your current Skype account hasn't been configured to use "
                                     "Nimbo. Click here to set it up."}}));
}

// ---- the delete's cloud steps ---------------------------------------------------------------

TEST_F(CloudTest, AGuidDeleteAlsoDeletesTheCloudCopies) {
    makeHistory(6);
    start();
    signIn();
    importStep();
    ASSERT_EQ(sim_.simGet("items").size(), 6u);
    sim_.newPaths();
    balloons_.clear();

    auto r = post("/skype/message/delete.json",
                  json{{"skypeId", "alice"}, {"guidList", {guidOf(2), guidOf(3)}}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const json deletes = sim_.newRequests();
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(json::parse(std::string(deletes[0]["body"])),
              (json{{"urlList", {urlOf(2), urlOf(3)}}}));
    EXPECT_EQ(sim_.simGet("items").size(), 4u);
    ASSERT_TRUE(waitUntil([&] { return form_->TrayHint() == "Delete 100% complete"; }));
    EXPECT_NE(std::find(balloons_.begin(), balloons_.end(),
                        Balloon{"Deleted",
                                "Messages deleted from this computer and your NimboSync account."}),
              balloons_.end());
}

// The local delete stands; the request says that the cloud one failed, also when no answer came.
TEST_F(CloudTest, AFailedCloudDeleteFailsTheRequest) {
    makeHistory(4);
    start();
    signIn();
    // Dropped every time: a request on a kept connection is sent once more on a new one.
    for (const json& fault : {json{{"status", 500}}, json{{"drop", true}, {"times", -1}}}) {
        json f = fault;
        f["path"] = "/api/content/delete";
        sim_.fault(f);
        balloons_.clear();
        const int id = fault.contains("drop") ? 2 : 1;
        auto r = post("/skype/message/delete.json",
                      json{{"skypeId", "alice"}, {"guidList", {guidOf(id)}}}.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500) << fault;
        EXPECT_EQ(r->body, "Failed to delete messages from NimboSync account") << fault;
        for (const Balloon& b : balloons_)
            EXPECT_NE(b.title, "Deleted") << b;
        TSqliteConnection c(cache_->path());
        auto s = c.prepare("select count(*) from Messages where id = " + std::to_string(id));
        ASSERT_TRUE(s->step());
        EXPECT_EQ(s->columnInt64(0), 0);
    }
    EXPECT_TRUE(logged(
        "HandlePost_SkypeMessageDelete(): Failed to delete messages from NimboSync account"));
    EXPECT_FALSE(probe().Deleting);
}

TEST_F(CloudTest, ADeleteWhileNotSignedInLeavesTheCloudAlone) {
    makeHistory(4);
    start(credentials("not the token"));
    ASSERT_TRUE(waitUntil([&] { return logged("Sign in failed"); }));
    sim_.newPaths();
    auto r = post("/skype/message/delete.json",
                  json{{"skypeId", "alice"}, {"guidList", {guidOf(1)}}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(sim_.newPaths().empty());
    EXPECT_TRUE(waitUntil([&] {
        return std::find(balloons_.begin(), balloons_.end(),
                         Balloon{"Deleted", "Messages deleted from this computer"}) !=
               balloons_.end();
    }));
}

// A date range deletes the cloud copies of exactly the messages it removed.
TEST_F(CloudTest, ARangeDeleteAlsoDeletesTheCloudCopiesOfThatRange) {
    makeHistory(6);
    start();
    signIn();
    importStep();
    sim_.newPaths();
    auto r = post("/skype/message/delete.json",
                  json{{"skypeId", "alice"}, {"afterDate", 2000}, {"beforeDate", 5000}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const json deletes = sim_.newRequests();
    ASSERT_EQ(deletes.size(), 1u);
    const json urls = json::parse(std::string(deletes[0]["body"]))["urlList"];
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()),
              (std::set<std::string>{urlOf(3), urlOf(4)}));
    std::set<std::string> left;
    for (const json& item : sim_.simGet("items"))
        left.insert(item["url"]);
    EXPECT_EQ(left, (std::set<std::string>{urlOf(1), urlOf(2), urlOf(5), urlOf(6)}));
}

// The sign-in ends while the local delete of a range runs: the cloud copies of the range go too,
// since the GUIDs were read before the local delete although the agent was not signed in then.
TEST_F(CloudTest, ARangeDeleteDuringWhichASignInEndsDeletesTheCloudCopies) {
    makeHistory(6);
    start();
    signIn();
    importStep();
    probe().HistoryImportTimer->stop();  // no parcel of its own in between
    auto nimbo = probe().nimboController();
    // Signed out: the profile check and the sign-in after it fail.
    sim_.fault({{"path", "/api/agent/"}, {"status", 500}, {"times", 2}});
    probe().ConnectToNimboTimerAction();
    ASSERT_TRUE(settled());
    ASSERT_FALSE(nimbo->connected());

    // The next sign-in waits behind a job of the test's until the delete's local part begins.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(nimbo->Submit("held", [released] { released.wait(); }));
    probe().ConnectToNimboTimerAction();
    ASSERT_EQ(nimbo->PendingJobs(), 2u);
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> armed{true};
    fake_->setIsRunningHook([&] {
        // The delete's thread asks whether the client runs as its local part begins.
        if (std::this_thread::get_id() == mainThread || !probe().Deleting || !armed.exchange(false))
            return;
        release.set_value();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!nimbo->connected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    });
    sim_.newPaths();
    auto r = post("/skype/message/delete.json",
                  json{{"skypeId", "alice"}, {"afterDate", 2000}, {"beforeDate", 5000}}.dump());
    fake_->setIsRunningHook(nullptr);
    ASSERT_FALSE(armed);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(nimbo->connected());
    const json requests = sim_.newRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/agent/token/signin");
    const json urls = json::parse(std::string(requests[1]["body"]))["urlList"];
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()),
              (std::set<std::string>{urlOf(3), urlOf(4)}));
    EXPECT_EQ(sim_.simGet("items").size(), 4u);
}

// Before the first copy for search there is no cache: a delete works on the client's database
// and the cloud copies go as usual; a range reads which messages lie in it from the client's
// database.
TEST_F(CloudTest, BeforeTheFirstCopyADeleteAlsoDeletesTheCloudCopies) {
    makeHistory(6);
    start();
    signIn();
    importStep();
    ASSERT_EQ(sim_.simGet("items").size(), 6u);
    probe().HistoryImportTimer->stop();
    cache_.reset();
    std::filesystem::remove_all(home_ / "PlovikChatSearch/cache");

    for (const json& request :
         {json{{"skypeId", "alice"}, {"guidList", {guidOf(2)}}},
          json{{"skypeId", "alice"}, {"afterDate", 3500}, {"beforeDate", 5500}}}) {
        auto r = post("/skype/message/delete.json", request.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << request << " -> " << r->body;
    }
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 3,message 6");
    std::set<std::string> left;
    for (const json& item : sim_.simGet("items"))
        left.insert(item["url"]);
    EXPECT_EQ(left, (std::set<std::string>{urlOf(1), urlOf(3), urlOf(6)}));
}

// ---- the order of the cloud work ------------------------------------------------------------

// A delete's cloud step waits only for the work under way, not for the transmissions queued
// before it.
TEST_F(CloudTest, ADeleteRunsAheadOfTheTransmissionsWaiting) {
    std::promise<void> release = holdTheWorkerAfterTheImport(4);
    ASSERT_FALSE(HasFailure());
    auto nimbo = probe().nimboController();
    for (int i = 0; i < 6; ++i)
        fake_->raiseMessageStatus({"xfeed0" + std::to_string(i), "#bob/$alice;1", "bob", "Bob",
                                   "waiting " + std::to_string(i)},
                                  cmsReceived);
    ASSERT_EQ(nimbo->PendingJobs(), 7u);
    sim_.newPaths();
    auto deleted = std::async(std::launch::async, [this] {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(120);
        return c.Post("/skype/message/delete.json",
                      json{{"skypeId", "alice"}, {"guidList", {guidOf(1)}}}.dump(), "text/plain");
    });
    // The local delete is done and the cloud step waits on the worker too.
    ASSERT_TRUE(waitUntil([&] { return nimbo->PendingJobs() == 8; }, 60s));
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return deleted.wait_for(0s) == std::future_status::ready; }, 60s));
    auto r = deleted.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(settled());
    const std::vector<std::string> paths = sim_.newPaths();
    ASSERT_EQ(paths.size(), 13u);
    EXPECT_EQ(paths[0], "/api/content/delete/agent-1/feather-1");
    for (size_t i = 1; i < paths.size(); i += 2) {
        EXPECT_EQ(paths[i], "/api/feed/agent-1/feather-1");
        EXPECT_EQ(paths[i + 1], "/api/content/post/agent-1/feather-1");
    }
}

// Transmissions wait in a bounded queue; one that does not fit is logged and its message, left
// unmarked, goes up with the next parcel.
TEST_F(CloudTest, TransmissionsPastTheBoundAreLeftToTheImport) {
    std::promise<void> release = holdTheWorkerAfterTheImport(2);
    ASSERT_FALSE(HasFailure());
    auto nimbo = probe().nimboController();
    const size_t bound = TCloudWorker::MAX_QUEUED_TRANSMISSIONS;
    std::vector<std::string> guids;
    for (size_t i = 0; i < bound + 2; ++i) {
        char guid[16];
        snprintf(guid, sizeof guid, "xc0de%04zx", i);
        guids.push_back(guid);
        fake_->raiseMessageStatus({guid, "#bob/$alice;1", "bob", "Bob", "m" + std::to_string(i)},
                                  cmsReceived);
    }
    EXPECT_EQ(nimbo->PendingJobs(), bound + 1);
    EXPECT_EQ(loggedCount("SkypeMessageStatus(): not queued, " + std::to_string(bound) +
                          " transmissions are waiting; the history import sends it later"),
              2u);
    release.set_value();
    ASSERT_TRUE(settled());
    std::set<std::string> stored;
    for (const json& item : sim_.simGet("items"))
        stored.insert(item["url"]);
    EXPECT_TRUE(stored.count(guids[bound - 1]));
    EXPECT_FALSE(stored.count(guids[bound]));
    EXPECT_FALSE(stored.count(guids[bound + 1]));

    sim_.newPaths();
    importStep();
    std::set<std::string> parcel;
    for (const json& r : sim_.newRequests()) {
        if (std::string(r["path"]).rfind("/api/content/import/", 0) != 0)
            continue;
        const json body = json::parse(std::string(r["body"]));
        for (const json& item : body["items"])
            parcel.insert(item["url"]);
    }
    EXPECT_TRUE(parcel.count(guids[bound]));
    EXPECT_TRUE(parcel.count(guids[bound + 1]));
}

// ---- "/test" -----------------------------------------------------------------------------------

TEST_F(CloudTest, TestSendsTheBodyToTheServiceAndAnswersWithItsAnswer) {
    start();
    auto none = post("/test", "hello");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 500);
    EXPECT_EQ(none->body, "No cloud credentials have been given");

    signIn();
    auto echoed = post("/test", "hello \xc3\xa9");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->body, "hello \xc3\xa9");
    EXPECT_EQ(echoed->get_header_value("Access-Control-Allow-Origin"), "*");

    auto empty = get("/test");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 500);

    sim_.fault({{"path", "/api/test"}, {"status", 503}});
    auto failed = post("/test", "again");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "The cloud service answered 503");
}

// ---- closing -----------------------------------------------------------------------------------

// A service that holds every request does not hold the close: the running request ends, what
// waits is dropped, and a request waiting for the cloud is answered.
TEST_F(CloudTest, ClosingDoesNotWaitForAHungService) {
    makeHistory(10);
    start();
    signIn();
    sim_.fault({{"path", "/api/feed"}, {"delayMs", 60000}, {"times", -1}});
    sim_.fault({{"path", "/api/test"}, {"delayMs", 60000}, {"times", -1}});
    fake_->raiseMessageStatus({"xdead01", "#bob/$alice;1", "bob", "Bob", "stuck"}, cmsReceived);
    probe().HistoryImportTimerAction();
    auto waiting = std::async(std::launch::async, [this] {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(120);
        return c.Post("/test", "waits", "text/plain");
    });
    ASSERT_TRUE(waitUntil([&] { return probe().nimboController()->PendingJobs() == 3; }));
    const auto started = std::chrono::steady_clock::now();
    form_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    auto answer = waiting.get();
    if (answer) {
        EXPECT_EQ(answer->status, 500);
    }
}
