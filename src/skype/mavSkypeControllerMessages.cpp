// The chat-client controller's part of the message pipeline (the cache queue) and the managed
// delete.
#include <QThread>
#include <QTimer>

#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavSqlCondition.h"
#include "mavNewMessage.h"

// ---- the cache queue ----------------------------------------------------------------------

void TMavSkypeController::SaveCacheMessage(IChatMessage& chatMessage) {
    if (!skype())
        return;
    // The account signed in when the event arrives; the last one seen if the client is slow.
    QueueMessageForCaching(chatMessage, GetSkypeHandle());
    processCacheMessageQueue();
}

void TMavSkypeController::QueueMessageForCaching(IChatMessage& chatMessage,
                                                 const std::string& skypeId) {
    TNewMessage message = NewMessageOf(chatMessage);
    std::lock_guard<std::mutex> lock(queueMutex_);
    queuedMessages.emplace_back(skypeId, std::move(message));
}

size_t TMavSkypeController::queuedMessageCount() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queuedMessages.size();
}

void TMavSkypeController::processCacheMessageQueue() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    const size_t queueSize = queuedMessages.size();
    size_t processed = 0;
    auto cache = cacheDbController();
    for (size_t i = queueSize; i-- > 0;) {
        try {
            if (!cache)
                throw std::runtime_error("No cache database controller");
            const auto& [skypeId, message] = queuedMessages[i];
            cache->saveMessage(skypeId, message);
            queuedMessages.erase(queuedMessages.begin() + static_cast<long>(i));
            ++processed;
        } catch (const std::exception& e) {
            log("Error while processing cache queue: " + std::string(e.what()));
        }
    }
    log("Processed " + std::to_string(processed) + " of " + std::to_string(queueSize));
    const bool waiting = !queuedMessages.empty();
    lock.unlock();
    if (waiting && !closing_)
        onMainThread([this] {
            if (!queueRetryTimer->isActive())
                queueRetryTimer->start();
        });
}

// ---- the managed delete -------------------------------------------------------------------

void TMavSkypeController::progress(const std::string& action, double percent) {
    TProgressDelegate d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = sendProgressUpdate;
    }
    if (d)
        d(action, percent);
}

void TMavSkypeController::LiveDeleteProgress(const std::string& action, double percent) {
    progress(action, percent * 0.5);
}

void TMavSkypeController::CacheDeleteProgress(const std::string& action, double percent) {
    progress(action, percent * 0.5 + 50);
}

bool TMavSkypeController::DeleteMessages(const std::string& SkypeId,
                                         const std::vector<std::string>& guidList) {
    return ManagedDeleteMessages(SkypeId, guidList);
}

bool TMavSkypeController::DeleteMessages(const std::string& skypeId, int64_t afterDate,
                                         int64_t beforeDate) {
    TLifecycleStep step(*this);
    // Whether to start the client again is decided by how it was before this first stop.
    const bool wasRunning = IsRunning();
    if (wasRunning)
        noteClientClosed("delete");
    // Ask the client to close and give the stop timer its time (it fires on the main thread).
    Stop();
    for (int i = 0; i < 16 && stopArmed_; ++i)
        if (!pause(std::chrono::milliseconds(500)))
            break;
    return ManagedDeleteMessages(skypeId, TimeRangeCondition(afterDate, beforeDate), wasRunning);
}

bool TMavSkypeController::ManagedDeleteMessages(const std::string& skypeId,
                                                const std::vector<std::string>& guidList) {
    TLifecycleStep step(*this);
    bool deleted = false;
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
        if (!IsRunning()) {
            auto s = skype();
            const TAttachmentStatus status = s ? s->AttachmentStatus() : apiAttachUnknown;
            if (status != apiAttachSuccess && status != apiAttachUnknown &&
                status != apiAttachNotAvailable) {
                warn("Not ready", "Not ready to delete. Skype says \"" +
                                      GetSkypeAttachmentStatus() +
                                      "\" Please wait a minute before trying again");
                pause(std::chrono::seconds(2));
                return false;
            }
        }
        const size_t n = guidList.size();
        warn("Deleting", n >= 2 ? "Deleting " + std::to_string(n) + " messages"
                                : std::string("Deleting one message"));
        log("Deleting from live");
        sendStatusMessage("Deleting messages from Skype database");
        auto cache = cacheDbController();
        if (!liveDbController_ ||
            !liveDbController_->deleteMessagesByGuid(
                skypeId, guidList, [this](const std::string& a, double p) { LiveDeleteProgress(a, p); })) {
            log("Not deleted from Live");
        } else {
            log("Deleted from live");
            log("Deleting from cache");
            sendStatusMessage("Deleting messages from cache database");
            const bool fromCache =
                cache && cache->deleteMessagesByGuid(skypeId, guidList,
                                                     [this](const std::string& a, double p) {
                                                         CacheDeleteProgress(a, p);
                                                     });
            log(fromCache ? "Deleted from cache" : "Not deleted from cache");
            deleted = fromCache;
        }
        if (deleted)
            log("Messages successfully deleted");
        else
            warn("Whoops!", "Something went wrong while trying to delete your messages.");
    } catch (const std::exception& e) {
        deleted = false;
        log("ManagedDeleteMessages(): " + std::string(e.what()));
        warn("Whoops!",
             "Something went wrong while trying to delete your messages. " + std::string(e.what()));
    }
    sendStatusMessage("Tidying up after delete");
    pause(timings_.guidDeleteSettle);
    if (wasRunning) {
        warn("Starting Skype", "Starting Skype again");
        delayedStart(timings_.guidDeleteRestart);
    }
    sendStatusMessage("");
    return deleted;
}

bool TMavSkypeController::ManagedDeleteMessages(const std::string& skypeId,
                                                const TSqlCondition& queryStr) {
    return ManagedDeleteMessages(skypeId, queryStr, IsRunning());
}

bool TMavSkypeController::ManagedDeleteMessages(const std::string& skypeId,
                                                const TSqlCondition& queryStr, bool wasRunning) {
    TLifecycleStep step(*this);
    bool result = false;
    if (wasRunning)
        noteClientClosed("delete");
    if (IsRunning()) {
        warn("Closing Skype", "Temporarily closing Skype to delete messages");
        sendStatusMessage("Waiting for Skype to close");
        SynchronousStop(15);
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        try {
            if (IsRunning())
                throw std::runtime_error("Skype could not be closed");
            log("Deleting from live");
            sendStatusMessage("Deleting messages from Skype database");
            if (!liveDbController_)
                throw std::runtime_error("No live database controller");
            result = liveDbController_->deleteMessages(skypeId, queryStr);
            log("Deleting from cache");
            sendStatusMessage("Deleting messages from cache database");
            auto cache = cacheDbController();
            if (!cache)
                throw std::runtime_error("No cache database controller");
            cache->deleteMessages(skypeId, queryStr);
            if (result) {
                warn("Deleted", "Messages successfully deleted.");
                sendStatusMessage("Tidying up after delete");
            }
            break;
        } catch (const std::exception& e) {
            result = false;
            if (attempt == 9) {
                log(e.what());
                warn("Whoops!", "Something went wrong while trying to delete your messages. " +
                                    std::string(e.what()));
            }
            if (!pause(timings_.deleteRetry))
                break;
        }
    }
    pause(timings_.rangeDeleteSettle);
    if (wasRunning) {
        warn("Starting Skype", "Starting Skype again");
        delayedStart(timings_.rangeDeleteRestart);
    }
    sendStatusMessage("");
    return result;
}
