// Information on the agent and the client, the preparation of the cache, the client's start
// and stop.
#include <nlohmann/json.hpp>

#include <QTimer>

#include "agentCore.h"
#include "mavCredentials.h"
#include "mavNimboController.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {
using ordered_json = nlohmann::ordered_json;
}  // namespace

// With no controller the status is an empty string. A failure is recorded as the last error and
// logged, and its message is returned in place of the status, so "/info" and the status JSON show
// it as attachStatus.
std::string TAgentCore::GetAttachmentStatus() {
    try {
        return SkypeController ? SkypeController->GetSkypeAttachmentStatus() : std::string();
    } catch (const std::exception& e) {
        setLastError(e.what());
        LogStr("GetAttachmentStatus(): " + std::string(e.what()));
        return e.what();
    }
}

// One line, with no indentation and non-ASCII left as is. Invalid UTF-8 is replaced rather than
// making dump throw.
std::string TAgentCore::GetSkypeStatusJson() {
    ordered_json status = ordered_json::object();
    status["attachStatus"] = GetAttachmentStatus();
    status["currentHandle"] = SkypeController ? SkypeController->GetSkypeHandle() : "";
    status["currentName"] = SkypeController ? SkypeController->GetSkypeFullName() : "";
    return status.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ordered_json keeps the keys in the order they are set here. nimboConnectFailCount appears only
// while the cloud controller is not connected.
std::string TAgentCore::GetInfoJson() {
    ordered_json info = ordered_json::object();
    info["installationFolder"] = installationFolderValue();
    info["dataFolder"] = fGetDataFolder();
    info["version"] = AGENT_VERSION;
    info["product"] = AGENT_PRODUCT;
    const std::shared_ptr<TNimboController> nimbo = nimboController();
    if (nimbo) {
        const bool connected = nimbo->connected();
        info["nimboConnection"] = connected;
        if (!connected)
            info["nimboConnectFailCount"] = nimbo->connectFailCount();
    }
    info["syncing"] = IMPORT_TO_NIMBO.load();
    info["preparing"] = Preparing.load();
    info["deleting"] = Deleting.load();
    {
        // The controller's credentials once it exists, else those loaded; secrets masked.
        std::string text;
        if (nimbo) {
            text = nimbo->credentialsValue().asMaskedJson();
        } else {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (loadedCredentials)
                text = loadedCredentials->asMaskedJson();
        }
        // credentials stays null when there is no text, or when the text does not parse: with
        // exceptions off, parse returns a discarded value in place of throwing.
        ordered_json credentials = nullptr;
        if (!text.empty()) {
            credentials = ordered_json::parse(text, nullptr, false);
            if (credentials.is_discarded())
                credentials = nullptr;
        }
        info["credentials"] = credentials;
    }
    info["skypeStatus"] = ordered_json::parse(GetSkypeStatusJson());
    const std::string error = lastErrorValue();
    if (!error.empty())
        info["lastError"] = error;
    // An exception from the handle list, AddPageState or dump replaces the whole document with
    // "{}", not just the failing part.
    try {
        ordered_json names = ordered_json::array();
        if (SkypeController && SkypeController->liveDbController())
            for (const auto& name : SkypeController->liveDbController()->availableSkypeHandles())
                names.push_back(name);
        info["availableSkypeNames"] = names;
        AddPageState(info);
        // Indented by two spaces and escaped to ASCII, unlike the status JSON.
        return info.dump(2, ' ', true, ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        LogStr("GetInfoJson(): " + std::string(e.what()));
        return "{}";
    }
}

void TAgentCore::SetAppInstallationFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    appInstallationFolder = folder;
}

bool TAgentCore::RequestPrepare() {
    // exchange both reads and sets the flag, so of two concurrent callers only the first goes on.
    // The flag stays set until PrepareFinished, or the catch in PrepareTimerTimer, clears it.
    if (Preparing.exchange(true))
        return false;
    if (installationFolderValue().empty())
        setInstallationFolder(getMyAppDataLocation());
    // The timer is started on the main thread. Its tick, PrepareTimerTimer, does the work.
    runOnMainThread([this] { PrepareTimer->start(); }, "HandleGet_Prepare");
    return true;
}

void TAgentCore::PrepareTimerTimer() {
    LogStr("Preparing...");
    // Stopping the timer makes each start produce one run.
    PrepareTimer->stop();
    try {
        ShowTrayMessage("Preparing for first use",
                        "Creating databases to store your chat messages. Skype may close for a "
                        "minute or two.");
        Preparing = true;
        // Assigning to a std::thread that is still joinable calls std::terminate, so the earlier
        // worker is joined first.
        if (prepareWorker_.joinable())
            prepareWorker_.join();  // the previous run, long finished
        // The copy stops the client, waits for it and copies files: off the main thread, so the
        // window, the icon and "/bye" stay responsive. Its end comes back as a posted call.
        prepareWorker_ = std::thread([this] {
            TCopyResult result;
            // Every exception is caught and counted as one failed account, so PrepareFinished is
            // always posted and the flag is always cleared.
            try {
                if (SkypeController)
                    result = SkypeController->copyAllLiveDatabasesToCache();
            } catch (const std::exception& e) {
                result.error = e.what();
                ++result.failed;
            } catch (...) {
                result.error = "unknown error";
                ++result.failed;
            }
            runOnMainThread([this, result] { PrepareFinished(result); }, "PrepareTimerTimer");
        });
    } catch (const std::exception& e) {
        LogStr("PrepareTimerTimer(): " + std::string(e.what()));
        Preparing = false;
        LogStr("Prepared");
    }
}

void TAgentCore::PrepareFinished(const TCopyResult& result) {
    // Once the core has closed, nothing is touched, not even the flag or the config.
    if (closed_)
        return;
    try {
        std::string error = result.error;
        if (error.empty() && result.copied == 0)
            error = "No chat accounts were found to copy";
        // The failure message overrides the empty-copy one. For example, failed 2 and copied 3
        // give "2 of 5 chat accounts could not be copied: " followed by the worker's error text.
        if (result.failed > 0)
            error = std::to_string(result.failed) + " of " +
                    std::to_string(result.failed + result.copied) +
                    " chat accounts could not be copied: " + result.error;
        if (error.empty()) {
            ShowTrayMessage("Done", "Ready to search");
        } else {
            setLastError(error);
            LogStr("PrepareTimerTimer(): " + error);
            ShowTrayMessage("Preparing failed", error);
        }
        // The flag says the cache holds copies: nothing copied leaves it as it was.
        if (result.copied > 0) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            prepared = true;
        }
    } catch (const std::exception& e) {
        LogStr("PrepareTimerTimer(): " + std::string(e.what()));
    }
    // The flag is cleared and the config saved after the try, so both happen even when the tray
    // message throws.
    Preparing = false;
    SaveConfig();
    LogStr("Prepared");
}

IStatusService::TPassRequest TAgentCore::RequestParticipantsPass() {
    // The checks run in this order: preparing, then client running, then attachment. Only the last
    // one starts the pass.
    if (Preparing)
        return {TPassStart::StillPreparing, ""};
    if (installationFolderValue().empty())
        setInstallationFolder(getMyAppDataLocation());
    // With no controller this still answers StartingClient, though nothing is started.
    if (!SkypeController || !SkypeController->IsRunning()) {
        if (SkypeController)
            SkypeController->Start();
        return {TPassStart::StartingClient, ""};
    }
    const std::string status = SkypeController->GetSkypeAttachmentStatus();
    if (status != "Success")
        return {TPassStart::NotAttached, status};
    runOnMainThread([this] { ParticipantsTimer->start(); }, "HandleGet_Prepare2");
    return {TPassStart::Started, ""};
}

void TAgentCore::ParticipantsTimerTimer() {
    // Like PrepareTimerTimer, it stops the timer so each start gives one tick.
    ParticipantsTimer->stop();
    // Requests that come while a pass runs are served by it.
    if (indexing_)
        return;
    indexing_ = true;
    ShowTrayMessage("Indexing", "This may take a few minutes");
    // Joined for the same reason as prepareWorker_: assigning over a joinable thread terminates
    // the program.
    if (participantsWorker_.joinable())
        participantsWorker_.join();  // the previous pass, long finished
    // The pass reads and rewrites every cached message: off the main thread, its end posted back.
    participantsWorker_ = std::thread([this] {
        std::string error;
        // All exceptions are caught, so the posted call always runs and clears indexing_.
        try {
            if (SkypeController)
                SkypeController->prepareAllCachedDatabases();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        runOnMainThread(
            [this, error] {
                // indexing_ is cleared before the closed_ check, so a pass that ends after the
                // close still releases it.
                indexing_ = false;
                if (closed_)
                    return;
                if (error.empty()) {
                    ShowTrayMessage("Done", "Ready to search");
                } else {
                    LogStr("Prepare2TimerTimer(): " + error);
                    ShowTrayMessage("Indexing failed", error);
                }
                LogStr("Ready");
            },
            "Prepare2TimerTimer");
    });
}

bool TAgentCore::StopClient(int seconds) {
    // No controller counts as stopped.
    return !SkypeController || SkypeController->SynchronousStop(seconds);
}

void TAgentCore::StartClient() {
    if (SkypeController)
        SkypeController->Start();
}
