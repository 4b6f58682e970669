// What the search page shows besides its results: which accounts have a cache to search, and
// the cloud backup's state (its last problem as a kind, the history import's progress).
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentCore.h"
#include "mavNimboController.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"

void TAgentCore::noteCloudProblem(const char* kind) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    cloudProblem_ = kind;
}

void TAgentCore::AddPageState(nlohmann::ordered_json& info) {
    // The accounts whose cached database exists: a search of any other one cannot work yet.
    nlohmann::ordered_json prepared = nlohmann::ordered_json::array();
    std::shared_ptr<TMavSkypeDbControllerBase> cache =
        SkypeController ? SkypeController->cacheDbController() : nullptr;
    if (auto* folder = dynamic_cast<TMavSkypeDbController*>(cache.get())) {
        for (const std::string& name : folder->availableSkypeHandles()) {
            std::error_code ec;
            if (std::filesystem::is_regular_file(folder->dbPath(name), ec))
                prepared.push_back(name);
        }
    }
    info["preparedSkypeNames"] = prepared;

    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        info["cloudProblem"] = cloudProblem_;
    }

    // How much of the signed-in account's cached history the cloud has: messages carry an
    // upload mark once the service accepted them.
    const std::shared_ptr<TNimboController> nimbo = nimboController();
    const std::string handle = SkypeController ? SkypeController->GetSkypeHandle() : std::string();
    if (!nimbo || !cache || handle.empty())
        return;
    try {
        const int32_t total = cache->countMessages(handle, "1 = 1");
        const int32_t waiting = cache->countMessages(handle, "oldoptions is null");
        nlohmann::ordered_json progress = nlohmann::ordered_json::object();
        progress["account"] = handle;
        progress["sent"] = total - waiting;
        progress["total"] = total;
        info["historyImport"] = progress;
    } catch (const std::exception&) {
        // No cache for the account yet, or it is being replaced: no progress to show.
    }
}
