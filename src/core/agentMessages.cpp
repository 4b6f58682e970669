// The message pipeline: every message the user sends or receives goes into the cache and, once
// the cloud is configured, to the cloud, after which its cached copy is marked as uploaded.
#include "agentCore.h"
#include "mavChatToCloud.h"
#include "mavNimboController.h"
#include "mavSkypeController.h"
#include "mavUtils.h"

void TAgentCore::SkypeMessageStatus(ISkype*, IChatMessagePtr pMessage, TChatMessageStatus Status) {
    try {
        if (!pMessage || !SkypeController)
            return;
        const std::string guid = pMessage->Guid();
        {
            // Of consecutive reports of one message only the first handled one counts.
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (guid == lastGuid)
                return;
        }
        if (Status == cmsReceived) {
            LogStr("Received message " + guid);
        } else if (Status == cmsSent) {
            LogStr("Sent message " + guid);
        } else {
            LogStr("Unhandled message status");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            lastGuid = guid;
        }
        SkypeController->SaveCacheMessage(*pMessage);

        std::shared_ptr<TNimboController> nimbo = nimboController();
        if (!nimbo)
            return;
        // The message is read now, on this thread; the cloud worker sends it and marks the copy.
        // A transmission that is not queued (too many wait) leaves the copy unmarked for the
        // history import.
        const std::string handle = SkypeController->GetSkypeHandle();
        auto message = std::make_shared<TLiveMessage>(LiveMessageOf(*pMessage));
        auto cache = SkypeController->cacheDbController();
        nimbo->Submit(
            "SkypeMessageStatus",
            [this, n = nimbo.get(), handle, message, cache, guid] {
                if (n->sendSkypeMessage(handle, *message)) {
                    if (!cache)
                        throw std::runtime_error("No cache database controller");
                    const int32_t id = cache->getMessageIdByGuid(handle, SkypeGuidToDbGuid(guid));
                    if (id >= 0) {
                        cache->markMessageAsImported(handle, id);
                        LogStr("Marked as imported");
                    } else {
                        // Not in the cache yet: its save waits in the queue.
                        LogStr("Could not yet mark message as imported");
                    }
                }
                postCloudWork([this] {
                    nimboTransmissionFailedCount = 0;
                    computerNotApprovedCount = 0;
                });
            },
            TCloudLane::Transmission);
    } catch (const std::exception& e) {
        LogStr("SkypeMessageStatus(): " + std::string(e.what()));
    } catch (...) {
        LogStr("SkypeMessageStatus(): unknown error");
    }
}
