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

    LogStr = std::move(aLogMsgDelegate);
    warn_ = std::move(aWarningDelegate);
    sendProgressUpdate = std::move(aProgressDelegate);
    sendStatusMessage_ = std::move(aStatusMessageDelegate);
    if (!skypeFactory_)
        skypeFactory_ = [] { return std::make_unique<TSocketSkype>(GetAppDataRoot()); };
    MakeSkypeObject();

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
    startTimer = makeTimer(timings_.clientStart, true, &TMavSkypeController::StartTimerExpired);
    stopTimer = makeTimer(timings_.clientStop, true, &TMavSkypeController::StopTimerExpired);
    stayAttachedTimer =
        makeTimer(timings_.stayAttached, false, &TMavSkypeController::StayAttachedTimerExpired);
    queueRetryTimer =
        makeTimer(timings_.queueRetry, true, &TMavSkypeController::processCacheMessageQueue);
    stayAttachedTimer->start();

    SetCacheDataFolder(aCacheDataFolder);
    liveDbController_ = std::make_unique<TMavSkypeDbController>(
        this, liveFolder, [this](const std::string& m) { log(m); });
}

TMavSkypeController::~TMavSkypeController() {
    try {
        CancelWaits();
        WaitForAttach();
        {
            std::unique_lock<std::mutex> lock(catchUpMutex_);
            std::thread catchUp = std::move(catchUpThread_);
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
    return !pauseCv_.wait_for(lock, d, [this] { return closing_.load(); });
}

void TMavSkypeController::CancelWaits() {
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        closing_ = true;
    }
    pauseCv_.notify_all();
    if (auto s = skype())
        s->CancelWaits();
}

TMavSkypeController::TLifecycleStep::~TLifecycleStep() {
    --c_.stepDepth_;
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
    if (!skype_)
        return;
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
    s.OnMessageStatus = OnMessageStatus;
    s.OnAttachmentStatus = OnAttachmentStatus;
    s.OnUserAuthorizationRequestReceived = OnUserAuthorizationRequestReceived;
}

void TMavSkypeController::MakeSkypeObject() {
    try {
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
    IUserPtr user = s->CurrentUser();
    std::string name = user ? user->FullName() : std::string();
    std::string handle = user ? user->Handle() : std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    currentUserFullName = name;
    if (!handle.empty())
        lastSkypeHandle = handle;
}

std::string TMavSkypeController::KnownSkypeHandle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lastSkypeHandle.empty())
            return lastSkypeHandle;
    }
    return GetSkypeHandle();
}

std::string TMavSkypeController::KnownSkypeFullName() {
    auto s = skype();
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
            self->onMainThread([t = self->stayAttachedTimer] { enable(t); });
        }
    } enableTick{this};

    auto s = skype();
    if (!s)
        return;
    if (!s->Client().IsRunning()) {
        if (!skypeStarting_) {
            log("Skype is not running ");
            wasNotRunning = true;
        }
        return;
    }
    try {
        log("Attempting to attach to Skype");
        if (GetSkypeAttachmentStatus() != "Success")
            s->Attach(kAttachProtocol, true);
        const std::string status = GetSkypeAttachmentStatus();
        if (status != "Success") {
            log("Not attached: " + status);
            askForAccess();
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
        attach.swap(attachThread_);
    }
    if (attach.joinable())
        attach.join();
}

void TMavSkypeController::StayAttachedTimerExpired() {
    try {
        if (!skype()) {
            log("Checking to see if Skype is installed now...");
            MakeSkypeObject();
            AttachInBackground();
            return;
        }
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

TCopyResult TMavSkypeController::copyAllLiveDatabasesToCache() {
    log("TMavSkypeController.copyAllLiveDatabasesToCache()");
    TCopyResult result;
    if (!liveDbController_ || !cacheDbController())
        return result;
    TLifecycleStep step(*this);
    const bool wasRunning = IsRunning();
    if (wasRunning)
        noteClientClosed("cache copy");
    if (wasRunning && !SynchronousStop(15)) {
        // Copying files the client is still writing would copy half a change. The client was
        // asked to close all the same: it is started again if it did.
        result.failed = 1;
        result.error = "Skype could not be closed for the copy";
        Start();
        return result;
    }
    auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(cacheDbController());
    // The cache's own writes wait while a copy takes the old one's place; the copy takes over
    // the old one's upload marks.
    const TSwapIn swapIn = [cache](const std::string& name, const std::string& file,
                                   const std::function<void()>& swap) {
        if (cache)
            cache->replaceDatabase(name, file, swap);
        else
            swap();
    };
    result = liveDbController_->copyAllDatabases(cacheDataFolderValue(),
                                                 [this] { return closing_.load(); }, swapIn);
    if (result.copied > 0 && cache)
        cache->databasesReplaced();
    if (wasRunning)
        Start();
    return result;
}

void TMavSkypeController::CatchUpCache() {
    try {
        const std::string handle = KnownSkypeHandle();
        auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(cacheDbController());
        if (handle.empty() || !cache || !liveDbController_ || !IsValidSkypeId(handle))
            return;
        const auto caught = cache->catchUpWith(handle, liveDbController_->dbPath(handle));
        // Nothing cached for this account yet ("/prepare" makes the copy), or nothing missed.
        if (caught.added <= 0)
            return;
        log("Cache caught up with Skype: " + std::to_string(caught.added) +
            " messages added in " + std::to_string(caught.took.count()) + " ms");
    } catch (const std::exception& e) {
        log("CatchUpCache(): " + std::string(e.what()));
    }
}

void TMavSkypeController::CatchUpCacheInBackground() {
    std::lock_guard<std::mutex> lock(catchUpMutex_);
    if (closing_)
        return;
    if (catchUpRunning_) {
        catchUpAgain_ = true;  // the running one may have started before this attach
        return;
    }
    if (catchUpThread_.joinable())
        catchUpThread_.join();  // the previous one, at its end
    catchUpRunning_ = true;
    catchUpThread_ = std::thread([this] {
        for (;;) {
            CatchUpCache();
            std::lock_guard<std::mutex> lock(catchUpMutex_);
            if (!catchUpAgain_ || closing_) {
                catchUpRunning_ = false;
                return;
            }
            catchUpAgain_ = false;
        }
    });
}

void TMavSkypeController::prepareAllCachedDatabases() {
    auto cache = cacheDbController();
    if (!cache)
        return;
    log("Preparing databases");
    // The participants of each row as the content item made from it names them: contacts of
    // the signed-in user, looked up once each.
    TMessageRowLookup lookup(this);
    cache->prepareAllDatabases(MessageRowParticipants(lookup));
}

std::unique_ptr<TOvContentItemCollectionBase> TMavSkypeController::SearchMessages(
    const std::string& skypeId, const std::string& text, const std::string& people,
    int64_t afterDate, int64_t beforeDate, int64_t skip, int64_t size, int64_t& count) {
    std::unique_ptr<TovContentItemCollection> items;
    count = SearchMessageRows(skypeId, text, people, afterDate, beforeDate, skip, size,
                              CollectContentItems(this, items));
    return items;
}

int64_t TMavSkypeController::SearchMessageRows(const std::string& skypeId,
                                               const std::string& text,
                                               const std::string& people, int64_t afterDate,
                                               int64_t beforeDate, int64_t skip, int64_t size,
                                               const TMessageRowsConsumer& consume) {
    const TSqlCondition condition = BuildSearchCondition(text, people, afterDate, beforeDate);
    log(ReadableCondition(condition));
    // Keep this cache controller for the whole search, even if the cache folder changes.
    std::shared_ptr<TMavSkypeDbControllerBase> cache = cacheDbController();
    if (!cache)
        throw std::runtime_error("No cache database controller");
    const TMessageSearch search{
        text, SplitPeople(people, MAX_PEOPLE_NAMES), afterDate, beforeDate, skip, size};
    if (auto indexed = cache->searchMessagesByIndex(skypeId, search, consume)) {
        log("Search answered by the index");
        return *indexed;
    }
    const int64_t count = cache->searchMessages(skypeId, condition, size, skip, consume);
    log("Search answered by LIKE");
    return count;
}
