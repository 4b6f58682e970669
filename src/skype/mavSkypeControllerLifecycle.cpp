// The chat-client controller's part that starts and stops the client: on a timer from the main
// thread, or synchronously from any thread with a bounded wait and a kill as the last resort.
#include "mavSkypeController.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>

#include "mavSearchCondition.h"
#include "mavSkypeDbController.h"
#include "mavSocketSkype.h"
#include "searchIndexes.h"
#include "mavUtils.h"
#include "mavMessageLookup.h"
#include "mavPostWork.h"
#include "ovContentItem.h"
#include "ovContentItemCollection.h"

void TMavSkypeController::Start() {
    skypeStarting_ = true;
    onMainThread([this] {
        startTimer->stop();
        startTimer->setInterval(timings_.clientStart);
        startTimer->start();
    });
}

void TMavSkypeController::delayedStart(std::chrono::milliseconds delay) {
    onMainThread([this, delay] {
        startTimer->stop();
        startTimer->setInterval(delay);
        startTimer->start();
    });
}

void TMavSkypeController::StartTimerExpired() {
    startTimer->stop();
    try {
        StartNow();
    } catch (const std::exception& e) {
        // The client program could not be run: the user asked for it, so say so.
        skypeStarting_ = false;
        log("StartTimerExpired(): " + std::string(e.what()));
        warn("Can't start Skype", e.what());
        sendStatusMessage("");
    }
}

void TMavSkypeController::StartNow() {
    sendStatusMessage("Waiting for Skype to start");
    auto s = skype();
    if (!s)
        return;
    // A stop or a copy is under way: the start follows it instead of undoing it.
    std::unique_lock<std::recursive_mutex> step(lifecycleMutex_, std::try_to_lock);
    if (!step) {
        startPending_ = true;
        log("Skype will start when the current step ends");
        return;
    }
    if (!s->Client().IsRunning())
        s->Client().Start(true, true);
    skypeStarting_ = false;
    clientNoLongerOwed();
    sendStatusMessage("");
}

void TMavSkypeController::Stop() {
    log("SkypeController.Stop");
    stopArmed_ = true;
    onMainThread([this] {
        stayAttachedTimer->stop();
        enable(stopTimer);
    });
}

void TMavSkypeController::StopTimerExpired() {
    stopTimer->stop();
    stopArmed_ = false;
    try {
        StopNow();
    } catch (const std::exception& e) {
        log("StopTimerExpired(): " + std::string(e.what()));
    }
}

void TMavSkypeController::StopNow() {
    auto s = skype();
    if (!s)
        return;
    // Shutdown only asks; a hung client that does not answer is the kill's business.
    TSkypeCallTimeout quick(kQuickCallMs);
    if (s->Client().IsRunning()) {
        log("Client is running, sending Shutdown command");
        s->Client().Shutdown();
    } else {
        log("Skype wasn't running");
    }
}

void TMavSkypeController::Kill() {
    KillSkypeClient(GetAppDataRoot());
}

bool TMavSkypeController::SynchronousStop(int timeoutSecs) {
    TLifecycleStep step(*this);
    // A start asked for before this stop is overtaken by it; so is the start owed to a delete or
    // the copy, unless this stop is one of theirs.
    startPending_ = false;
    onMainThread([this] { startTimer->stop(); });
    if (stepDepth_ == 1)
        clientNoLongerOwed();
    if (!skype())
        return true;
    if (!IsRunning())
        log("Skype is not running.");
    const bool onMain = QThread::currentThread() == thread();
    int n = 0;
    while (IsRunning()) {
        if (onMain) {
            Stop();
        } else {
            // Off the main thread the stop timer could only fire once the main thread is free,
            // which may be waiting for this very request: ask the client here, a second on.
            log("SkypeController.Stop");
            onMainThread([this] { stayAttachedTimer->stop(); });
        }
        log("Waiting for Skype to shut down...");
        if (!pause(timings_.clientPoll)) {
            log("Waiting for Skype to shut down was cut short");
            // The agent is closing before the client was asked: ask it now (StopNow waits briefly),
            // so that the stop the user wanted still happens after the agent is gone.
            if (n == 0) {
                try {
                    StopNow();
                } catch (const std::exception& e) {
                    log("StopNow(): " + std::string(e.what()));
                }
            }
            return !IsRunning();
        }
        if (onMain) {
            processEvents();
        } else {
            try {
                StopNow();
            } catch (const std::exception& e) {
                log("StopNow(): " + std::string(e.what()));
            }
        }
        if (++n > timeoutSecs) {
            log("Skype failed to shut down after " + std::to_string(timeoutSecs) +
                " seconds. Killing process.");
            Kill();
            break;
        }
    }
    // The kill is checked: a client that survived it is reported, not called down.
    for (int i = 0; i < 30 && IsRunning(); ++i)
        pause(std::chrono::milliseconds(100));
    if (IsRunning()) {
        log("Skype is still running");
        return false;
    }
    log("Skype down");
    return true;
}

void TMavSkypeController::SynchronousStart(int timeoutSecs) {
    if (!skype())
        return;
    Start();
    int n = 0;
    while (!IsRunning()) {
        log("Waiting for Skype to start");
        if (!pause(timings_.clientPoll))
            throw std::runtime_error("Waiting for Skype to start was cut short");
        processEvents();
        if (++n > timeoutSecs)
            throw std::runtime_error("Skype failed to start after " + std::to_string(timeoutSecs) +
                                     " seconds.");
    }
    log("Skype started");
}
