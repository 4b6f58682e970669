// TMavSkypeController: the agent's single link to the chat client. It owns the component
// object, keeps the agent attached (re-attaching every 10 s), starts, stops and kills the
// client, and owns the live and the cache database controllers.
//
// Timers live on the main thread. Calls from listener threads that arm or disarm a timer hand
// that change to the main thread and do not wait for it.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SkypeApi.h"
#include "mavDelegates.h"
#include "ovControllerBases.h"

class QTimer;
class TMavSkypeDbController;

class TMavSkypeController : public QObject, public TMavSkypeControllerBase {
    Q_OBJECT

  public:
    using SkypeFactory = std::function<std::unique_ptr<ISkype>()>;

    static constexpr int kSkypeTimeoutMs = 6000;
    static constexpr int kAttachProtocol = 8;
    static constexpr const char* kAllowAccessText =
        "Please open Skype and click \"Allow Access\" for Plovik Chat Search";

    // skypeFactory makes the component object; empty means the socket component over the
    // client's data folder. Throws when the client's data folder does not exist.
    TMavSkypeController(SkypeFactory skypeFactory, TWarningDelegate aWarningDelegate,
                        TLogMsgDelegate aLogMsgDelegate, TProgressDelegate aProgressDelegate,
                        TStatusMessageDelegate aStatusMessageDelegate,
                        const std::string& aCacheDataFolder);
    ~TMavSkypeController() override;

    void SetLogMsgDelegate(TLogMsgDelegate d);
    void SetProgressDelegate(TProgressDelegate d);
    void SetStatusMessageDelegate(TStatusMessageDelegate d);
    void SetMessageStatusHandler(TMessageStatusEvent handler);
    void SetAttachmentHandler(TAttachmentStatusEvent handler);
    void SetUserAuthRequestHandler(TUserAuthRequestEvent handler);
    void SetCacheDataFolder(const std::string& aCacheDataFolder);
    std::string cacheDataFolderValue() const;

    // Queries
    bool IsRunning();
    std::string GetSkypeAttachmentStatus();
    std::string GetSkypeHandle() override;
    std::string GetSkypeFullName() override;
    void SetCurrentUserName();
    std::unique_ptr<TOvContentItemCollectionBase> SearchMessages(
        const std::string& skypeId, const std::string& text, const std::string& people,
        int64_t afterDate, int64_t beforeDate, int64_t skip, int64_t size, int64_t& count) override;

    // Commands
    void Attach();
    void Start();
    void delayedStart(int milliSecs);
    void StartNow();
    void Stop();
    void StopNow();
    void Kill();
    void SynchronousStart(int timeoutSecs);
    void SynchronousStop(int timeoutSecs);
    void copyAllLiveDatabasesToCache();

    // Timer handlers
    void StartTimerExpired();
    void StopTimerExpired();
    void StayAttachedTimerExpired();

    TMavSkypeDbController* liveDbController() const { return liveDbController_.get(); }
    // The component object, or nullptr while there is none.
    std::shared_ptr<ISkype> skype() const;
    bool skypeStarting() const { return skypeStarting_; }

    QTimer* startTimer = nullptr;
    QTimer* stopTimer = nullptr;
    QTimer* stayAttachedTimer = nullptr;

  private:
    void MakeSkypeObject();
    // The balloon and hint that ask the user to allow the agent in the client.
    void askForAccess();
    void SetHandlers(ISkype& s);
    void log(const std::string& msg);
    void warn(const std::string& title, const std::string& text);
    void sendStatusMessage(const std::string& msg);
    // Runs fn on the main thread: at once when already there, else queued without waiting.
    void onMainThread(std::function<void()> fn);
    // Enabling an enabled timer leaves its countdown alone.
    static void enable(QTimer* timer);
    // Lets pending events run on the main thread; elsewhere does nothing.
    void processEvents();

    SkypeFactory skypeFactory_;
    mutable std::mutex mutex_;  // guards the delegates, handlers, texts and the object pointer
    TLogMsgDelegate LogStr;
    TWarningDelegate warn_;
    TProgressDelegate sendProgressUpdate;
    TStatusMessageDelegate sendStatusMessage_;
    TMessageStatusEvent OnMessageStatus;
    TAttachmentStatusEvent OnAttachmentStatus;
    TUserAuthRequestEvent OnUserAuthorizationRequestReceived;
    std::string cacheDataFolder;
    std::string currentUserFullName;
    std::string lastSkypeHandle;
    std::shared_ptr<ISkype> skype_;
    std::unique_ptr<TMavSkypeDbController> liveDbController_;
    std::atomic<bool> wasNotRunning{false};
    std::atomic<bool> skypeStarting_{false};
    // The user was asked to allow access and the agent has not been attached since.
    std::atomic<bool> awaitingAccess_{false};
};
