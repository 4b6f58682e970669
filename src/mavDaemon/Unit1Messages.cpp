// The message pipeline: every message the user sends or receives goes into the cache.
#include "Unit1.h"
#include "mavSkypeController.h"

void TForm1::SkypeMessageStatus(ISkype*, IChatMessagePtr pMessage, TChatMessageStatus Status) {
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
    } catch (const std::exception& e) {
        LogStr("SkypeMessageStatus(): " + std::string(e.what()));
    } catch (...) {
        LogStr("SkypeMessageStatus(): unknown error");
    }
}
