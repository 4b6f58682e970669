/*
 * Tests handing work to a receiver's thread. PostWork queues a callable as an event, and the
 * receiver's customEvent passes it to RunPostedWork, which runs it and reports whether the event
 * was work. Posting order is kept and a throwing callable does not block later ones. Work for a
 * destroyed receiver never runs, and IsPostedWork lets a filter tell work events apart.
 */
#include "mavPostWork.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

// A receiver of our own kind: hands its custom events to RunPostedWork.
class Receiver : public QObject {
  protected:
    // A receiver has to forward its custom events like this; here the false result for other
    // events is simply dropped.
    void customEvent(QEvent* event) override { mav::RunPostedWork(event); }
};

}  // namespace

TEST(PostWork, WorkFromOtherThreadsRunsOnTheReceiversThreadInOrder) {
    Receiver receiver;
    std::mutex m;
    std::vector<int> order;
    // Written by each piece of work on the receiver's thread and read after the wait, both under
    // the mutex.
    bool allOnMain = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            mav::PostWork(&receiver, [&, i] {
                std::lock_guard lock(m);
                order.push_back(i);
                allOnMain = allOnMain && QThread::currentThread() == receiver.thread();
            });
    });
    poster.join();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return order.size() == 100;
    }));
    std::lock_guard lock(m);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
}

TEST(PostWork, AThrowingPieceDoesNotStopTheNextAndWorkForAGoneReceiverIsDropped) {
    auto ran = std::make_shared<std::vector<std::string>>();
    {
        Receiver receiver;
        mav::PostWork(&receiver, [] { throw std::runtime_error("boom"); });
        mav::PostWork(&receiver, [ran] { ran->push_back("after the throw"); });
        // Delivers the two queued pieces now, so the throw has happened before the second receiver
        // is made.
        QCoreApplication::sendPostedEvents(&receiver);
        auto gone = std::make_unique<Receiver>();
        mav::PostWork(gone.get(), [ran] { ran->push_back("for a receiver that went"); });
        // The receiver is deleted while its work is still queued; the later processEvents shows
        // that work was dropped.
        gone.reset();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(*ran, std::vector<std::string>{"after the throw"});
}

TEST(PostWork, TheMainPostBoxRunsWorkOnTheApplicationThread) {
    bool onMain = false;
    bool ran = false;
    std::thread([&] {
        mav::PostWork(mav::TPostBox::Main(), [&] {
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            ran = true;
        });
    }).join();
    ASSERT_TRUE(waitUntil([&] { return ran; }));
    EXPECT_TRUE(onMain);
}

TEST(PostWork, OtherEventsAreLeftToTheReceiver) {
    QEvent other(QEvent::User);
    EXPECT_FALSE(mav::RunPostedWork(&other));
}

// An event filter tells posted work from the receiver's other events, before the work runs.
TEST(PostWork, AFilterTellsPostedWorkFromOtherEvents) {
    class Filter : public QObject {
      public:
        std::vector<bool> seen;  // main thread only

      protected:
        bool eventFilter(QObject*, QEvent* event) override {
            seen.push_back(mav::IsPostedWork(event));
            // Returning false lets every event reach the receiver, so the work still runs.
            return false;
        }
    };
    Receiver receiver;
    Filter filter;
    receiver.installEventFilter(&filter);
    bool ran = false;
    std::thread([&] { mav::PostWork(&receiver, [&ran] { ran = true; }); }).join();
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QCoreApplication::sendPostedEvents(&receiver);
    EXPECT_TRUE(ran);
    // The filter sees events in post order: the work first, then the plain user event.
    EXPECT_EQ(filter.seen, (std::vector<bool>{true, false}));
}
