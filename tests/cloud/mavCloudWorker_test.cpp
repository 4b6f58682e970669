// The cloud worker: its jobs run one at a time in the order handed in, a failing job is logged
// and does not stop the others, and a stop drops what waits without running it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
