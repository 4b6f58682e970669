// The chat-client controller against the in-process fake component: attach outcomes, the
// start and stop machinery and the cache refresh.
#include "mavSkypeController.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTimer>
#include <algorithm>
#include <future>
#include <mutex>

#include "FakeSkype.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "profileSchema.h"
#include "sqliteDb.h"
#include "testSupport.h"

namespace {

constexpr const char* kAllow =
    "Please open Skype and click \"Allow Access\" for Plovik Chat Search";

class SkypeControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        appData_ = std::make_unique<ScopedEnv>("APPDATA", home_.path());
        makeDirs(home_ / "Skype");
    }
    void TearDown() override {
        controller_.reset();
        appData_.reset();
    }

    // Makes the controller over a fresh fake; configure runs on the fake before it is used.
    void make(const std::function<void(FakeSkype&)>& configure = {}) {
        controller_ = std::make_unique<TMavSkypeController>(
            [this, configure] {
                auto f = std::make_unique<FakeSkype>();
                fake_ = f.get();
                f->setCurrentUser("alice", "Alice Liddell");
                f->setRunning(true);
                if (configure)
                    configure(*f);
                return f;
            },
            [this](const std::string& t, const std::string& m) {
                std::lock_guard<std::mutex> lock(recordsMutex_);
                warnings_.push_back(t + "|" + m);
            },
            [this](const std::string& m) {
                std::lock_guard<std::mutex> lock(recordsMutex_);
                if (onLog_)
                    onLog_(m);
                log_.push_back(m);
            },
            TProgressDelegate(),
            [this](const std::string& m) {
                std::lock_guard<std::mutex> lock(recordsMutex_);
                status_.push_back(m);
            },
            home_ / "cache/");
    }

    // Safe while a worker of the controller still logs; the other reads of the records happen
    // after the work that wrote them has been waited for.
    bool logged(const std::string& line) {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    void clearRecords() {
        log_.clear();
        warnings_.clear();
        status_.clear();
    }

    // The note that the client was closed for a step and is owed a start.
    std::string closedNote() const { return home_ / "PlovikChatSearch/client-closed.json"; }
    // Has watch called with each log line from now on, on the thread that logs it.
    void watchLog(std::function<void(const std::string&)> watch) {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        onLog_ = std::move(watch);
    }

    TestDir home_;
    std::function<void(const std::string&)> onLog_;  // guarded by recordsMutex_
    std::unique_ptr<TMavSkypeController> controller_;
    FakeSkype* fake_ = nullptr;
    std::mutex recordsMutex_;
    std::vector<std::string> log_, warnings_, status_;
    std::unique_ptr<ScopedEnv> appData_;
};

}  // namespace

TEST_F(SkypeControllerTest, ConstructionFailsWithoutTheClientsDataFolder) {
    QDir(QString::fromStdString(home_ / "Skype")).removeRecursively();
    try {
        make();
        FAIL() << "constructed without a data folder";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), home_ / "Skype/" + " does not exist");
    }
}

TEST_F(SkypeControllerTest, ClientNotRunningThenAttachedAnnouncesItselfOnce) {
    make([](FakeSkype& f) { f.setRunning(false); });
    controller_->Attach();
    EXPECT_TRUE(logged("Skype is not running "));
    EXPECT_TRUE(warnings_.empty());
    EXPECT_TRUE(controller_->stayAttachedTimer->isActive());
    EXPECT_EQ(controller_->GetSkypeHandle(), "");

    fake_->setRunning(true);
    clearRecords();
    controller_->Attach();
    EXPECT_EQ(log_,
              (std::vector<std::string>{"Attempting to attach to Skype", "Attached to Skype"}));
    EXPECT_EQ(warnings_, (std::vector<std::string>{"Connected|Successfully connected to Skype"}));
    EXPECT_EQ(controller_->GetSkypeAttachmentStatus(), "Success");
    EXPECT_EQ(controller_->GetSkypeHandle(), "alice");
    EXPECT_EQ(controller_->GetSkypeFullName(), "Alice Liddell");

    clearRecords();
    controller_->Attach();  // already attached: no second balloon
    EXPECT_TRUE(warnings_.empty());
    EXPECT_EQ(fake_->attachCount(), 1);
}

TEST_F(SkypeControllerTest, AccessPendingAsksTheUserOnEveryAttemptUntilAllowed) {
    make([](FakeSkype& f) { f.setAccess(FakeAccess::Pending); });
    for (int attempt = 0; attempt < 2; ++attempt) {
        clearRecords();
        controller_->Attach();
        EXPECT_TRUE(logged("Wait timeout"));
        EXPECT_EQ(warnings_, (std::vector<std::string>{std::string("Excuse me!|") + kAllow}));
        EXPECT_EQ(status_, (std::vector<std::string>{kAllow}));
    }
    fake_->setAccess(FakeAccess::Allowed);
    clearRecords();
    controller_->Attach();
    EXPECT_TRUE(logged("Attached to Skype"));
    EXPECT_TRUE(warnings_.empty()) << "no Connected balloon after the user allowed access";
    EXPECT_EQ(status_, (std::vector<std::string>{""}));
}

TEST_F(SkypeControllerTest, AccessGrantedInTheClientIsNoticedByTheNextTick) {
    make([](FakeSkype& f) { f.setAccess(FakeAccess::Pending); });
    controller_->Attach();
    ASSERT_EQ(status_, (std::vector<std::string>{kAllow}));
    // The client attaches the pending request itself once the user allows it.
    fake_->setAttachmentStatus(apiAttachSuccess);
    clearRecords();
    controller_->StayAttachedTimerExpired();
    EXPECT_EQ(log_, (std::vector<std::string>{"Attached to Skype"}));
    EXPECT_EQ(status_, (std::vector<std::string>{""}));
    EXPECT_EQ(controller_->GetSkypeFullName(), "Alice Liddell");
    clearRecords();
    controller_->StayAttachedTimerExpired();
    EXPECT_TRUE(log_.empty());
}

TEST_F(SkypeControllerTest, RefusedAccessIsReportedAsNotAttached) {
    make([](FakeSkype& f) { f.setAccess(FakeAccess::Refused); });
    controller_->Attach();
    EXPECT_TRUE(logged("Not attached: Refused"));
    EXPECT_EQ(warnings_, (std::vector<std::string>{std::string("Excuse me!|") + kAllow}));
}

TEST_F(SkypeControllerTest, HandleOfTheLastAttachedAccountSurvivesADetach) {
    make();
    controller_->Attach();
    ASSERT_EQ(controller_->GetSkypeHandle(), "alice");
    fake_->setRunning(false);
    EXPECT_EQ(controller_->GetSkypeHandle(), "alice");
    EXPECT_EQ(controller_->GetSkypeFullName(), "");
}

TEST_F(SkypeControllerTest, StayAttachedTickReattachesOrRefreshesTheUserName) {
    make();
    controller_->StayAttachedTimerExpired();
    // The attach itself runs on a worker, so the main thread never waits for the client.
    controller_->WaitForAttach();
    EXPECT_TRUE(logged("Status is Unknown"));
    EXPECT_TRUE(logged("Re-attaching..."));
    EXPECT_EQ(fake_->attachCount(), 1);

    fake_->setCurrentUser("alice", "Alice Pleasance");
    clearRecords();
    controller_->StayAttachedTimerExpired();
    EXPECT_EQ(fake_->attachCount(), 1);
    EXPECT_EQ(controller_->GetSkypeFullName(), "Alice Pleasance");
    EXPECT_TRUE(log_.empty());
}

TEST_F(SkypeControllerTest, WithoutAComponentTheTickTriesToMakeOneAgain) {
    int made = 0;
    controller_ = std::make_unique<TMavSkypeController>(
        [&made]() -> std::unique_ptr<ISkype> {
            if (++made == 1)
                throw std::runtime_error("component missing");
            return std::make_unique<FakeSkype>();
        },
        TWarningDelegate(),
        [this](const std::string& m) {
            std::lock_guard<std::mutex> lock(recordsMutex_);
            log_.push_back(m);
        },
        TProgressDelegate(), TStatusMessageDelegate(), home_ / "cache/");
    EXPECT_TRUE(logged("component missing"));
    EXPECT_FALSE(controller_->IsRunning());
    EXPECT_EQ(controller_->GetSkypeAttachmentStatus(), "");
    controller_->SetAttachmentHandler([](ISkype*, TAttachmentStatus) {});  // lost: no object
    controller_->StayAttachedTimerExpired();
    controller_->WaitForAttach();
    EXPECT_TRUE(logged("Checking to see if Skype is installed now..."));
    EXPECT_NE(controller_->skype(), nullptr);
    EXPECT_FALSE(static_cast<bool>(controller_->skype()->OnAttachmentStatus));
}

TEST_F(SkypeControllerTest, LaterStartRequestReArmsTheOneStartTimer) {
    make([](FakeSkype& f) { f.setRunning(false); });
    controller_->delayedStart(std::chrono::milliseconds(8000));
    EXPECT_EQ(controller_->startTimer->interval(), 8000);
    controller_->Start();
    EXPECT_TRUE(controller_->startTimer->isActive());
    EXPECT_EQ(controller_->startTimer->interval(), 1000);
    EXPECT_TRUE(controller_->skypeStarting());
    controller_->Attach();  // while starting, a missing client is not reported
    EXPECT_FALSE(logged("Skype is not running "));
    controller_->StartTimerExpired();
    EXPECT_FALSE(controller_->startTimer->isActive());
    EXPECT_EQ(fake_->startCount(), 1);
    EXPECT_FALSE(controller_->skypeStarting());
    EXPECT_EQ(status_, (std::vector<std::string>{"Waiting for Skype to start", ""}));
}

TEST_F(SkypeControllerTest, SynchronousStopClosesTheClientAndPausesTheTick) {
    make();
    controller_->Attach();
    clearRecords();
    controller_->SynchronousStop(15);
    EXPECT_FALSE(fake_->running());
    EXPECT_EQ(fake_->shutdownCount(), 1);
    EXPECT_TRUE(logged("SkypeController.Stop"));
    EXPECT_TRUE(logged("Client is running, sending Shutdown command"));
    // The stop timer is due after the first one-second wait: one wait is enough.
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "Waiting for Skype to shut down..."), 1);
    EXPECT_EQ(log_.back(), "Skype down");
    EXPECT_FALSE(controller_->stayAttachedTimer->isActive());
    controller_->Attach();
    EXPECT_TRUE(controller_->stayAttachedTimer->isActive());
}

// The fake is no process, so the kill cannot end it: the stop says so instead of claiming the
// client is down.
TEST_F(SkypeControllerTest, SynchronousStopKillsAClientThatHangsAndReportsOneThatSurvives) {
    make([](FakeSkype& f) { f.setHangOnShutdown(true); });
    EXPECT_FALSE(controller_->SynchronousStop(2));
    const auto waits = std::count(log_.begin(), log_.end(), "Waiting for Skype to shut down...");
    EXPECT_EQ(waits, 3);
    ASSERT_GE(log_.size(), 2u);
    EXPECT_EQ(log_[log_.size() - 2], "Skype failed to shut down after 2 seconds. Killing process.");
    EXPECT_EQ(log_.back(), "Skype is still running");
    EXPECT_FALSE(logged("Skype down"));
}

TEST_F(SkypeControllerTest, SynchronousStopOfAClientThatIsNotRunning) {
    make([](FakeSkype& f) { f.setRunning(false); });
    controller_->SynchronousStop(15);
    EXPECT_EQ(log_, (std::vector<std::string>{"Skype is not running.", "Skype down"}));
    EXPECT_EQ(fake_->shutdownCount(), 0);
}

TEST_F(SkypeControllerTest, SynchronousStartWaitsForTheClientOrGivesUp) {
    make([](FakeSkype& f) {
        f.setRunning(false);
        f.setStartAfterTurns(0);
    });
    controller_->SynchronousStart(5);
    EXPECT_TRUE(fake_->running());
    EXPECT_EQ(log_.back(), "Skype started");

    fake_->setRunning(false);
    fake_->setStartAfterTurns(1000000);
    try {
        controller_->SynchronousStart(1);
        FAIL() << "no error for a client that never came up";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Skype failed to start after 1 seconds.");
    }
}

TEST_F(SkypeControllerTest, CacheRefreshCopiesEveryAccountAroundAStoppedClient) {
    for (const char* account : {"alice", "bob"}) {
        makeDirs(home_ / "Skype/" + account);
        sqlite3* db = nullptr;
        sqlite3_open((home_ / "Skype/" + account + "/main.db").c_str(), &db);
        sqlite3_exec(db, kProfileSchemaSql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    makeDirs(home_ / "Skype/Pictures");
    make();
    // While the client is down for the copy, the agent's folder says it is owed a start.
    bool notedWhileDown = false;
    watchLog([&](const std::string& line) {
        if (line == "Skype down")
            notedWhileDown = fileExists(closedNote());
    });
    controller_->copyAllLiveDatabasesToCache();
    EXPECT_TRUE(notedWhileDown);
    EXPECT_TRUE(fileExists(home_ / "cache/alice/main.db"));
    EXPECT_TRUE(fileExists(home_ / "cache/bob/main.db"));
    EXPECT_FALSE(fileExists(home_ / "cache/Pictures"));
    EXPECT_EQ(fake_->shutdownCount(), 1);
    // The client is asked to start again, and owed the start until it happened.
    EXPECT_TRUE(controller_->startTimer->isActive());
    TSqliteConnection copy(home_ / "cache/alice/main.db");
    EXPECT_NO_THROW(copy.exec("select count(*) from Messages"));
    EXPECT_TRUE(fileExists(closedNote()));
    controller_->startTimer->stop();
    controller_->StartTimerExpired();
    EXPECT_TRUE(fake_->running());
    EXPECT_FALSE(fileExists(closedNote()));

    // A copy that finds the client down owes it nothing.
    fake_->setRunning(false);
    controller_->copyAllLiveDatabasesToCache();
    EXPECT_FALSE(fileExists(closedNote()));
    EXPECT_FALSE(controller_->startTimer->isActive());
    watchLog(nullptr);
}

// A component error inside a timer's handler is logged; it never reaches Qt's event loop, which
// would end the process.
TEST_F(SkypeControllerTest, ComponentErrorsInTimerHandlersAreLoggedNotThrown) {
    make();
    controller_->Attach();
    fake_->failWith("component broke");
    clearRecords();
    controller_->Start();
    ASSERT_TRUE(waitUntil([&] { return !controller_->startTimer->isActive(); }));
    EXPECT_TRUE(logged("StartTimerExpired(): component broke"));
    EXPECT_EQ(warnings_, (std::vector<std::string>{"Can't start Skype|component broke"}));
    EXPECT_FALSE(controller_->skypeStarting());

    controller_->Stop();
    ASSERT_TRUE(waitUntil([&] { return !controller_->stopTimer->isActive(); }));
    EXPECT_TRUE(logged("StopTimerExpired(): component broke"));

    clearRecords();
    controller_->StayAttachedTimerExpired();
    EXPECT_TRUE(logged("component broke"));
}

// A start asked for while a stop runs (on a listener thread) is carried out after the stop,
// instead of being undone by it.
TEST_F(SkypeControllerTest, StartDuringAStopFollowsTheStop) {
    make();
    controller_->Attach();
    auto stop = std::async(std::launch::async, [this] { return controller_->SynchronousStop(15); });
    ASSERT_TRUE(waitUntil([&] { return logged("Waiting for Skype to shut down..."); }));
    controller_->StartNow();
    EXPECT_TRUE(logged("Skype will start when the current step ends"));
    EXPECT_EQ(fake_->startCount(), 0);
    ASSERT_TRUE(waitUntil([&] {
        return stop.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    EXPECT_TRUE(stop.get());
    ASSERT_TRUE(waitUntil([&] { return fake_->running(); }));
    EXPECT_EQ(fake_->startCount(), 1);
}

// The agent closing ends a stop's wait at once: the listener running it is joined by the close,
// and the client is not killed.
TEST_F(SkypeControllerTest, ClosingCutsAStopShort) {
    make([](FakeSkype& f) { f.setHangOnShutdown(true); });
    auto stop = std::async(std::launch::async, [this] { return controller_->SynchronousStop(15); });
    ASSERT_TRUE(waitUntil([&] { return logged("Waiting for Skype to shut down..."); }));
    controller_->CancelWaits();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(stop.get());
    EXPECT_TRUE(logged("Waiting for Skype to shut down was cut short"));
    EXPECT_FALSE(logged("Skype failed to shut down after 15 seconds. Killing process."));
}

TEST_F(SkypeControllerTest, AStopCutShortBeforeItAskedTheClientStillAsksIt) {
    // The close comes within the second before a stop off the main thread asks the client: the
    // client is asked all the same, so it ends after the agent has gone.
    make();
    auto stop = std::async(std::launch::async, [this] { return controller_->SynchronousStop(15); });
    ASSERT_TRUE(waitUntil([&] { return logged("Waiting for Skype to shut down..."); }));
    controller_->CancelWaits();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(logged("Waiting for Skype to shut down was cut short"));
    EXPECT_TRUE(logged("Client is running, sending Shutdown command"));
    EXPECT_FALSE(fake_->running());
    EXPECT_TRUE(stop.get());
}
