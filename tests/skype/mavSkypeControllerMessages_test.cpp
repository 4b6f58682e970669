// The controller's cache queue and the managed delete, against the fake client and real
// profile databases (live and cache).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "FakeSkype.h"
#include "db/messageDbFixture.h"
#include "mavSkypeController.h"
#include "mavSqlCondition.h"
#include "sqliteDb.h"
#include "testSupport.h"

using ::testing::ElementsAre;

namespace {

class ControllerMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        appData_ = std::make_unique<ScopedEnv>("APPDATA", home_.path());
        live_ = std::make_unique<TestProfileDb>(home_ / "Skype", "alice");
        cache_ = std::make_unique<TestProfileDb>(home_ / "cache", "alice");
        addBobChat(*live_, 4);
        addBobChat(*cache_, 4);
    }
    void TearDown() override {
        controller_.reset();
        appData_.reset();
    }

    void make(bool running, TAttachmentStatus status = apiAttachNotAvailable) {
        controller_ = std::make_unique<TMavSkypeController>(
            [this, running, status] {
                auto f = std::make_unique<FakeSkype>();
                fake_ = f.get();
                f->setCurrentUser("alice", "Alice Liddell");
                f->addUser({"bob", "Bob Stone", "", "", ""});
                f->addChat({"#bob/$alice;1", "Bob", "", {"alice", "bob"}});
                f->setRunning(running);
                if (!running)
                    f->setAttachmentStatus(status);
                return f;
            },
            [this](const std::string& t, const std::string& m) { record(warnings_, t + "|" + m); },
            [this](const std::string& m) {
                std::lock_guard<std::mutex> lock(m_);
                if (onLog_)
                    onLog_(m);
                log_.push_back(m);
            },
            [this](const std::string& kind, double p) { record(progress_, kind + " " + std::to_string(static_cast<int>(p))); },
            TStatusMessageDelegate(), home_ / "cache/");
        if (running)
            controller_->Attach();
    }

    void record(std::vector<std::string>& into, const std::string& line) {
        std::lock_guard<std::mutex> lock(m_);
        into.push_back(line);
    }
    std::vector<std::string> copy(const std::vector<std::string>& of) {
        std::lock_guard<std::mutex> lock(m_);
        return of;
    }
    bool logged(const std::string& line) {
        auto l = copy(log_);
        return std::find(l.begin(), l.end(), line) != l.end();
    }

    // Runs f on another thread, as a listener would, while the main thread turns events.
    template <class F>
    auto onListener(F f) {
        auto future = std::async(std::launch::async, f);
        EXPECT_TRUE(waitUntil(
            [&] { return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60)));
        return future.get();
    }


    // The note that the client was closed for a step and is owed a start.
    std::string closedNote() const { return home_ / "PlovikChatSearch/client-closed.json"; }
    // Has watch called with each log line from now on, on the thread that logs it.
    void watchLog(std::function<void(const std::string&)> watch) {
        std::lock_guard<std::mutex> lock(m_);
        onLog_ = std::move(watch);
    }
    std::string closedFor() const {
        return nlohmann::json::parse(readFile(closedNote())).value("closedFor", "");
    }

    TestDir home_;
    std::unique_ptr<ScopedEnv> appData_;
    std::function<void(const std::string&)> onLog_;  // guarded by m_
    std::unique_ptr<TestProfileDb> live_, cache_;
    std::unique_ptr<TMavSkypeController> controller_;
    FakeSkype* fake_ = nullptr;
    std::mutex m_;
    std::vector<std::string> log_, warnings_, progress_;
};

// The queue's last report among the log lines.
std::string lastProcessed(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind("Processed ", 0) == 0) return *it;
    return "";
}

}  // namespace

// A message whose save fails stays queued and is tried again on the next run; the others are
// saved meanwhile.
TEST_F(ControllerMessages, FailedSavesStayQueuedForTheNextRun) {
    make(true);
    auto message = [&](const std::string& guid) {
        return fake_->makeMessage({guid, "#bob/$alice;1", "bob", "Bob Stone", "hello " + guid});
    };
    controller_->QueueMessageForCaching(*message("xab10"), "carol");
    controller_->QueueMessageForCaching(*message("xab11"), "carol");
    controller_->QueueMessageForCaching(*message("xab12"), "alice");
    controller_->processCacheMessageQueue();
    auto lines = copy(log_);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("Error while processing cache queue: ", 0) == 0;
                            }),
              2);
    // The search index's build logs from its own thread whenever it ends: only the queue's lines
    // are ordered here.
    EXPECT_EQ(lastProcessed(lines), "Processed 1 of 3");
    EXPECT_EQ(controller_->queuedMessageCount(), 2u);
    // The queue is run again later by itself, not only when the next message comes.
    EXPECT_TRUE(controller_->queueRetryTimer->isActive());
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 2,message 3,message 4,hello xab12");

    TestProfileDb carol(home_ / "cache", "carol");
    controller_->SaveCacheMessage(*message("xab13"));  // for the signed-in account, alice
    EXPECT_EQ(lastProcessed(copy(log_)), "Processed 3 of 3");
    EXPECT_EQ(controller_->queuedMessageCount(), 0u);
    controller_->queueRetryTimer->stop();
    TSqliteConnection c(carol.path());
    auto s = c.prepare("select count(*), min(reason) from Messages");
    ASSERT_TRUE(s->step());
    EXPECT_EQ(s->columnInt64(0), 2);
    EXPECT_EQ(s->columnText(1), "Bob Stone | Alice Liddell");
}

// Client not running (and not attached): no closing, one message, progress from both halves,
// deleted from both databases, no restart.
TEST_F(ControllerMessages, DeleteByGuidWithTheClientDown) {
    make(false);
    EXPECT_EQ(onListener([&] {
                  return controller_->DeleteMessages("alice", std::vector<std::string>{"AB02"});
              }),
              TDeleteOutcome::Deleted);
    EXPECT_THAT(copy(warnings_), ElementsAre("Deleting|Deleting one message"));
    EXPECT_THAT(copy(progress_), ElementsAre("delete 0", "delete 50"));
    EXPECT_TRUE(logged("Messages successfully deleted"));
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 3,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 3,message 4");
    EXPECT_FALSE(controller_->startTimer->isActive());
}

// A running client is closed first and started again six seconds after the run.
TEST_F(ControllerMessages, DeleteByGuidClosesAndRestartsARunningClient) {
    make(true);
    EXPECT_EQ(
        onListener([&] {
            return controller_->DeleteMessages("alice", std::vector<std::string>{"AB01", "AB04"});
        }),
        TDeleteOutcome::Deleted);
    const auto w = copy(warnings_);
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w.front(), "Closing Skype|Temporarily closing Skype to delete messages");
    EXPECT_EQ(w[w.size() - 2], "Deleting|Deleting 2 messages");
    EXPECT_EQ(w.back(), "Starting Skype|Starting Skype again");
    ASSERT_TRUE(waitUntil([&] { return controller_->startTimer->isActive(); }));
    EXPECT_EQ(controller_->startTimer->interval(), 6000);
    EXPECT_EQ(bodiesOf(*live_), "message 2,message 3");
    EXPECT_EQ(bodiesOf(*cache_), "message 2,message 3");
}

// A client in a transition (waiting for the user, say) is not deleted under.
TEST_F(ControllerMessages, DeleteByGuidRefusesWhileTheClientIsInATransition) {
    make(false, apiAttachPendingAuthorization);
    EXPECT_EQ(onListener([&] {
                  return controller_->DeleteMessages("alice", std::vector<std::string>{"AB02"});
              }),
              TDeleteOutcome::NotDeleted);
    EXPECT_THAT(copy(warnings_),
                ElementsAre("Not ready|Not ready to delete. Skype says \"Pending Authorization\" "
                            "Please wait a minute before trying again"));
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 2,message 3,message 4");
}

// A range removes exactly the messages strictly inside it, from both databases.
TEST_F(ControllerMessages, DeleteByRangeRemovesExactlyTheMessagesInside) {
    make(true);
    EXPECT_EQ(onListener([&] { return controller_->DeleteMessages("alice", 1000, 4000); }),
              TDeleteOutcome::Deleted);
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 4");
    const auto w = copy(warnings_);
    EXPECT_NE(std::find(w.begin(), w.end(), "Deleted|Messages successfully deleted."), w.end());
    // The range form stops the client before it looks: it still restarts a client that ran.
    EXPECT_EQ(w.back(), "Starting Skype|Starting Skype again");
    ASSERT_TRUE(waitUntil([&] { return controller_->startTimer->isActive(); }));
    EXPECT_EQ(controller_->startTimer->interval(), 8000);
    EXPECT_TRUE(logged("delete from Messages where messages.timestamp > 1000 and messages.timestamp < 4000"));
}

// A range with no bound after 1970 would be every message: neither form closes or deletes
// anything for it (a bound of 0 or less is open).
TEST_F(ControllerMessages, ARangeWithoutABoundTouchesNothing) {
    make(true);
    const std::pair<int64_t, int64_t> ranges[] = {{0, 0}, {-5, 0}, {0, -1}, {-5, -1}};
    for (const auto& [after, before] : ranges)
        EXPECT_EQ(onListener([&] { return controller_->DeleteMessages("alice", after, before); }),
                  TDeleteOutcome::NotDeleted)
            << after << " " << before;
    EXPECT_EQ(onListener([&] {
                  return controller_->ManagedDeleteMessages("alice", TimeRangeCondition(-5, 0));
              }),
              TDeleteOutcome::NotDeleted);
    EXPECT_EQ(fake_->shutdownCount(), 0);
    EXPECT_TRUE(fake_->running());
    EXPECT_FALSE(logged("SkypeController.Stop"));
    EXPECT_FALSE(logged("Deleting from live"));
    EXPECT_FALSE(fileExists(closedNote()));
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 2,message 3,message 4");
}

// A range delete tries a database again only while another connection holds it; a failure that
// would come back the same (a cache without its table) ends it at once, and the answer says what
// was deleted.
TEST_F(ControllerMessages, ARangeDeleteIsTriedAgainOnlyWhileTheDatabaseIsBusy) {
    make(false);
    live_->exec("begin immediate");  // the client's database is held by another program
    int busyLines = 0;
    watchLog([&](const std::string& line) {
        if (line.rfind("The database is busy, trying again: ", 0) == 0 && ++busyLines == 2)
            live_->exec("rollback");
    });
    EXPECT_EQ(onListener([&] { return controller_->DeleteMessages("alice", 1000, 3000); }),
              TDeleteOutcome::Deleted);
    watchLog(nullptr);
    EXPECT_EQ(busyLines, 2);
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 3,message 4");
    EXPECT_EQ(bodiesOf(*cache_), "message 1,message 3,message 4");

    log_.clear();
    cache_->exec("drop table Messages");
    EXPECT_EQ(onListener([&] { return controller_->DeleteMessages("alice", 3500, 0); }),
              TDeleteOutcome::NotFromCache);
    EXPECT_EQ(bodiesOf(*live_), "message 1,message 3");
    const auto lines = copy(log_);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Deleting from cache"), 1);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("The database is busy", 0) == 0; }),
        0);
    EXPECT_EQ(copy(warnings_).back(),
              "Whoops!|The messages were deleted from Skype but not from the search cache. no "
              "such table: Messages");
}

// ---- the start owed to a client closed for a delete

namespace {

struct DeleteForm {
    const char* name;
    std::function<TDeleteOutcome(TMavSkypeController&)> run;
};

const DeleteForm kDeleteForms[] = {
    {"by GUID",
     [](TMavSkypeController& c) {
         return c.DeleteMessages("alice", std::vector<std::string>{"AB02"});
     }},
    {"by range", [](TMavSkypeController& c) { return c.DeleteMessages("alice", 2000, 4000); }},
};

}  // namespace

// Before a running client is asked to close, the delete notes in the agent's folder that it owes
// the client a start (its own stop does not take the note back); the note goes once the start
// timer has started the client.
TEST_F(ControllerMessages, ADeleteNotesTheClosedClientUntilItIsStartedAgain) {
    for (const DeleteForm& form : kDeleteForms) {
        SCOPED_TRACE(form.name);
        std::promise<bool> notedAtStop;
        bool first = true;
        watchLog([&](const std::string& line) {
            if (line == "SkypeController.Stop" && first) {
                first = false;
                notedAtStop.set_value(fileExists(closedNote()));
            }
        });
        make(true);
        EXPECT_EQ(onListener([&] { return form.run(*controller_); }), TDeleteOutcome::Deleted);
        EXPECT_TRUE(notedAtStop.get_future().get());
        ASSERT_TRUE(fileExists(closedNote()));
        EXPECT_EQ(closedFor(), "delete");
        EXPECT_FALSE(fake_->running());
        ASSERT_TRUE(waitUntil([&] { return controller_->startTimer->isActive(); }));

        controller_->startTimer->stop();
        controller_->StartTimerExpired();
        EXPECT_TRUE(fake_->running());
        EXPECT_FALSE(fileExists(closedNote()));
        watchLog(nullptr);
    }
}

// A delete that finds the client down owes it nothing.
TEST_F(ControllerMessages, ADeleteWithTheClientDownNotesNothing) {
    for (const DeleteForm& form : kDeleteForms) {
        SCOPED_TRACE(form.name);
        bool notedWhileDeleting = false;
        watchLog([&](const std::string& line) {
            if (line == "Deleting from live")
                notedWhileDeleting = fileExists(closedNote());
        });
        make(false);
        EXPECT_EQ(onListener([&] { return form.run(*controller_); }), TDeleteOutcome::Deleted);
        EXPECT_TRUE(logged("Deleting from live"));
        EXPECT_FALSE(notedWhileDeleting);
        EXPECT_FALSE(fileExists(closedNote()));
        watchLog(nullptr);
    }
}

// The user stopping the client before the restart after a delete wins: no start is owed any more.
TEST_F(ControllerMessages, AStopOfTheUsersOvertakesTheStartOwedToADelete) {
    make(true);
    EXPECT_EQ(onListener([&] { return kDeleteForms[0].run(*controller_); }),
              TDeleteOutcome::Deleted);
    ASSERT_TRUE(fileExists(closedNote()));
    EXPECT_TRUE(onListener([&] { return controller_->SynchronousStop(15); }));
    EXPECT_FALSE(fileExists(closedNote()));
    EXPECT_TRUE(waitUntil([&] { return !controller_->startTimer->isActive(); }));
    EXPECT_EQ(fake_->startCount(), 0);
}

// An agent that ended before the start owed to its delete leaves the note; the next one starts
// the client: at once when it is down, after a second when it still runs (it may be going down
// as the ended run asked it to). The note goes either way.
TEST_F(ControllerMessages, TheNextAgentStartsAClientThatALostDeleteLeftClosed) {
    struct Case {
        const char* name;
        bool noteLeft;
        bool runningAtStart;
        bool runningAfterASecond;
        bool logged;
        int starts;
    };
    const Case cases[] = {
        {"note, client down", true, false, false, true, 1},
        {"note, client started by the user", true, true, true, false, 0},
        {"note, client still going down", true, true, false, false, 1},
        {"no note", false, false, false, false, 0},
    };
    const std::string line =
        "Skype was left closed by an unfinished delete of the agent; starting it again";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noteLeft) {
            make(true);
            EXPECT_EQ(onListener([&] { return kDeleteForms[0].run(*controller_); }),
                      TDeleteOutcome::Deleted);
            ASSERT_TRUE(fileExists(closedNote()));
        }
        controller_.reset();  // the agent ends before its start timer fires
        EXPECT_EQ(fileExists(closedNote()), c.noteLeft);
        log_.clear();

        make(c.runningAtStart);
        EXPECT_EQ(controller_->StartIfLeftClosed(), c.noteLeft);
        EXPECT_EQ(logged(line), c.logged);
        EXPECT_EQ(controller_->startTimer->isActive(), c.noteLeft);
        if (c.noteLeft) {
            EXPECT_EQ(controller_->startTimer->interval(), 1000);
            fake_->setRunning(c.runningAfterASecond);
            controller_->startTimer->stop();
            controller_->StartTimerExpired();
            EXPECT_TRUE(fake_->running());
        }
        EXPECT_EQ(fake_->startCount(), c.starts);
        EXPECT_FALSE(fileExists(closedNote()));
    }
}
