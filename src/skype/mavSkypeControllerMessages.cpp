// The chat-client controller's part of the message pipeline (the cache queue) and the managed
// delete.
#include <QThread>
#include <QTimer>

#include "mavNewMessage.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavSqlCondition.h"
#include "sqliteDb.h"

// ---- the cache queue ----------------------------------------------------------------------

void TMavSkypeController::SaveCacheMessage(IChatMessage& chatMessage) {
    // Without a client component the event is dropped rather than queued. Otherwise the message is
    // queued under the handle signed in now, and then the whole queue is flushed, so entries left
    // by an earlier failed save get another try with each new event.
    if (!skype())
        return;
    // The account signed in when the event arrives; the last one seen if the client is slow.
    QueueMessageForCaching(chatMessage, GetSkypeHandle());
    processCacheMessageQueue();
}

void TMavSkypeController::QueueMessageForCaching(IChatMessage& chatMessage,
                                                 const std::string& skypeId) {
    // The message is converted before queueMutex_ is taken, so whatever the conversion costs is
    // not spent holding the lock against other producers or a running flush.
    TNewMessage message = NewMessageOf(chatMessage);
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Each entry pairs the message with the account it belongs to, fixed at queue time, so a later
    // change of signed-in user cannot move it to another account's cache.
    queuedMessages.emplace_back(skypeId, std::move(message));
}

size_t TMavSkypeController::queuedMessageCount() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queuedMessages.size();
}

void TMavSkypeController::processCacheMessageQueue() {
    // The lock is held for the whole pass, every saveMessage included, so new messages wait until
    // the flush ends. It is released before the retry timer is armed.
    std::unique_lock<std::mutex> lock(queueMutex_);
    const size_t queueSize = queuedMessages.size();
    size_t processed = 0;
    auto cache = cacheDbController();
    // Walking from the back lets erase(i) remove an entry without shifting the indices still to
    // visit. With three entries it visits 2, 1, 0, and erasing 2 leaves 0 and 1 where they were.
    for (size_t i = queueSize; i-- > 0;) {
        try {
            // With no cache controller every entry throws here and stays queued, so processed ends
            // at 0 and the retry timer is armed.
            if (!cache)
                throw std::runtime_error("No cache database controller");
            const auto& [skypeId, message] = queuedMessages[i];
            cache->saveMessage(skypeId, message);
            // The entry is erased only after saveMessage returns, so a save that throws leaves it
            // queued for the retry.
            queuedMessages.erase(queuedMessages.begin() + static_cast<long>(i));
            ++processed;
        } catch (const std::exception& e) {
            log("Error while processing cache queue: " + std::string(e.what()));
        }
    }
    log("Processed " + std::to_string(processed) + " of " + std::to_string(queueSize));
    // Whether anything is left is read while still locked. A message queued after the unlock is
    // flushed by its own SaveCacheMessage call.
    const bool waiting = !queuedMessages.empty();
    lock.unlock();
    // Retries are not armed while closing. The timer is only started on the main thread, and only
    // when it is not already running, so repeated failures do not keep pushing the pending retry
    // back.
    if (waiting && !closing_)
        onMainThread([this] {
            if (!queueRetryTimer->isActive())
                queueRetryTimer->start();
        });
}

// ---- the managed delete -------------------------------------------------------------------

void TMavSkypeController::progress(const std::string& action, double percent) {
    // The delegate is copied under mutex_ and called after the lock is released, so a slow
    // delegate, or one that reaches back into the controller, never runs while mutex_ is held.
    TProgressDelegate d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = sendProgressUpdate;
    }
    if (d)
        d(action, percent);
}

void TMavSkypeController::LiveDeleteProgress(const std::string& action, double percent) {
    // The live delete fills the first half of the bar: 40% of the live step reports 20%.
    progress(action, percent * 0.5);
}

void TMavSkypeController::CacheDeleteProgress(const std::string& action, double percent) {
    // The cache delete fills the second half: 40% of the cache step reports 50 + 20 = 70%.
    progress(action, percent * 0.5 + 50);
}

TDeleteOutcome TMavSkypeController::DeleteMessages(const std::string& SkypeId,
                                                   const std::vector<std::string>& guidList) {
    // A delete by guid goes straight to the managed path, which checks and closes the client
    // itself.
    return ManagedDeleteMessages(SkypeId, guidList);
}

TDeleteOutcome TMavSkypeController::DeleteMessages(const std::string& skypeId, int64_t afterDate,
                                                   int64_t beforeDate) {
    // An empty condition is taken as a range with no bound. It is refused rather than deleting
    // every message.
    const TSqlCondition where = TimeRangeCondition(afterDate, beforeDate);
    if (where.sql.empty())
        return refuseUnboundedDelete();
    TLifecycleStep step(*this);
    // Whether to start the client again is decided by how it was before this first stop.
    const bool wasRunning = IsRunning();
    if (wasRunning)
        noteClientClosed("delete");
    // Ask the client to close and give the stop timer its time (it fires on the main thread).
    Stop();
    // Waits at most 16 × 500 ms = 8 s for stopArmed_ to clear, which happens when the stop timer
    // fires on the main thread. A pause that is cut short ends the wait early, and the managed
    // delete stops the client synchronously if it is still up.
    for (int i = 0; i < 16 && stopArmed_; ++i)
        if (!pause(std::chrono::milliseconds(500)))
            break;
    return ManagedDeleteMessages(skypeId, where, wasRunning);
}

TDeleteOutcome TMavSkypeController::refuseUnboundedDelete() {
    // Returns before anything is stopped or touched, so the client is left as it was.
    log("Not deleting: the date range has no bound");
    return TDeleteOutcome::NotDeleted;
}

std::shared_ptr<TMavSkypeDbController> TMavSkypeController::cacheCopyOf(
    const std::string& skypeId) {
    // A cache controller of another type casts to null and is handled like an account with no
    // cache copy.
    auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(cacheDbController());
    if (cache && cache->hasDatabase(skypeId))
        return cache;
    // Null tells the delete paths there is nothing to remove from the cache. Both of them then
    // count the cache side as done.
    log("No cache copy of " + skypeId + " yet: nothing to delete there");
    return nullptr;
}

void TMavSkypeController::retryWhileBusy(const std::function<void()>& databaseStep) {
    // Only busy errors are retried, up to kDeleteAttempts tries with timings_.deleteRetry between
    // them. Any other error, the last failed try, or an interrupted pause rethrows the same error
    // to the caller.
    for (int attempt = 1;; ++attempt) {
        try {
            databaseStep();
            return;
        } catch (const TSqliteError& e) {
            if (!e.busy() || attempt >= kDeleteAttempts)
                throw;
            log("The database is busy, trying again: " + std::string(e.what()));
            if (!pause(timings_.deleteRetry))
                throw;
        }
    }
}

TDeleteOutcome TMavSkypeController::ManagedDeleteMessages(
    const std::string& skypeId, const std::vector<std::string>& guidList) {
    TLifecycleStep step(*this);
    // Both flags start false, so a throw before a step completes reports that step as not done.
    bool fromLive = false, fromCache = false;
    bool wasRunning = false;
    try {
        wasRunning = IsRunning();
        if (wasRunning) {
            noteClientClosed("delete");
            warn("Closing Skype", "Temporarily closing Skype to delete messages");
            // Deleting under a client that still runs would race its own writes.
            if (!SynchronousStop(15))
                throw std::runtime_error("Skype could not be closed");
        }
        // Even with the client closed, any attachment status other than success, unknown or
        // not-available refuses the delete and returns NotDeleted after a 2 s pause.
        if (!IsRunning()) {
            auto s = skype();
            // With no component the status counts as unknown, which lets the delete go on.
            const TAttachmentStatus status = s ? s->AttachmentStatus() : apiAttachUnknown;
            if (status != apiAttachSuccess && status != apiAttachUnknown &&
                status != apiAttachNotAvailable) {
                warn("Not ready", "Not ready to delete. Skype says \"" +
                                      GetSkypeAttachmentStatus() +
                                      "\" Please wait a minute before trying again");
                pause(std::chrono::seconds(2));
                return TDeleteOutcome::NotDeleted;
            }
        }
        const size_t n = guidList.size();
        warn("Deleting", n >= 2 ? "Deleting " + std::to_string(n) + " messages"
                                : std::string("Deleting one message"));
        log("Deleting from live");
        sendStatusMessage("Deleting messages from Skype database");
        // Without a live controller fromLive stays false and the cache is never touched.
        fromLive = liveDbController_ &&
                   liveDbController_->deleteMessagesByGuid(
                       skypeId, guidList,
                       [this](const std::string& a, double p) { LiveDeleteProgress(a, p); });
        // The cache copy is only changed after the live delete succeeded, so the cache never loses
        // messages the client still holds.
        if (!fromLive) {
            log("Not deleted from Live");
        } else {
            log("Deleted from live");
            if (auto cache = cacheCopyOf(skypeId)) {
                log("Deleting from cache");
                sendStatusMessage("Deleting messages from cache database");
                fromCache = cache->deleteMessagesByGuid(
                    skypeId, guidList,
                    [this](const std::string& a, double p) { CacheDeleteProgress(a, p); });
                log(fromCache ? "Deleted from cache" : "Not deleted from cache");
            } else {
                // An account with no cache copy counts as deleted from the cache, giving Deleted
                // rather than NotFromCache.
                fromCache = true;
            }
        }
        if (fromLive && fromCache)
            log("Messages successfully deleted");
        else
            warnDeleteFailed(fromLive, std::string());
    } catch (const std::exception& e) {
        // A throw clears fromCache even when the cache delete had finished. The outcome becomes
        // NotFromCache if the live delete succeeded, otherwise NotDeleted.
        fromCache = false;
        log("ManagedDeleteMessages(): " + std::string(e.what()));
        warnDeleteFailed(fromLive, e.what());
    }
    sendStatusMessage("Tidying up after delete");
    // The settle pause runs on every path that reaches here, failed or not.
    pause(timings_.guidDeleteSettle);
    if (wasRunning) {
        warn("Starting Skype", "Starting Skype again");
        // The restart goes through the start timer after a delay rather than waiting here, and
        // only when the client was running before the delete.
        delayedStart(timings_.guidDeleteRestart);
    }
    sendStatusMessage("");
    return outcomeOf(fromLive, fromCache);
}

TDeleteOutcome TMavSkypeController::outcomeOf(bool fromLive, bool fromCache) {
    // A failed live delete is NotDeleted whatever happened to the cache. Live done and cache not
    // done is NotFromCache.
    if (!fromLive)
        return TDeleteOutcome::NotDeleted;
    return fromCache ? TDeleteOutcome::Deleted : TDeleteOutcome::NotFromCache;
}

void TMavSkypeController::warnDeleteFailed(bool fromLive, const std::string& reason) {
    // The wording depends only on whether the live delete succeeded. The reason, when given, is
    // appended after a space.
    std::string text = fromLive
                           ? "The messages were deleted from Skype but not from the search cache."
                           : "Something went wrong while trying to delete your messages.";
    if (!reason.empty())
        text += " " + reason;
    warn("Whoops!", text);
}

TDeleteOutcome TMavSkypeController::ManagedDeleteMessages(const std::string& skypeId,
                                                          const TSqlCondition& queryStr) {
    // Same refusal as the date-range entry: no bound means no delete.
    if (queryStr.sql.empty())
        return refuseUnboundedDelete();
    // Here the restart decision uses the client's state at this moment.
    return ManagedDeleteMessages(skypeId, queryStr, IsRunning());
}

TDeleteOutcome TMavSkypeController::ManagedDeleteMessages(const std::string& skypeId,
                                                          const TSqlCondition& queryStr,
                                                          bool wasRunning) {
    TLifecycleStep step(*this);
    bool fromLive = false, fromCache = false;
    if (wasRunning)
        noteClientClosed("delete");
    // SynchronousStop's result is not used here. The IsRunning check inside the try decides
    // whether the delete may go on.
    if (IsRunning()) {
        warn("Closing Skype", "Temporarily closing Skype to delete messages");
        sendStatusMessage("Waiting for Skype to close");
        SynchronousStop(15);
    }
    try {
        // The throw keeps the live database from being changed under a running client, and reports
        // NotDeleted.
        if (IsRunning())
            throw std::runtime_error("Skype could not be closed");
        if (!liveDbController_)
            throw std::runtime_error("No live database controller");
        log("Deleting from live");
        sendStatusMessage("Deleting messages from Skype database");
        // fromLive is set only once deleteMessages returns without throwing, retries included.
        retryWhileBusy([&] { liveDbController_->deleteMessages(skypeId, queryStr); });
        fromLive = true;
        if (auto cache = cacheCopyOf(skypeId)) {
            log("Deleting from cache");
            sendStatusMessage("Deleting messages from cache database");
            retryWhileBusy([&] { cache->deleteMessages(skypeId, queryStr); });
        }
        // Also reached when there is no cache copy, which counts as done.
        fromCache = true;
        warn("Deleted", "Messages successfully deleted.");
        sendStatusMessage("Tidying up after delete");
    } catch (const std::exception& e) {
        log(e.what());
        warnDeleteFailed(fromLive, e.what());
    }
    // The settle pause and the restart below run whether the delete succeeded or threw.
    pause(timings_.rangeDeleteSettle);
    if (wasRunning) {
        warn("Starting Skype", "Starting Skype again");
        delayedStart(timings_.rangeDeleteRestart);
    }
    sendStatusMessage("");
    return outcomeOf(fromLive, fromCache);
}
