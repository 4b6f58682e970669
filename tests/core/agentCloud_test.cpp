// The main window's cloud side over the fake client, real cached databases and nimbo-sim: the
// connection attempts and their intervals, the credentials and sync routes, the import steps and
// their parcel sizes, the message pipeline's transmission and mark, the delete's cloud steps,
// "/test", and a close that does not wait for a hung service.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QTimer>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "FakeSkype.h"
#include "balloonRecorder.h"
#include "endpointFixture.h"
#include "coreProbe.h"
#include "cloud/nimboSimFixture.h"
#include "db/messageDbFixture.h"
#include "mavNimboController.h"
#include "sqliteDb.h"
#include "testSupport.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char kBackupWarning[] =
    "Click here to start backing up your Skype messages to your Nimbo account";

class CloudTest : public FormFixture {
  protected:
    // configCredentials: the "credentials" of config.json at start, or none.
    void start(const std::optional<json>& configCredentials = std::nullopt,
               std::optional<int> parcelSize = std::nullopt) {
        json config = json::object();
        if (configCredentials)
            config["credentials"] = *configCredentials;
        if (parcelSize)
            config["importParcelSize"] = *parcelSize;
        makeDirs(home_ / "PlovikChatSearch");
        makeDirs(home_ / "Skype/alice");
        writeFile(home_ / "PlovikChatSearch/config.json", config.dump());
        useEnvironment();
        form_ = MakeAgentCore(QStringList(), AliceClient(fake_));
        RecordBalloons(*form_, balloons_);
        form_->StartUp();
        ASSERT_FALSE(form_->Terminating());
        // Warnings are shown when the test asks.
        probe().WarningTimer->stop();
        fake_->addUser({"bob", "Bob Stone", "", "", ""});
        fake_->addChat({"#bob/$alice;1", "Bob", "", {"bob", "alice"}});
        requestTimeout_ = 120s;
        openClient();
    }

    json credentials(const std::string& token = "token-QRS-1") {
        return {{"nimboHost", "127.0.0.1"}, {"nimboPort", sim_.port()},
                {"agentId", "agent-1"},     {"accessToken", token},
                {"apiKey", "key-1"},        {"apiSecret", "secret-XYZ-1"},
                {"nimboId", "N-1"}};
    }
    json info() {
        auto r = get("/info");
        return r ? json::parse(r->body) : json();
    }
    void signIn() {
        auto r = post("/nimbo/credentials.json", credentials().dump());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        ASSERT_TRUE(probe().nimboController() && probe().nimboController()->connected());
        sim_.newPaths();
    }
    // The cloud worker has nothing left and what it handed over has run (which may hand it
    // more work: quiet means idle for a few turns in a row).
    bool settled() {
        auto nimbo = probe().nimboController();
        int quietTurns = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (quietTurns < 5) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents();
            quietTurns = !nimbo || nimbo->PendingJobs() == 0 ? quietTurns + 1 : 0;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool logged(const std::string& line) {
        auto lines = form_->LogViewLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    size_t loggedCount(const std::string& line) {
        auto lines = form_->LogViewLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // Every warning waiting in the queue, shown now, most important first.
    std::vector<Balloon> showWarnings() {
        balloons_.clear();
        for (int i = 0; i < 6; ++i)
            probe().ShowWarnings();
        return balloons_;
    }
    // The history of alice, live and cached: messages 1..n, the newest last, in two chats.
    void makeHistory(int n) {
        live_ = std::make_unique<TestProfileDb>(home_ / "Skype", "alice");
        cache_ = std::make_unique<TestProfileDb>(home_ / "PlovikChatSearch/cache", "alice");
        for (auto* db : {live_.get(), cache_.get()}) {
            db->addConversation(1, "Bob Stone");
            db->addChat("#bob/$alice;1", 1, "bob alice");
            db->addConversation(2, "Carol Ames");
            db->addChat("#carol/$alice;2", 2, "carol alice");
            db->exec("begin");
            for (int i = 1; i <= n; ++i) {
                TestMessage m;
                m.id = i;
                m.guid = std::vector<unsigned char>{0xab, static_cast<unsigned char>(i >> 8),
                                                    static_cast<unsigned char>(i)};
                m.chatname = i % 3 ? "#bob/$alice;1" : "#carol/$alice;2";
                m.convoId = i % 3 ? 1 : 2;
                m.timestamp = 1000 * i;
                m.author = "bob";
                m.fromDispname = "Bob";
                m.body = "message " + std::to_string(i);
                db->addMessage(m);
            }
            db->exec("commit");
        }
    }
    static std::string urlOf(int id) {
        char hex[16];
        snprintf(hex, sizeof hex, "xab%04x", static_cast<unsigned>(id));
        return hex;
    }
    static std::string guidOf(int id) {
        char hex[16];
        snprintf(hex, sizeof hex, "AB%04X", static_cast<unsigned>(id));
        return hex;
    }
    std::set<int64_t> markedIds() {
        TSqliteConnection c(cache_->path());
        auto s = c.prepare("select id from Messages where oldoptions = 1");
        std::set<int64_t> ids;
        while (s->step())
            ids.insert(s->columnInt64(0));
        return ids;
    }
    // The number of items in each import request since the last look.
    std::vector<size_t> parcels() {
        std::vector<size_t> sizes;
        for (const json& r : sim_.newRequests())
            if (std::string(r["path"]).rfind("/api/content/import/", 0) == 0)
                sizes.push_back(json::parse(std::string(r["body"]))["items"].size());
        return sizes;
    }
    void importStep() {
        probe().HistoryImportTimerAction();
        ASSERT_TRUE(settled());
        ASSERT_TRUE(probe().HistoryImportTimer->isActive());
    }

    NimboSim sim_;
    std::vector<Balloon> balloons_;
    std::unique_ptr<TestProfileDb> live_, cache_;
};

}  // namespace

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

// ---- the order of the cloud work ------------------------------------------------------------

// A delete's cloud step waits only for the work under way, not for the transmissions queued
// before it.
TEST_F(CloudTest, ADeleteRunsAheadOfTheTransmissionsWaiting) {
    makeHistory(4);
    start();
    signIn();
    importStep();
    probe().HistoryImportTimer->stop();  // no parcel of its own in between
    auto nimbo = probe().nimboController();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(nimbo->Submit("held", [released] { released.wait(); }));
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
    makeHistory(2);
    start();
    signIn();
    importStep();
    probe().HistoryImportTimer->stop();  // no parcel of its own in between
    auto nimbo = probe().nimboController();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(nimbo->Submit("held", [released] { released.wait(); }));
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
