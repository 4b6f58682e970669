// TMavSkypeController: the agent's single link to the chat client. It owns the component
// object, keeps the agent attached (re-attaching every 10 s), starts, stops and kills the
// client, and owns the live and the cache database controllers.
//
// Timers live on the main thread. Calls from listener threads that arm or disarm a timer hand
// that change to the main thread and do not wait for it; a wait that off the main thread would
// need a timer to fire does the timer's work itself instead.
//
// Lifecycle steps (a synchronous stop, the cache copy, the managed deletes) run one at a time. A
// start asked for while one runs is carried out when it ends; a stop drops a start asked for
// before it.
//
// A step that closes a running client notes so in the agent's data folder before it asks the
// client to close (TClientClosedRecord); the note goes when the client is started again or a
// stop of the user's overtakes that start. An agent that ended in between finds the note at its
// next start (StartIfLeftClosed).
#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SkypeApi.h"
#include "mavClientClosedRecord.h"
#include "mavDbCopier.h"
#include "mavDelegates.h"
#include "ovControllerBases.h"
#include "mavTimings.h"

class QTimer;
class TMavSkypeDbController;

// What a managed delete came to.
enum class TDeleteOutcome {
    NotDeleted,    // the client's database still holds the messages (refused or failed)
    Deleted,       // gone from the client's database and from the cache copy, if there is one
    NotFromCache,  // gone from the client's database; the cache copy still holds them
};

class TMavSkypeController : public QObject, public TMavSkypeControllerBase {
    Q_OBJECT

  public:
    using SkypeFactory = std::function<std::unique_ptr<ISkype>()>;

    static constexpr int kSkypeTimeoutMs = 6000;
    // The longest a query about the client's state (handle, name) or a shutdown request waits
    // for the client: a hung client must not hold up "/info" or a stop.
    static constexpr int kQuickCallMs = 300;
    static constexpr int kAttachProtocol = 8;
    static constexpr const char* kAllowAccessText =
        "Please open Skype and click \"Allow Access\" for Plovik Chat Search";

    // skypeFactory makes the component object; empty means the socket component over the
    // client's data folder. Throws when the client's data folder does not exist.
    TMavSkypeController(SkypeFactory skypeFactory, TWarningDelegate aWarningDelegate,
                        TLogMsgDelegate aLogMsgDelegate, TProgressDelegate aProgressDelegate,
                        TStatusMessageDelegate aStatusMessageDelegate,
                        const std::string& aCacheDataFolder, const TTimings& timings = {});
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
    // Kept from the last attach and stay-attached tick (every 10 s); asks the client only when
    // nothing is known yet.
    std::string KnownSkypeHandle() override;
    std::string KnownSkypeFullName() override;
    void SetCurrentUserName();
    std::unique_ptr<TOvContentItemCollectionBase> SearchMessages(
        const std::string& skypeId, const std::string& text, const std::string& people,
        int64_t afterDate, int64_t beforeDate, int64_t skip, int64_t size, int64_t& count) override;
    // The same search with the rows handed to consume (once, on the calling thread) instead of
    // collected; returns the count. A query that is not blank is the search instead of the
    // text (queryLanguage.h); one that cannot be read throws search::TQueryError.
    int64_t SearchMessageRows(const std::string& skypeId, const std::string& text,
                              const std::string& people, int64_t afterDate, int64_t beforeDate,
                              int64_t skip, int64_t size, const TMessageRowsConsumer& consume,
                              const std::string& query = std::string(),
                              std::optional<std::vector<int64_t>>* matchTimes = nullptr);
    // matchTimes, when given, receives the time of every match (0 for none) when the index
    // answered the search; it stays empty when the database was read instead.
    int64_t SearchMessageRowsByQuery(const std::string& skypeId, const std::string& query,
                                     const std::string& people, int64_t afterDate,
                                     int64_t beforeDate, int64_t skip, int64_t size,
                                     const TMessageRowsConsumer& consume,
                                     std::optional<std::vector<int64_t>>* matchTimes = nullptr);

    // Commands
    // Attaches on the calling thread; the wait for the user to allow access may take the
    // component's Timeout().
    void Attach();
    // The same on a worker thread, so the main thread never waits for the client; does
    // nothing while such an attach still runs.
    void AttachInBackground();
    // Waits for an attach started in the background to end.
    void WaitForAttach();
    void Start();
    void delayedStart(std::chrono::milliseconds delay);
    void StartNow();
    void Stop();
    void StopNow();
    void Kill();
    void SynchronousStart(int timeoutSecs);
    // True once the client is down; false when it survived the kill or the wait was cancelled
    // while it still ran.
    bool SynchronousStop(int timeoutSecs);
    TCopyResult copyAllLiveDatabasesToCache();
    // Stores every message's participants in the cached databases (the second preparation).
    void prepareAllCachedDatabases();
    // Adds to the signed-in account's cache the messages the client stored while the agent did
    // not hear of them (not running, or the client closed for a delete or a copy). Runs on
    // every attach; failures are logged.
    void CatchUpCache();
    // The same on a worker, one at a time (an attach meanwhile runs it once more afterwards).
    void CatchUpCacheInBackground();
    // The agent is closing: every wait of the controller and the component ends now.
    void CancelWaits();
    // At the agent's start: when an earlier run closed the client for a delete or the cache copy
    // and ended before starting it again, starts it (asynchronously, like Start), and logs so
    // unless the client runs. True when it asked for the start.
    bool StartIfLeftClosed();
    // The note that the client was closed for a step and is owed a start.
    const TClientClosedRecord& clientClosedRecord() const { return closedRecord_; }

    // ---- The message pipeline's cache queue (mavSkypeControllerMessages.cpp)
    // Queues the message for the signed-in account and runs the queue.
    void SaveCacheMessage(IChatMessage& chatMessage);
    void QueueMessageForCaching(IChatMessage& chatMessage, const std::string& skypeId);
    // Saves every queued message into the cache, newest first; a failed save stays queued.
    void processCacheMessageQueue();
    size_t queuedMessageCount() const;

    // ---- The managed delete (mavSkypeControllerMessages.cpp): the client is closed around the
    // delete from the live and the cached database, and started again when it had been running.
    // An account without a cache copy (none was made yet) is deleted from the client's database
    // alone. A range or condition with no bound is refused before the client is touched.
    TDeleteOutcome DeleteMessages(const std::string& SkypeId,
                                  const std::vector<std::string>& guidList);
    TDeleteOutcome DeleteMessages(const std::string& skypeId, int64_t afterDate,
                                  int64_t beforeDate);
    TDeleteOutcome ManagedDeleteMessages(const std::string& skypeId,
                                         const std::vector<std::string>& guidList);
    TDeleteOutcome ManagedDeleteMessages(const std::string& skypeId, const TSqlCondition& queryStr);
    // The most tries of one database step of a range delete while another connection holds
    // the database.
    static constexpr int kDeleteAttempts = 10;
    void LiveDeleteProgress(const std::string& action, double percent);
    void CacheDeleteProgress(const std::string& action, double percent);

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
    // Runs the cache queue again while saves wait in it (the cache was busy, say), so a message
    // is not left waiting for the next one to arrive.
    QTimer* queueRetryTimer = nullptr;

  protected:
    void customEvent(QEvent* event) override;

  private:
    // Holds the lifecycle lock for one step; a start that waited for the step follows it.
    class TLifecycleStep {
      public:
        explicit TLifecycleStep(TMavSkypeController& c) : c_(c), lock_(c.lifecycleMutex_) {
            ++c_.stepDepth_;
        }
        ~TLifecycleStep();
        TLifecycleStep(const TLifecycleStep&) = delete;
        TLifecycleStep& operator=(const TLifecycleStep&) = delete;

      private:
        TMavSkypeController& c_;
        std::unique_lock<std::recursive_mutex> lock_;
    };

    void MakeSkypeObject();
    // Sleeps for d unless the agent closes meanwhile; false when it was cut short.
    bool pause(std::chrono::milliseconds d);
    // Runs fn, logging what it throws as "<name>(): <message>" (the entries Qt calls).
    void guarded(const char* name, const std::function<void()>& fn);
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
    const TTimings timings_;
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

    void progress(const std::string& action, double percent);
    // The delete by condition, restarting the client when wasRunning says it ran before.
    TDeleteOutcome ManagedDeleteMessages(const std::string& skypeId, const TSqlCondition& queryStr,
                                         bool wasRunning);
    TDeleteOutcome refuseUnboundedDelete();
    // The cache's controller when it holds a copy of the account, else nullptr (logged).
    std::shared_ptr<TMavSkypeDbController> cacheCopyOf(const std::string& skypeId);
    // Runs a database step of a delete, again after a pause while another connection holds the
    // database, at most kDeleteAttempts times. Any other failure (a missing file, a statement
    // the database refuses) would fail the same way again: it is thrown at once.
    void retryWhileBusy(const std::function<void()>& databaseStep);
    static TDeleteOutcome outcomeOf(bool fromLive, bool fromCache);
    // The "Whoops!" balloon: what was deleted and why the rest was not.
    void warnDeleteFailed(bool fromLive, const std::string& reason);
    // The stop timer is armed (mirrors the timer for threads that may not read it).
    std::atomic<bool> stopArmed_{false};

    mutable std::mutex queueMutex_;
    std::vector<std::pair<std::string, TNewMessage>> queuedMessages;

    std::recursive_mutex lifecycleMutex_;
    int stepDepth_ = 0;  // steps the holder of lifecycleMutex_ is in
    std::atomic<bool> startPending_{false};
    TClientClosedRecord closedRecord_;
    // Before a step asks the running client to close; a failure is logged and the step goes on.
    void noteClientClosed(const std::string& step);
    // The client was started again (or the user stopped it meanwhile): nothing is owed.
    void clientNoLongerOwed();
    std::mutex attachMutex_;
    std::thread attachThread_;  // guarded by attachMutex_
    std::atomic<bool> attachRunning_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseCv_;
    std::atomic<bool> closing_{false};
    std::mutex catchUpMutex_;
    std::thread catchUpThread_;    // guarded by catchUpMutex_
    bool catchUpRunning_ = false;  // guarded by catchUpMutex_
    bool catchUpAgain_ = false;    // guarded by catchUpMutex_
};
