/*
 * Implements the controller that holds the chat client's component object and keeps the agent
 * attached to it. A repeating stay-attached timer makes the component when it is missing and
 * re-attaches on a worker thread when attachment lapses. A successful attach records the user's
 * name and handle and starts a background cache catch-up. mutex_ guards the delegates, handlers,
 * texts and the component pointer; each delegate is copied out under it and called after release.
 * Shutdown cancels waits, joins the workers, stops the timers and releases the component outside
 * the lock.
 */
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

TMavSkypeController::TMavSkypeController(SkypeFactory skypeFactory,
                                         TWarningDelegate aWarningDelegate,
                                         TLogMsgDelegate aLogMsgDelegate,
                                         TProgressDelegate aProgressDelegate,
                                         TStatusMessageDelegate aStatusMessageDelegate,
                                         const std::string& aCacheDataFolder,
                                         const TTimings& timings)
    : skypeFactory_(std::move(skypeFactory)),
      timings_(timings),
      closedRecord_(getMyAppDataLocation() + TClientClosedRecord::FileName) {
    // The live data folder must exist before anything else is set up.
    const std::string liveFolder = getSkypeAppDataLocation();

    // The delegates are stored before MakeSkypeObject runs, so a factory failure is logged through
    // them. MakeSkypeObject catches that failure and leaves skype_ null for the stay-attached tick
    // to retry.
    LogStr = std::move(aLogMsgDelegate);
    warn_ = std::move(aWarningDelegate);
    sendProgressUpdate = std::move(aProgressDelegate);
    sendStatusMessage_ = std::move(aStatusMessageDelegate);
    if (!skypeFactory_)
        skypeFactory_ = [] { return std::make_unique<TSocketSkype>(GetAppDataRoot()); };
    MakeSkypeObject();

    // Each timer is parented to the controller, so Qt deletes it with the controller, and its
    // timeout runs on the controller's thread.
    auto makeTimer = [this](std::chrono::milliseconds interval, bool singleShot,
                            void (TMavSkypeController::*fn)()) {
        auto* t = new QTimer(this);
        // Precise: a synchronous stop sleeps one interval and expects the timer to be due.
        t->setTimerType(Qt::PreciseTimer);
        t->setInterval(interval);
        t->setSingleShot(singleShot);
        // The handlers catch their own errors; this keeps anything else from Qt's event loop.
        connect(t, &QTimer::timeout, this, [this, fn] { guarded("TMavSkypeController", [this, fn] { (this->*fn)(); }); });
        return t;
    };
    // Start, stop and queue-retry fire once per start() call. Only stay-attached repeats, and it
    // is the only timer started here.
    startTimer = makeTimer(timings_.clientStart, true, &TMavSkypeController::StartTimerExpired);
    stopTimer = makeTimer(timings_.clientStop, true, &TMavSkypeController::StopTimerExpired);
    stayAttachedTimer =
        makeTimer(timings_.stayAttached, false, &TMavSkypeController::StayAttachedTimerExpired);
    queueRetryTimer =
        makeTimer(timings_.queueRetry, true, &TMavSkypeController::processCacheMessageQueue);
    stayAttachedTimer->start();

    // The cache controller is made before the live one; whether it gets search indexes depends on
    // search::SearchIndexesWanted().
    SetCacheDataFolder(aCacheDataFolder);
    liveDbController_ = std::make_unique<TMavSkypeDbController>(
        this, liveFolder, [this](const std::string& m) { log(m); });
}

TMavSkypeController::~TMavSkypeController() {
    try {
        // Cancelling first ends any pause or client wait that an attach or catch-up worker is
        // blocked in, so the joins below can finish.
        CancelWaits();
        WaitForAttach();
        {
            std::unique_lock<std::mutex> lock(catchUpMutex_);
            std::thread catchUp = std::move(catchUpThread_);
            // The catch-up thread is moved out under catchUpMutex_ and joined after the unlock, so
            // the lock is not held across the wait.
            lock.unlock();
            if (catchUp.joinable())
                catchUp.join();
        }
        stayAttachedTimer->stop();
        startTimer->stop();
        stopTimer->stop();
        queueRetryTimer->stop();
        // The component is released outside the lock: its destructor waits for an event that
        // runs, and that event's handler may be waiting for this lock.
        std::shared_ptr<ISkype> component;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            component.swap(skype_);
        }
        component.reset();
        // The cache controller goes now, while its search indexes can still log: they stop
        // their builds and save themselves.
        setCacheDbController(nullptr);
    } catch (...) {
        // Nothing more can be reported while the controller goes away.
    }
}

void TMavSkypeController::guarded(const char* name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log(std::string(name) + "(): " + e.what());
    } catch (...) {
        log(std::string(name) + "(): unknown error");
    }
}

bool TMavSkypeController::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(pauseMutex_);
    // With a predicate, wait_for returns true once closing_ is set, so the negation gives false
    // for a cut-short pause and true after the full d. A pause begun after CancelWaits returns
    // false at once.
    return !pauseCv_.wait_for(lock, d, [this] { return closing_.load(); });
}

void TMavSkypeController::CancelWaits() {
    {
        // closing_ is set under pauseMutex_, so a pause cannot miss the notify between checking
        // the predicate and starting to wait.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        closing_ = true;
    }
    pauseCv_.notify_all();
    if (auto s = skype())
        s->CancelWaits();
}

TMavSkypeController::TLifecycleStep::~TLifecycleStep() {
    --c_.stepDepth_;
    // The lock is released before Start runs. exchange clears startPending_, so several deferred
    // requests give a single start, and none runs while the agent closes.
    lock_.unlock();
    if (c_.startPending_.exchange(false) && !c_.closing_)
        c_.Start();
}

void TMavSkypeController::noteClientClosed(const std::string& step) {
    try {
        closedRecord_.Write(step);
    } catch (const std::exception& e) {
        log("noteClientClosed(): " + std::string(e.what()));
    }
}

void TMavSkypeController::clientNoLongerOwed() {
    try {
        // A failed clear is only logged; the note may then remain for the next run's
        // StartIfLeftClosed.
        closedRecord_.Clear();
    } catch (const std::exception& e) {
        log("clientNoLongerOwed(): " + std::string(e.what()));
    }
}

bool TMavSkypeController::StartIfLeftClosed() {
    const std::optional<std::string> step = closedRecord_.Read();
    if (!step)
        return false;
    if (!IsRunning())
        log("Skype was left closed by an unfinished " + (step->empty() ? "step" : *step) +
            " of the agent; starting it again");
    // A client that runs was started by the user meanwhile, or is still going down as the run
    // that ended asked it to: the start finds it running (and settles the note) or starts it.
    Start();
    return true;
}

void TMavSkypeController::log(const std::string& msg) {
    TLogMsgDelegate d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The delegate is copied under mutex_ and called after release, so a delegate that calls
        // back into the controller, or replaces a delegate, does not deadlock on the non-recursive
        // mutex.
        d = LogStr;
    }
    if (d)
        d(msg);
}

void TMavSkypeController::warn(const std::string& title, const std::string& text) {
    TWarningDelegate d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = warn_;
    }
    if (d)
        d(title, text);
}

void TMavSkypeController::sendStatusMessage(const std::string& msg) {
    TStatusMessageDelegate d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = sendStatusMessage_;
    }
    if (d)
        d(msg);
}

void TMavSkypeController::onMainThread(std::function<void()> fn) {
    // thread() is the thread this QObject lives on. From any other thread the work is posted as an
    // event for customEvent to run, and the caller does not wait for it.
    if (QThread::currentThread() == thread())
        guarded("TMavSkypeController", fn);
    else
        mav::PostWork(this, [this, fn = std::move(fn)] { guarded("TMavSkypeController", fn); });
}

void TMavSkypeController::customEvent(QEvent* event) {
    mav::RunPostedWork(event);
}

void TMavSkypeController::enable(QTimer* timer) {
    if (!timer->isActive())
        timer->start();
}

void TMavSkypeController::processEvents() {
    if (QThread::currentThread() == thread())
        QCoreApplication::processEvents();
}

void TMavSkypeController::SetLogMsgDelegate(TLogMsgDelegate d) {
    std::lock_guard<std::mutex> lock(mutex_);
    LogStr = std::move(d);
}

void TMavSkypeController::SetProgressDelegate(TProgressDelegate d) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendProgressUpdate = std::move(d);
}

void TMavSkypeController::SetStatusMessageDelegate(TStatusMessageDelegate d) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendStatusMessage_ = std::move(d);
}

// A handler is kept only while the component object exists, and is then installed on it.
void TMavSkypeController::SetMessageStatusHandler(TMessageStatusEvent handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a component the handler is dropped rather than stored. A component made later gets,
    // through SetHandlers, the handlers stored before.
    if (!skype_)
        return;
    // Copied into the controller before being moved into the component, so both hold it and a
    // replacement component can be given it again.
    OnMessageStatus = handler;
    skype_->OnMessageStatus = std::move(handler);
}

void TMavSkypeController::SetAttachmentHandler(TAttachmentStatusEvent handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!skype_)
        return;
    OnAttachmentStatus = handler;
    skype_->OnAttachmentStatus = std::move(handler);
}

void TMavSkypeController::SetUserAuthRequestHandler(TUserAuthRequestEvent handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!skype_)
        return;
    OnUserAuthorizationRequestReceived = handler;
    skype_->OnUserAuthorizationRequestReceived = std::move(handler);
}

void TMavSkypeController::SetHandlers(ISkype& s) {
    // Runs with mutex_ held (see MakeSkypeObject), which guards the stored handlers read here.
    s.OnMessageStatus = OnMessageStatus;
    s.OnAttachmentStatus = OnAttachmentStatus;
    s.OnUserAuthorizationRequestReceived = OnUserAuthorizationRequestReceived;
}

void TMavSkypeController::MakeSkypeObject() {
    try {
        // The factory and SetTimeout run without mutex_, so a slow factory does not block log or
        // the queries. A throw leaves the previous skype_ in place and is only logged.
        std::shared_ptr<ISkype> s = skypeFactory_();
        s->SetTimeout(kSkypeTimeoutMs);
        std::lock_guard<std::mutex> lock(mutex_);
        SetHandlers(*s);
        skype_ = std::move(s);
    } catch (const std::exception& e) {
        log(e.what());
    }
}

std::shared_ptr<ISkype> TMavSkypeController::skype() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers get their own shared_ptr, so the component stays alive through their call even if
    // the destructor swaps it out meanwhile.
    return skype_;
}

void TMavSkypeController::SetCacheDataFolder(const std::string& aCacheDataFolder) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cacheDataFolder = aCacheDataFolder;
    }
    const TLogMsgDelegate logger = [this](const std::string& m) { log(m); };
    std::unique_ptr<TMessageIndexes> indexes;
    if (search::SearchIndexesWanted())
        indexes = std::make_unique<search::TSearchIndexes>(logger);
    setCacheDbController(std::make_shared<TMavSkypeDbController>(
        this, aCacheDataFolder, logger, std::move(indexes), TFolderOwner::Agent));
}

std::string TMavSkypeController::cacheDataFolderValue() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cacheDataFolder;
}

bool TMavSkypeController::IsRunning() {
    auto s = skype();
    return s && s->Client().IsRunning();
}

std::string TMavSkypeController::GetSkypeAttachmentStatus() {
    auto s = skype();
    if (!s)
        return "";
    return s->AttachmentStatusToText(s->AttachmentStatus());
}

std::string TMavSkypeController::GetSkypeHandle() {
    auto s = skype();
    if (!s)
        return "";
    // Caps the client's answer at kQuickCallMs, so a hung client falls through to the handle last
    // seen.
    TSkypeCallTimeout quick(kQuickCallMs);
    try {
        if (s->AttachmentStatus() == apiAttachSuccess) {
            std::string handle = s->CurrentUserHandle();
            std::lock_guard<std::mutex> lock(mutex_);
            lastSkypeHandle = handle;
            return handle;
        }
    } catch (const std::exception&) {
        // A client that does not answer: the handle last seen is what is known.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSkypeHandle;
}

std::string TMavSkypeController::GetSkypeFullName() {
    auto s = skype();
    if (!s)
        return "";
    // The client is asked only whether it is attached and has a current user. The name returned is
    // the one SetCurrentUserName cached, also after a logged error.
    TSkypeCallTimeout quick(kQuickCallMs);
    try {
        if (s->AttachmentStatus() != apiAttachSuccess)
            return "";
        if (!s->CurrentUser())
            return "";
    } catch (const std::exception& e) {
        log("GetSkypeFullName(): " + std::string(e.what()));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return currentUserFullName;
}

void TMavSkypeController::SetCurrentUserName() {
    auto s = skype();
    if (!s)
        return;
    TSkypeCallTimeout quick(kQuickCallMs);
    // Unlike the getters above, errors from the client propagate here; both callers in this file
    // call it inside their own try.
    IUserPtr user = s->CurrentUser();
    std::string name = user ? user->FullName() : std::string();
    std::string handle = user ? user->Handle() : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    currentUserFullName = name;
    // A null user clears the name but keeps the last handle, since only a non-empty handle
    // replaces it.
    if (!handle.empty())
        lastSkypeHandle = handle;
}

std::string TMavSkypeController::KnownSkypeHandle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Answers from the cached handle without touching the client. Only when none was seen yet
        // does it query, and GetSkypeHandle then stores the handle.
        if (!lastSkypeHandle.empty())
            return lastSkypeHandle;
    }
    return GetSkypeHandle();
}

std::string TMavSkypeController::KnownSkypeFullName() {
    auto s = skype();
    // Unlike KnownSkypeHandle, this asks for the attachment status every time and answers empty
    // while not attached, even with a name cached.
    if (!s || s->AttachmentStatus() != apiAttachSuccess)
        return "";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!currentUserFullName.empty())
            return currentUserFullName;
    }
    return GetSkypeFullName();
}

void TMavSkypeController::Attach() {
    // Whatever happens, the stay-attached tick runs again afterwards.
    struct EnableTick {
        TMavSkypeController* self;
        ~EnableTick() {
            // The tick is posted rather than enabled here because Attach usually runs on the
            // attach worker, while the timers belong to the main thread.
            self->onMainThread([t = self->stayAttachedTimer] { enable(t); });
        }
    } enableTick{this};

    auto s = skype();
    if (!s)
        return;
    if (!s->Client().IsRunning()) {
        // While a start is in progress a missing client is expected: nothing is logged and
        // wasNotRunning is left as it was.
        if (!skypeStarting_) {
            log("Skype is not running ");
            wasNotRunning = true;
        }
        return;
    }
    try {
        log("Attempting to attach to Skype");
        // The client is asked to attach only when not attached already; the status is then read
        // again to see the result.
        if (GetSkypeAttachmentStatus() != "Success")
            s->Attach(kAttachProtocol, true);
        const std::string status = GetSkypeAttachmentStatus();
        if (status != "Success") {
            log("Not attached: " + status);
            askForAccess();
            // Asking for access clears wasNotRunning, so the "Connected" balloon below is shown
            // only when a success follows a period of failure or a missing client.
            wasNotRunning = false;
        } else {
            awaitingAccess_ = false;
            log("Attached to Skype");
            sendStatusMessage("");
            SetCurrentUserName();
            CatchUpCacheInBackground();
        }
        if (wasNotRunning) {
            warn("Connected", "Successfully connected to Skype");
            sendStatusMessage("");
            wasNotRunning = false;
        }
    } catch (const std::exception& e) {
        const std::string msg = e.what();
        wasNotRunning = true;
        log(msg);
        // A wait timeout leads to asking the user for access rather than warning of a failure.
        if (msg == "Wait timeout") {
            askForAccess();
            wasNotRunning = false;
        } else {
            warn("Can't connect to Skype", msg);
            sendStatusMessage("Can't connect to Skype");
        }
    }
}

void TMavSkypeController::askForAccess() {
    awaitingAccess_ = true;
    warn("Excuse me!", kAllowAccessText);
    sendStatusMessage(kAllowAccessText);
}

void TMavSkypeController::AttachInBackground() {
    std::lock_guard<std::mutex> lock(attachMutex_);
    // attachRunning_ is set under attachMutex_ before the thread starts, so two callers cannot
    // both start one. Once closing_ is set no new worker starts, which lets the destructor's
    // WaitForAttach be final.
    if (attachRunning_ || closing_)
        return;
    if (attachThread_.joinable())
        attachThread_.join();  // the previous attach, already at its end
    attachRunning_ = true;
    attachThread_ = std::thread([this] {
        try {
            Attach();
        } catch (const std::exception& e) {
            log(e.what());
        } catch (...) {
            log("Attach(): unknown error");
        }
        attachRunning_ = false;
    });
}

void TMavSkypeController::WaitForAttach() {
    std::thread attach;
    {
        std::lock_guard<std::mutex> lock(attachMutex_);
        // The thread is swapped out under the lock and joined outside it, so AttachInBackground
        // does not block on attachMutex_ for a whole attach.
        attach.swap(attachThread_);
    }
    if (attach.joinable())
        attach.join();
}

void TMavSkypeController::StayAttachedTimerExpired() {
    try {
        // With no component, each tick tries to make one and then attach.
        if (!skype()) {
            log("Checking to see if Skype is installed now...");
            MakeSkypeObject();
            AttachInBackground();
            return;
        }
        // Skipping here also saves the status query that would wait on the same client.
        if (attachRunning_)
            return;  // an attach is still waiting for the client
        if (auto s = skype()) {
            TAttachmentStatus status = s->AttachmentStatus();
            if (status != apiAttachSuccess) {
                log("Status is " + s->AttachmentStatusToText(status));
                log("Re-attaching...");
                AttachInBackground();
            } else {
                SetCurrentUserName();
                // exchange handles a granted access once: the first attached tick after
                // askForAccess clears the status and starts the catch-up. Later ticks only refresh
                // the name.
                if (awaitingAccess_.exchange(false)) {
                    // The user allowed the agent in the client since the last attempt.
                    log("Attached to Skype");
                    sendStatusMessage("");
                    CatchUpCacheInBackground();
                }
            }
        }
    } catch (const std::exception& e) {
        log(e.what());
    }
}
