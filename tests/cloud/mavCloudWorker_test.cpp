// The cloud worker: its jobs run one at a time, each lane in the order handed in and the lane
// ahead before the transmissions, a failing job is logged and does not stop the others, a
// transmission past the bound is dropped, and a stop drops what waits without running it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/nimboSimFixture.h"
#include "mavCloudWorker.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(CloudWorker, JobsRunOneAtATimeInTheOrderHandedIn) {
    LogCapture log;
    TCloudWorker worker(log.delegate());
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0}, mostInside{0};
    // Handed in from several threads, each thread's jobs in its own order.
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int n = 0; n < 50; ++n)
                worker.Post("job", [&, t, n] {
                    const int now = ++inside;
                    mostInside = std::max(mostInside.load(), now);
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        order.push_back(t * 1000 + n);
                    }
                    std::this_thread::yield();
                    --inside;
                });
        });
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(waitFor([&] { return worker.Pending() == 0; }));
    EXPECT_EQ(mostInside, 1);
    ASSERT_EQ(order.size(), 200u);
    std::vector<int> last(4, -1);
    for (int id : order) {
        EXPECT_GT(id % 1000, last[id / 1000]) << "thread " << id / 1000;
        last[id / 1000] = id % 1000;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(CloudWorker, AFailingJobIsLoggedAndTheNextOneRuns) {
    LogCapture log;
    TCloudWorker worker(log.delegate());
    std::atomic<bool> ranAfter{false};
    worker.Post("Throwing", [] { throw std::runtime_error("it broke"); });
    worker.Post("Odd", [] { throw 42; });
    worker.Post("After", [&] { ranAfter = true; });
    ASSERT_TRUE(waitFor([&] { return ranAfter.load(); }));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Throwing(): it broke", "Odd(): unknown error"}));
}

TEST(CloudWorker, StopDropsWhatWaitsInterruptsWhatRunsAndRefusesMore) {
    TCloudWorker worker(nullptr);
    std::atomic<bool> running{false}, interrupted{false}, waitingRan{false};
    worker.Post("long", [&] {
        running = true;
        while (!interrupted)
            std::this_thread::sleep_for(1ms);
    });
    // A job dropped unrun lets go of what it holds (here a token whose end is seen).
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    worker.Post("waiting", [&waitingRan, token] { waitingRan = true; });
    token.reset();
    ASSERT_TRUE(waitFor([&] { return running.load(); }));
    EXPECT_EQ(worker.Pending(), 2u);

    worker.Stop([&] { interrupted = true; });
    EXPECT_TRUE(worker.Stopped());
    EXPECT_FALSE(waitingRan);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(worker.Pending(), 0u);

    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> lateWatch = late;
    EXPECT_FALSE(worker.Post("late", [late] {}));
    late.reset();
    EXPECT_TRUE(lateWatch.expired());
    worker.Stop();  // a second stop does nothing
}

// Work of the lane ahead runs before every transmission still waiting, each lane in its own
// order; a transmission that finds its lane full is dropped unrun and logged.
TEST(CloudWorker, WorkAheadOvertakesWaitingTransmissionsWhichAreBounded) {
    LogCapture log;
    TCloudWorker worker(log.delegate());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::mutex mutex;
    std::vector<std::string> order;
    const auto record = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(what);
        };
    };
    ASSERT_TRUE(worker.Post("held", [&, released] {
        holding = true;
        released.wait();
    }));
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));

    const size_t bound = TCloudWorker::MAX_QUEUED_TRANSMISSIONS;
    std::vector<std::string> expected;
    for (size_t i = 0; i < bound; ++i) {
        ASSERT_TRUE(worker.Post("send", record("t" + std::to_string(i)), TCloudLane::Transmission));
        if (i == 2) {
            ASSERT_TRUE(worker.Post("delete", record("delete")));
        }
    }
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    EXPECT_FALSE(worker.Post(
        "send", [token] {}, TCloudLane::Transmission));
    token.reset();
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(worker.Post("credentials", record("credentials"), TCloudLane::Ahead));
    EXPECT_EQ(worker.Pending(), bound + 3);

    release.set_value();
    ASSERT_TRUE(waitFor([&] { return worker.Pending() == 0; }));
    expected = {"delete", "credentials"};
    for (size_t i = 0; i < bound; ++i)
        expected.push_back("t" + std::to_string(i));
    EXPECT_EQ(order, expected);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "send(): not queued, " + std::to_string(bound) +
                               " transmissions are waiting; the history import sends it later"}));
    // Room again: a transmission is taken.
    EXPECT_TRUE(worker.Post(
        "send", [] {}, TCloudLane::Transmission));
}
