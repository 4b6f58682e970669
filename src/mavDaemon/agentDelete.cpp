// The message delete endpoint: chosen messages (by GUID) or a time range, from the live and the
// cached database (or from a folder the request names), one delete at a time; then their cloud
// copies while the agent is signed in to the cloud.
#include <httplib.h>

#include "agentWindow.h"
#include "mavMessageGuids.h"
#include "mavNimboController.h"
#include "mavRequestBounds.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavSqlCondition.h"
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

// The elements of an array as texts, in order, moved out of it.
std::vector<std::string> takeTexts(nlohmann::json& array) {
    std::vector<std::string> texts;
    texts.reserve(array.size());
    for (auto& element : array) {
        if (element.is_string())
            texts.push_back(std::move(element.get_ref<std::string&>()));
        else
            texts.push_back(JsonAsString(element).value_or(""));
    }
    return texts;
}

}  // namespace

void TAgentWindow::HandlePost_SkypeMessageDelete(const httplib::Request& request, bool returnJsonP,
                                           httplib::Response& response) {
    SetResponseHeaders(response);
    // The managed delete closes and restarts the client: two at once would undo each other.
    if (Deleting.exchange(true)) {
        response.status = 503;
        response.body = "A delete is already running";
        return;
    }
    ShowAsBusy();
    struct TDeleteEnds {
        TAgentWindow* form;
        ~TDeleteEnds() {
            form->Deleting = false;
            form->ShowAsAvailable();
        }
    } ends{this};

    nlohmann::json body;
    // The JSONP form carries its JSON in "data" (a browser loads it as a script); a caller that
    // posts the JSON to it as a body is read as before.
    std::string_view text = RequestJsonText(request, returnJsonP);
    if (text.empty() && returnJsonP)
        text = RequestJsonText(request, false);
    if (!JsonTryParse(text, body)) {
        response.body = "Could not parse JSON";
        response.status = 500;
        return;
    }
    RunHandler("HandlePost_SkypeMessageDelete", response, [&] {
        const std::string skypeId = JsonReadString(body, "skypeId");
        const std::string dbFolderPath = JsonReadString(body, "dbFolderPath");
        const bool manualLocation = JsonReadBool(body, "manualLocation");
        if (!IsValidSkypeId(skypeId))
            throw std::runtime_error(std::string(kNotDeleted) + ": invalid skypeId");
        if (!SkypeController)
            throw std::runtime_error(kNotDeleted);
        const auto list = body.find("guidList");  // end() when body is no object
        if (list != body.end() && list->is_array()) {
            // A list of a million GUIDs is a tree of a million values: the texts move out of
            // it, and it goes before the delete starts.
            std::vector<std::string> guids = takeTexts(*list);
            body = nlohmann::json();
            bool deleted;
            if (manualLocation) {
                LogStr("Deleting messages from external database...");
                const TProgressDelegate progress = [this](const std::string& kind, double percent) {
                    UpdateProgress(kind, percent);
                };
                TMavSkypeDbController external(SkypeController.get(), dbFolderPath,
                                               [this](const std::string& m) { LogStr(m); });
                // The agent's own cache named as the folder: its controller deletes, so that
                // the search index and the other writes stay in step with the file.
                auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(
                    SkypeController->cacheDbController());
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
                ShowTrayMessage("Deleted",
                                "Messages deleted from this computer and your NimboSync account.");
            } else {
                ShowTrayMessage("Deleted", "Messages deleted from this computer");
            }
        } else {
            const int64_t afterDate = ReadRequestBound(body, "afterDateStr", "afterDate");
            const int64_t beforeDate = ReadRequestBound(body, "beforeDateStr", "beforeDate");
            // Without a bound the condition would be empty: nothing is closed or deleted.
            if (afterDate == 0 && beforeDate == 0)
                throw std::runtime_error(std::string(kNotDeleted) +
                                         ": give a guidList or a date range");
            // The cloud copies go too: which messages those are can only be read before the
            // local delete, so they are read whenever there is a cloud controller, whether or
            // not it is signed in yet: a sign-in may end while the local delete runs, and it is
            // the state after the local delete that decides whether the cloud is asked.
            std::shared_ptr<TNimboController> nimbo = nimboController();
            std::vector<std::string> guids;
            bool guidsRead = true;
            if (nimbo) {
                try {
                    auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(
                        SkypeController->cacheDbController());
                    if (!cache)
                        throw std::runtime_error("No cache database controller");
                    guids =
                        ReadMessageGuids(*cache, skypeId, TimeRangeCondition(afterDate, beforeDate));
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
        response.body.clear();
        response.status = 200;
    });
}
