// A test's view into the core's timers, flags and helpers, which its public surface keeps to
// itself.
#pragma once

#include <memory>

#include "agentCore.h"

// Keeps no state of its own: each field aliases a member of one core and each method forwards to
// it, so a probe must not outlive its core.
class TAgentCoreProbe {
  public:
    // Reference members cannot be reseated, so a probe stays bound to this core and cannot be
    // copy-assigned.
    explicit TAgentCoreProbe(TAgentCore& core)
        : core_(core),
          ByeTimer(core.ByeTimer),
          CreateChatTimer(core.CreateChatTimer),
          HistoryImportTimer(core.HistoryImportTimer),
          NimboConnectTimer(core.NimboConnectTimer),
          WarningTimer(core.WarningTimer),
          Deleting(core.Deleting),
          Preparing(core.Preparing),
          importParcelSize(core.importParcelSize),
          prepared(core.prepared) {}

    TAgentCore& core_;
    // These are references to the pointers themselves, so a test can see which timer the core
    // holds now, and can also replace it or set it to null inside the core.
    QTimer*& ByeTimer;
    QTimer*& CreateChatTimer;
    QTimer*& HistoryImportTimer;
    QTimer*& NimboConnectTimer;
    QTimer*& WarningTimer;
    // A store through these changes the core's own flags, with atomic access.
    std::atomic<bool>& Deleting;
    std::atomic<bool>& Preparing;
    // This alias can be written; importParcelSizeValue reads the same value through the core's
    // accessor.
    int32_t& importParcelSize;
    bool& prepared;

    void ByeTimerTimer() { core_.ByeTimerTimer(); }
    void ClockTimerTimer() { core_.ClockTimerTimer(); }
    // An empty done is passed on as it is.
    void ConnectToNimboTimerAction(std::function<void()> done = {}) {
        core_.ConnectToNimboTimerAction(std::move(done));
    }
    void HistoryImportTimerAction() { core_.HistoryImportTimerAction(); }
    void NimboConnectTimerTimer() { core_.NimboConnectTimerTimer(); }
    void ShowWarnings() { core_.ShowWarnings(); }
    void WarningTimerTimer() { core_.WarningTimerTimer(); }
    std::string CreateChatNameValue() const { return core_.CreateChatNameValue(); }
    std::string CreateChatStartTextValue() const { return core_.CreateChatStartTextValue(); }
    // The shared pointer is returned by value, so holding it shares ownership of the controller.
    std::shared_ptr<TNimboController> nimboController() const { return core_.nimboController(); }
    TMavHistoryImporter* historyImporter() const { return core_.historyImporter(); }
    int32_t importParcelSizeValue() const { return core_.importParcelSizeValue(); }
    std::string installationFolderValue() const { return core_.installationFolderValue(); }
    void setInstallationFolder(const std::string& folder) { core_.setInstallationFolder(folder); }
    std::string lastErrorValue() const { return core_.lastErrorValue(); }
    bool preparedValue() const { return core_.preparedValue(); }
    TMavSkypeController* skypeController() const { return core_.skypeController(); }
};

// A core with its local API, as the agent runs them, without a window.
std::unique_ptr<TAgentCore> MakeAgentCore(QStringList arguments,
                                          TAgentCore::SkypeFactory skypeFactory = {},
                                          const TTimings& timings = {});
