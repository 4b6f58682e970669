#pragma once

// The agent core's cloud side over the fake client, real cached databases and nimbo-sim: the
// fixture of the connection, import, pipeline and delete tests.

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

}  // namespace

// Outside the anonymous namespace: the test files that include this are one test suite, which
// gtest allows only when they share one fixture class (also when each file is compiled alone).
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

    // Signed in, the history of that many messages sent and the import's own parcels stopped,
    // the cloud worker held by a job that waits until the promise answered is kept.
    std::promise<void> holdTheWorkerAfterTheImport(int messages) {
        makeHistory(messages);
        start();
        signIn();
        importStep();
        std::promise<void> release;
        if (HasFailure())
            return release;
        probe().HistoryImportTimer->stop();
        std::shared_future<void> released = release.get_future().share();
        EXPECT_TRUE(probe().nimboController()->Submit("held", [released] { released.wait(); }));
        return release;
    }

    NimboSim sim_;
    std::vector<Balloon> balloons_;
    std::unique_ptr<TestProfileDb> live_, cache_;
};
