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
const char kNotFromCache[] = "Messages were deleted from Skype but not from the agent's cache";
const char kNoBound[] =
    "Messages were not deleted: give a guidList or a date range with a bound after 1970";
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

void TAgentCore::requireLiveAccount(const std::string& skypeId) {
    TMavSkypeDbController* live = SkypeController ? SkypeController->liveDbController() : nullptr;
    if (!live || !live->hasDatabase(skypeId))
        throw TNotFound("Account not found");
}

void TAgentCore::DeleteMessagesByGuid(const std::string& skypeId, std::vector<std::string> guids,
                                      bool manualLocation, const std::string& dbFolderPath) {
    if (!SkypeController)
        throw std::runtime_error(kNotDeleted);
    TDeleteOutcome outcome;
    if (manualLocation) {
        const TProgressDelegate progress = [this](const std::string& kind, double percent) {
            UpdateProgress(kind, percent);
        };
        TMavSkypeDbController external(SkypeController.get(), dbFolderPath,
                                       [this](const std::string& m) { LogStr(m); });
        if (!external.hasDatabase(skypeId))
            throw TNotFound("Account not found");
        LogStr("Deleting messages from external database...");
        // The agent's own cache named as the folder: its controller deletes, so that the search
        // index and the other writes stay in step with the file.
        auto cache =
            std::dynamic_pointer_cast<TMavSkypeDbController>(SkypeController->cacheDbController());
        TMavSkypeDbController& target =
            cache && SameFile(external.dbPath(skypeId), cache->dbPath(skypeId)) ? *cache
                                                                                 : external;
        outcome = target.deleteMessagesByGuid(skypeId, guids, progress)
                      ? TDeleteOutcome::Deleted
                      : TDeleteOutcome::NotDeleted;
    } else {
        requireLiveAccount(skypeId);
        LogStr("Deleting messages...");
        outcome = SkypeController->DeleteMessages(skypeId, guids);
    }
    if (outcome == TDeleteOutcome::NotDeleted)
        throw std::runtime_error(kNotDeleted);
    LogStr(outcome == TDeleteOutcome::Deleted ? "Deleted messages." : kNotFromCache);
    // Gone from the client's database: the cloud copies go too, whatever became of the cache.
    std::shared_ptr<TNimboController> nimbo = nimboController();
    const bool fromCloud = nimbo && nimbo->connected();
    if (fromCloud) {
        deleteCloudCopies(*nimbo, skypeId, guids, timings_.cloudDelete, cloudClosing_);
        UpdateProgress("deletenimbo", 100);
    }
    if (outcome == TDeleteOutcome::NotFromCache)
        throw std::runtime_error(kNotFromCache);
    if (fromCloud)
        ShowTrayMessage("Deleted", "Messages deleted from this computer and your NimboSync account.");
    else
        ShowTrayMessage("Deleted", "Messages deleted from this computer");
}

void TAgentCore::DeleteMessagesInRange(const std::string& skypeId, int64_t afterDate,
                                       int64_t beforeDate) {
    if (!SkypeController)
        throw std::runtime_error(kNotDeleted);
    // Without a bound the condition would be every message: nothing is closed or deleted.
    if (!TimeRangeHasBound(afterDate, beforeDate))
        throw TBadRequest(kNoBound);
    requireLiveAccount(skypeId);
    // The cloud copies go too: which messages those are can only be read before the local
    // delete, so they are read whenever there is a cloud controller, whether or not it is signed
    // in yet: a sign-in may end while the local delete runs, and it is the state after the local
    // delete that decides whether the cloud is asked. They are read from the cache, which the
    // uploads come from; before the first copy there is none, and the client's database tells.
    std::shared_ptr<TNimboController> nimbo = nimboController();
    std::vector<std::string> guids;
    bool guidsRead = true;
    if (nimbo) {
        try {
            auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(
                SkypeController->cacheDbController());
            TMavSkypeDbController* source = cache && cache->hasDatabase(skypeId)
                                                ? cache.get()
                                                : SkypeController->liveDbController();
            if (!source)
                throw std::runtime_error("No database controller");
            guids = ReadMessageGuids(*source, skypeId, TimeRangeCondition(afterDate, beforeDate));
        } catch (const std::exception& e) {
            LogStr("Cannot tell which cloud copies to delete: " + std::string(e.what()));
            guidsRead = false;
        }
    }
    const TDeleteOutcome outcome = SkypeController->DeleteMessages(skypeId, afterDate, beforeDate);
    if (outcome == TDeleteOutcome::NotDeleted)
        throw std::runtime_error(kNotDeleted);
    if (nimbo && nimbo->connected()) {
        // Connected now: the copies of what was deleted go, or the request fails.
        if (!guidsRead)
            throw std::runtime_error(kCloudNotDeleted);
        if (!guids.empty())
            deleteCloudCopies(*nimbo, skypeId, guids, timings_.cloudDelete, cloudClosing_);
        UpdateProgress("deletenimbo", 100);
    }
    if (outcome == TDeleteOutcome::NotFromCache)
        throw std::runtime_error(kNotFromCache);
}
