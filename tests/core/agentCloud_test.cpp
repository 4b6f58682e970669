// The main window's cloud side over the fake client, real cached databases and nimbo-sim: the
// connection attempts and their intervals, the credentials and sync routes, the import steps and
// their parcel sizes.
#include "agentCloudFixture.h"

// ---- the connection --------------------------------------------------------------------------

TEST_F(CloudTest, WithoutCredentialsTheAttemptOnlyAsksForThemEveryMinute) {
    start();
    EXPECT_TRUE(logged("No credentials"));
    EXPECT_FALSE(probe().nimboController());
    EXPECT_TRUE(probe().NimboConnectTimer->isActive());
    EXPECT_EQ(probe().NimboConnectTimer->interval(), 60000);
    EXPECT_EQ(showWarnings(), (std::vector<Balloon>{{"Computer not approved", kBackupWarning}}));
    const json i = info();
    EXPECT_FALSE(i.contains("nimboConnection"));
    EXPECT_FALSE(i.contains("nimboConnectFailCount"));
    EXPECT_TRUE(i["credentials"].is_null());
    probe().NimboConnectTimerTimer();
    EXPECT_EQ(loggedCount("No credentials"), 2u);
    EXPECT_TRUE(sim_.simGet("requests").empty());
}

// Posted credentials sign the agent in: it connects every 3 minutes, checks the profile while it
// is held, signs in again when the profile is gone, and starts the history import once.
TEST_F(CloudTest, ASignInMovesThroughTheStatesAtTheirIntervals) {
    start();
    auto r = post("/nimbo/credentials.json", credentials().dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // This request made the controller: its answer shows what the sign-in filled in; secrets
    // are masked.
    const json answer = json::parse(r->body);
    EXPECT_EQ(answer["feather"], "feather-1");
    EXPECT_EQ(answer["apiSecret"], "********");
    EXPECT_EQ(answer["accessToken"], "********");
    EXPECT_EQ(answer.size(), 8u);

    auto nimbo = probe().nimboController();
    ASSERT_TRUE(nimbo);
    EXPECT_TRUE(nimbo->connected());
    EXPECT_TRUE(logged("Token exchanged for feather"));
    EXPECT_TRUE(logged("Connected to Nimbo as alice@example.org"));
    EXPECT_EQ(probe().NimboConnectTimer->interval(), 180000);
    EXPECT_TRUE(probe().NimboConnectTimer->isActive());
    EXPECT_TRUE(probe().historyImporter());
    EXPECT_TRUE(probe().HistoryImportTimer->isActive());
    const json i = info();
    EXPECT_EQ(i["nimboConnection"], true);
    EXPECT_FALSE(i.contains("nimboConnectFailCount"));
    EXPECT_EQ(i["credentials"]["feather"], "feather-1");
    EXPECT_EQ(i["credentials"]["apiSecret"], "********");
    // The file holds the signed-in credentials.
    const json saved = json::parse(readFile(home_ / "PlovikChatSearch/config.json"));
    EXPECT_EQ(saved["credentials"]["feather"], "feather-1");
    EXPECT_EQ(saved["credentials"]["apiSecret"], "secret-XYZ-1");
    EXPECT_EQ(showWarnings(),
              (std::vector<Balloon>{{"Computer not approved", kBackupWarning},
                                    {"Connected to NimboSync",
                                     "Your Skype messages will be sent to your Plovik NimboSync "
                                     "account"}}));

    // Held profile still good: only a check, interval kept.
    sim_.newPaths();
    probe().ConnectToNimboTimerAction();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logged("Still connected OK"));
    EXPECT_EQ(sim_.newPaths(), std::vector<std::string>{"/api/agent/agent-1/feather-1"});
    EXPECT_EQ(probe().NimboConnectTimer->interval(), 180000);
    EXPECT_TRUE(probe().NimboConnectTimer->isActive());

    // The profile can no longer be fetched: sign in again.
    sim_.fault({{"path", "/api/agent/agent-1"}, {"status", 500}});
    probe().NimboConnectTimerTimer();
    ASSERT_TRUE(settled());
    EXPECT_EQ(sim_.newPaths(), (std::vector<std::string>{"/api/agent/agent-1/feather-1",
                                                         "/api/agent/token/signin"}));
    EXPECT_EQ(loggedCount("Connecting to Nimbo"), 2u);
    EXPECT_TRUE(nimbo->connected());
    EXPECT_EQ(loggedCount("History import activated"), 1u);

    // Nothing happens while a delete runs, the timer included.
    probe().NimboConnectTimer->stop();
    probe().Deleting = true;
    probe().ConnectToNimboTimerAction();
    probe().Deleting = false;
    EXPECT_FALSE(probe().NimboConnectTimer->isActive());
    EXPECT_TRUE(sim_.newPaths().empty());
}

TEST_F(CloudTest, AFailedSignInRetriesEveryTwentySecondsAndCounts) {
    start(credentials("not the token"));
    // Start-up made the controller from the file and tried.
    ASSERT_TRUE(waitUntil([&] { return logged("Failed to connect, trying again in 20 seconds"); }));
    auto nimbo = probe().nimboController();
    ASSERT_TRUE(nimbo);
    EXPECT_TRUE(logged("Sign in failed"));
    EXPECT_EQ(probe().NimboConnectTimer->interval(), 20000);
    EXPECT_TRUE(probe().NimboConnectTimer->isActive());
    EXPECT_FALSE(probe().historyImporter());
    json i = info();
    EXPECT_EQ(i["nimboConnection"], false);
    EXPECT_EQ(i["nimboConnectFailCount"], 1);
    EXPECT_EQ(showWarnings(),
              (std::vector<Balloon>{
                  {"Sign in failed",
                   "Could not sign in to Plovik NimboSync. Click here to open the configuration "
                   "page"}}));

    probe().NimboConnectTimerTimer();
    ASSERT_TRUE(settled());
    EXPECT_EQ(nimbo->connectFailCount(), 2);
    EXPECT_EQ(info()["nimboConnectFailCount"], 2);
    EXPECT_EQ(probe().NimboConnectTimer->interval(), 20000);
    // The right token, posted, signs in and starts the count again.
    auto r = post("/nimbo/credentials.json", credentials().dump());
    ASSERT_TRUE(r);
    i = info();
    EXPECT_EQ(i["nimboConnection"], true);
    EXPECT_FALSE(i.contains("nimboConnectFailCount"));
    // The controller existed: the answer repeats what was posted.
    EXPECT_EQ(json::parse(r->body)["feather"], "");
    EXPECT_EQ(probe().NimboConnectTimer->interval(), 180000);
}

TEST_F(CloudTest, CredentialsRequestsOfEveryForm) {
    start();
    auto bad = post("/nimbo/credentials.json", "{not json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    EXPECT_EQ(bad->body, "Could not parse JSON");
    EXPECT_FALSE(probe().nimboController());

    // Empty credentials: every member empty, port 0; the attempt fails and comes again in 20 s.
    auto empty = post("/nimbo/credentials.json", "{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(json::parse(empty->body),
              json::parse(R"({"agentId":"","feather":"","accessToken":"","apiKey":"","apiSecret":"",
                              "nimboId":"","nimboHost":"","nimboPort":0})"));
    EXPECT_EQ(probe().NimboConnectTimer->interval(), 20000);

    // The JSONP form reads "data" and wraps the answer.
    httplib::Params params{{"data", credentials().dump()}, {"callback", "cb"}};
    auto jsonp = request([&](httplib::Client& c) {
        return c.Get(httplib::append_query_params("/nimbo/credentials.jsonp", params));
    });
    ASSERT_TRUE(jsonp);
    EXPECT_EQ(jsonp->status, 200);
    ASSERT_EQ(jsonp->body.rfind("cb(", 0), 0u) << jsonp->body;
    EXPECT_EQ(jsonp->body.substr(jsonp->body.size() - 2), ");");
    EXPECT_EQ(json::parse(jsonp->body.substr(3, jsonp->body.size() - 5))["apiKey"], "key-1");
    EXPECT_TRUE(probe().nimboController()->connected());
    EXPECT_EQ(probe().nimboController()->credentialsValue().nimboPort, sim_.port());

    // No secret reached the log.
    for (const std::string& line : form_->LogViewLines()) {
        EXPECT_EQ(line.find("secret-XYZ-1"), std::string::npos) << line;
        EXPECT_EQ(line.find("token-QRS-1"), std::string::npos) << line;
    }
}

TEST_F(CloudTest, ACredentialsRequestDuringADeleteAnswersWithoutAnAttempt) {
    start();
    probe().Deleting = true;
    auto r = post("/nimbo/credentials.json", credentials().dump());
    probe().Deleting = false;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(sim_.simGet("requests").empty());
    // Stored all the same, for the next attempt.
    EXPECT_EQ(
        json::parse(readFile(home_ / "PlovikChatSearch/config.json"))["credentials"]["apiKey"],
        "key-1");
}

// ---- the history import ---------------------------------------------------------------------

TEST_F(CloudTest, ImportStepsShrinkTheParcelAndMarkExactlyWhatWasAccepted) {
    makeHistory(300);
    start();
    signIn();
    EXPECT_EQ(probe().importParcelSizeValue(), 100);
    for (size_t expected : {100u, 95u, 90u}) {
        importStep();
        EXPECT_EQ(parcels(), std::vector<size_t>{expected});
    }
    EXPECT_EQ(probe().importParcelSizeValue(), 85);
    // The newest 285 messages, and nothing else.
    std::set<int64_t> newest;
    for (int id = 16; id <= 300; ++id)
        newest.insert(id);
    EXPECT_EQ(markedIds(), newest);
    EXPECT_EQ(sim_.simGet("items").size(), 285u);
    EXPECT_EQ(loggedCount("Import successful."), 3u);

    // A refused parcel marks nothing; the size shrinks all the same.
    sim_.fault({{"path", "/api/content/import"}, {"status", 500}});
    importStep();
    EXPECT_EQ(parcels(), std::vector<size_t>{15});  // what is left
    EXPECT_TRUE(logged("Import unsuccessful. Server returned 500"));
    EXPECT_EQ(markedIds().size(), 285u);
    EXPECT_EQ(probe().importParcelSizeValue(), 80);
    // The size is kept in the configuration.
    form_->SaveConfig();
    EXPECT_EQ(json::parse(readFile(home_ / "PlovikChatSearch/config.json"))["importParcelSize"],
              80);
}

TEST_F(CloudTest, ParcelSizesFallByFiveToTenAndStayThere) {
    makeHistory(60);
    start(std::nullopt, 12);
    signIn();
    for (size_t expected : {12u, 10u, 10u}) {
        importStep();
        EXPECT_EQ(parcels(), std::vector<size_t>{expected});
    }
    EXPECT_EQ(probe().importParcelSizeValue(), 10);
    EXPECT_EQ(markedIds().size(), 32u);
}

// A size of nothing (or below) would send the whole history in one request.
TEST_F(CloudTest, AConfiguredParcelOfNothingTakesTheSmallestParcel) {
    makeHistory(30);
    start(std::nullopt, 0);
    signIn();
    importStep();
    EXPECT_EQ(parcels(), std::vector<size_t>{10});
    EXPECT_EQ(probe().importParcelSizeValue(), 10);
}

TEST_F(CloudTest, AnImportStepWithoutProfileOrClientOnlyPreparesOrReports) {
    makeHistory(20);
    start();
    // No cloud: the step still refreshes the newest messages for the search.
    probe().HistoryImportTimerAction();
    EXPECT_TRUE(logged("No agent, so cannot upload to Nimbo"));
    EXPECT_TRUE(logged("Preparing alice"));
    EXPECT_TRUE(probe().HistoryImportTimer->isActive());

    signIn();
    fake_->setAttachmentStatus(apiAttachPendingAuthorization);
    probe().HistoryImportTimerAction();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logged("HistoryImportTimerAction(): Not attached to Skype"));
    EXPECT_TRUE(parcels().empty());
    EXPECT_EQ(probe().importParcelSizeValue(), 100);
    EXPECT_TRUE(probe().HistoryImportTimer->isActive());
}

// "/sync/stop" stops the import and the connection timer, not the transmission of new messages.
TEST_F(CloudTest, SyncStopStopsTheImportButNotTheLiveMessages) {
    makeHistory(20);
    start();
    signIn();
    auto stop = get("/sync/stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->body, "OK");
    EXPECT_FALSE(stop->has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(info()["syncing"], false);
    ASSERT_TRUE(waitUntil([&] { return !probe().NimboConnectTimer->isActive(); }));

    const auto lines = form_->LogViewLines().size();
    probe().HistoryImportTimerAction();
    EXPECT_EQ(form_->LogViewLines().size(), lines);  // nothing at all
    EXPECT_TRUE(parcels().empty());

    fake_->raiseMessageStatus({"xcafe01", "#bob/$alice;1", "bob", "Bob", "still sent"},
                              cmsReceived);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(logged("Transmission complete"));
    EXPECT_EQ(sim_.simGet("items").back()["url"], "xcafe01");

    auto restart = get("/sync/start");
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->body, "OK");
    ASSERT_TRUE(waitUntil([&] { return probe().NimboConnectTimer->isActive(); }));
    EXPECT_EQ(info()["syncing"], true);
    importStep();
    EXPECT_EQ(parcels(), std::vector<size_t>{20});
}
