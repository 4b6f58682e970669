// Message deletes: chosen messages (by GUID) or a time range, from the live and the cached
// database (or from a folder the request names), one delete at a time; then their cloud copies
// while the agent is signed in to the cloud.
#include "agentCore.h"
#include "mavMessageGuids.h"
#include "mavNimboController.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavSqlCondition.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {
const char kNotDeleted[] = "Messages were not deleted";
const char kCloudNotDeleted[] = "Failed to delete messages from NimboSync account";
// Deletes the cloud copies of the messages; only an answer of success counts as done. A cloud
// delete is a request per thousand messages, each within the client's time-outs: wait covers
// them all.
void deleteCloudCopies(TNimboController& nimbo, const std::string& skypeId,
                       const std::vector<std::string>& guids, std::chrono::milliseconds wait,
                       const std::atomic<bool>& closing) {
    const int32_t status = nimbo.Call<int32_t>(
        "HandlePost_SkypeMessageDelete",
        [n = &nimbo, skypeId, guids] { return n->deleteMessages(skypeId, guids); },
        wait, &closing);
    if (status < 200 || status > 299)
        throw std::runtime_error(kCloudNotDeleted);
}

}  // namespace

bool TAgentCore::BeginDelete() {
    if (Deleting.exchange(true))
        return false;
    ShowAsBusy();
    return true;
}

void TAgentCore::EndDelete() {
    Deleting = false;
    ShowAsAvailable();
}

void TAgentCore::DeleteMessagesByGuid(const std::string& skypeId, std::vector<std::string> guids,
                                      bool manualLocation, const std::string& dbFolderPath) {
    if (!SkypeController)
        throw std::runtime_error(kNotDeleted);
    bool deleted;
    if (manualLocation) {
        LogStr("Deleting messages from external database...");
        const TProgressDelegate progress = [this](const std::string& kind, double percent) {
            UpdateProgress(kind, percent);
        };
        TMavSkypeDbController external(SkypeController.get(), dbFolderPath,
                                       [this](const std::string& m) { LogStr(m); });
        // The agent's own cache named as the folder: its controller deletes, so that the search
        // index and the other writes stay in step with the file.
        auto cache =
            std::dynamic_pointer_cast<TMavSkypeDbController>(SkypeController->cacheDbController());
        TMavSkypeDbController& target =
            cache && SameFile(external.dbPath(skypeId), cache->dbPath(skypeId)) ? *cache
                                                                                 : external;
        deleted = target.deleteMessagesByGuid(skypeId, guids, progress);
    } else {
        LogStr("Deleting messages...");
        deleted = SkypeController->DeleteMessages(skypeId, guids);
    }
    if (!deleted)
        throw std::runtime_error(kNotDeleted);
    LogStr("Deleted messages.");
    std::shared_ptr<TNimboController> nimbo = nimboController();
    if (nimbo && nimbo->connected()) {
        deleteCloudCopies(*nimbo, skypeId, guids, timings_.cloudDelete, cloudClosing_);
        UpdateProgress("deletenimbo", 100);
        ShowTrayMessage("Deleted", "Messages deleted from this computer and your NimboSync account.");
    } else {
        ShowTrayMessage("Deleted", "Messages deleted from this computer");
    }
}

void TAgentCore::DeleteMessagesInRange(const std::string& skypeId, int64_t afterDate,
                                       int64_t beforeDate) {
    if (!SkypeController)
        throw std::runtime_error(kNotDeleted);
    // Without a bound the condition would be empty: nothing is closed or deleted.
    if (afterDate == 0 && beforeDate == 0)
        throw std::runtime_error(std::string(kNotDeleted) + ": give a guidList or a date range");
    // The cloud copies go too: which messages those are can only be read before the local
    // delete, so they are read whenever there is a cloud controller, whether or not it is signed
    // in yet: a sign-in may end while the local delete runs, and it is the state after the local
    // delete that decides whether the cloud is asked.
    std::shared_ptr<TNimboController> nimbo = nimboController();
    std::vector<std::string> guids;
    bool guidsRead = true;
    if (nimbo) {
        try {
            auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(
                SkypeController->cacheDbController());
            if (!cache)
                throw std::runtime_error("No cache database controller");
            guids = ReadMessageGuids(*cache, skypeId, TimeRangeCondition(afterDate, beforeDate));
        } catch (const std::exception& e) {
            LogStr("Cannot tell which cloud copies to delete: " + std::string(e.what()));
            guidsRead = false;
        }
    }
    if (!SkypeController->DeleteMessages(skypeId, afterDate, beforeDate))
        throw std::runtime_error(kNotDeleted);
    if (nimbo && nimbo->connected()) {
        // Connected now: the copies of what was deleted go, or the request fails.
        if (!guidsRead)
            throw std::runtime_error(kCloudNotDeleted);
        if (!guids.empty())
            deleteCloudCopies(*nimbo, skypeId, guids, timings_.cloudDelete, cloudClosing_);
        UpdateProgress("deletenimbo", 100);
    }
}
