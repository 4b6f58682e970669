// The socket component going away while one of its events runs on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mavSocketSkype.h"
#include "skypeSimHarness.h"

using namespace std::chrono_literals;

// A listener thread can hold the last reference to the component. When it lets go while the
// main thread runs one of the component's events, the destruction has to wait for that event:
// the handler lives inside the component.
TEST(SocketSkypeLifetime, DestructionOnAnotherThreadWaitsForTheRunningEvent) {
    SimHome home;
    home.ctl({"signin", "alice", "Alice", "Smith"});
    auto skype = std::make_unique<TSocketSkype>(home.appData());

    std::atomic<bool> inHandler{false}, handlerReturned{false}, destroyed{false}, giveUp{false};
    bool destroyedWhileHandlerRan = false;
    std::string readAfterPause;
    const std::string state = "state kept by the handler";
    skype->OnAttachmentStatus = [&, state](ISkype*, TAttachmentStatus status) {
        if (status != apiAttachAvailable || inHandler.exchange(true))
            return;
        std::this_thread::sleep_for(300ms);  // the other thread releases the component now
        readAfterPause = state;              // the handler's own state, owned by the component
        handlerReturned = true;
    };
    std::thread releaser([&] {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!inHandler && !giveUp && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (!inHandler)
            return;
        skype.reset();
        destroyedWhileHandlerRan = !handlerReturned;
        destroyed = true;
    });

    pumpFor(500ms);  // the component has seen the client absent
    home.startClient();
    const bool done = waitUntil([&] { return destroyed.load(); }, 30s);
    giveUp = true;
    releaser.join();
    ASSERT_TRUE(done) << "the client's arrival was never announced";
    EXPECT_FALSE(destroyedWhileHandlerRan);
    EXPECT_EQ(readAfterPause, state);
}

// Events the client sends after the component is gone are dropped, never delivered to it.
TEST(SocketSkypeLifetime, NoEventReachesAReleasedComponent) {
    SimHome home;
    home.ctl({"signin", "alice", "Alice", "Smith"});
    home.ctl({"allow", TSocketSkype::ApplicationName});
    home.startClient();
    auto calls = std::make_shared<std::atomic<int>>(0);
    {
        TSocketSkype skype(home.appData());
        skype.OnAttachmentStatus = [calls](ISkype*, TAttachmentStatus) { ++*calls; };
        skype.Attach(8, true);
        // The status change is posted to the main thread, which does not run it yet.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (skype.AttachmentStatus() != apiAttachSuccess &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(skype.AttachmentStatus(), apiAttachSuccess);
    }
    pumpFor(300ms);
    EXPECT_EQ(*calls, 0);
}
