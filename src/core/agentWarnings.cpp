// The warning queue: the cloud controller's warnings wait here and WarningTimer shows the most
// important pending one every ten seconds. Two kinds are throttled by counters, so that a
// connection retried every minute does not bring up a balloon every minute.
#include <QTimer>
#include <climits>

#include "agentCore.h"

namespace {

// Stops at INT32_MAX, so the counter never overflows.
void countUp(int32_t& counter) {
    if (counter < INT32_MAX)
        ++counter;
}

}  // namespace

void TAgentCore::QueueWarnComputerNotApprovedForNimbo(int, const std::string& aMessage) {
    runOnMainThread(
        [this, aMessage] {
            noteCloudProblem("computerNotApproved");
            // Only the first two notices (count 0 and 1) are queued; later ones just count, until
            // a "connected" warning resets the count.
            if (computerNotApprovedCount <= 1) {
                warnComputerNotApprovedForNimbo_Msg = aMessage;
                warnComputerNotApprovedForNimbo_Ready = true;
            }
            countUp(computerNotApprovedCount);
        },
        "QueueWarnComputerNotApprovedForNimbo");
}

void TAgentCore::QueueWarnSkypeAccountNotApprovedForNimbo(int, const std::string& aMessage) {
    runOnMainThread(
        [this, aMessage] {
            noteCloudProblem("accountNotApproved");
            warnSkypeAccountNotApprovedForNimbo_Msg = aMessage;
            warnSkypeAccountNotApprovedForNimbo_Ready = true;
        },
        "QueueWarnSkypeAccountNotApprovedForNimbo");
}

void TAgentCore::QueueWarnNimboSigninFailed(int, const std::string& aMessage) {
    runOnMainThread(
        [this, aMessage] {
            noteCloudProblem("signInFailed");
            warnNimboSigninFailed_Msg = aMessage;
            warnNimboSigninFailed_Ready = true;
        },
        "QueueWarnNimboSigninFailed");
}

void TAgentCore::QueueWarnNimboTransmissionFailed(int, const std::string& aMessage) {
    runOnMainThread(
        [this, aMessage] {
            noteCloudProblem("transmissionFailed");
            // Trace: the first failure queues a warning and sets the count to 1. Showing it raises
            // the count to 2, so every later failure only counts (3, 4, …) and brings no balloon
            // until "connected" resets the count to 0. Two failures before the show both queue,
            // and the second one's message wins.
            if (nimboTransmissionFailedCount <= 1) {
                warnNimboTransmissionFailed_Msg = aMessage;
                warnNimboTransmissionFailed_Ready = true;
            }
            countUp(nimboTransmissionFailedCount);
        },
        "QueueWarnNimboTransmissionFailed");
}

void TAgentCore::QueueWarnWillTransmit(int, const std::string& aMessage) {
    runOnMainThread(
        [this, aMessage] {
            // Called with an empty kind, unlike the other warnings.
            noteCloudProblem("");
            warnWillTransmit_Msg = aMessage;
            warnWillTransmit_Ready = true;
        },
        "QueueWarnWillTransmit");
}

void TAgentCore::ShowWarnings() {
    struct TKind {
        bool& ready;
        const std::string& text;
        const char* title;
    };
    // The order of this array is the priority: the first ready kind is shown, and the rest wait
    // for later ticks.
    const TKind kinds[] = {
        {warnComputerNotApprovedForNimbo_Ready, warnComputerNotApprovedForNimbo_Msg,
         "Computer not approved"},
        {warnSkypeAccountNotApprovedForNimbo_Ready, warnSkypeAccountNotApprovedForNimbo_Msg,
         "Skype account not approved"},
        {warnNimboSigninFailed_Ready, warnNimboSigninFailed_Msg, "Sign in failed"},
        {warnNimboTransmissionFailed_Ready, warnNimboTransmissionFailed_Msg,
         "Can't connect to NimboSync"},
        {warnWillTransmit_Ready, warnWillTransmit_Msg, "Connected to NimboSync"},
    };
    try {
        for (const TKind& kind : kinds) {
            if (!kind.ready)
                continue;
            // The fields are held by reference, so a kind is identified by the address of its
            // flag.
            const bool transmissionFailed = &kind.ready == &warnNimboTransmissionFailed_Ready;
            const bool connected = &kind.ready == &warnWillTransmit_Ready;
            // Showing it counts as one more failure, so a streak of them gives one balloon.
            if (transmissionFailed)
                countUp(nimboTransmissionFailedCount);
            ShowTrayMessage(kind.title, kind.text);
            // Set for every warning shown here, not only for some kinds.
            balloonOpensSettings_ = true;
            kind.ready = false;
            // "Connected" resets both throttle counters, so the next failure or unapproved notice
            // brings a balloon again.
            if (connected) {
                nimboTransmissionFailedCount = 0;
                computerNotApprovedCount = 0;
            }
            // At most one warning is shown per call.
            return;
        }
    } catch (const std::exception& e) {
        LogStr(e.what());
    }
}

void TAgentCore::WarningTimerTimer() {
    // Stopping and restarting means the next tick comes one full interval after this show.
    WarningTimer->stop();
    ShowWarnings();
    WarningTimer->start();
}
