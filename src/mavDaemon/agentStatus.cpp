// Status, information and lifecycle endpoints.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <QTimer>

#include "agentWindow.h"
#include "mavCredentials.h"
#include "mavNimboController.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {

using ordered_json = nlohmann::ordered_json;

const char* kOkReply = "{\"result\": true, \"message\": \"OK\"}";
const char* kShutdownReply = "{\"result\": true, \"message\": \"OK SHUTTING DOWN\"}";
const char* kDeprecatedReply = "{success: false, reason: \"This function is deprecated\"}";

// After each replacement the scan resumes past the inserted text, so replacement text is never
// scanned again; for example, replacing two backslashes with "/" turns a\\b\\c into a/b/c.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// Backslashes and control characters escaped for a JSON string.
std::string jsonStringBody(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// ShutDown runs before the reply is set, so the OK text is only sent if ShutDown returns; anything
// it throws is handled by RunHandler instead.
void TAgentWindow::HandleGet_Bye(const httplib::Request& request, bool returnJsonP,
                           httplib::Response& response) {
    RunHandler("HandleGet_Bye", response, [&] {
        SetResponseHeaders(response);
        ShutDown();
        response.body = returnJsonP ? MakeJsonP(request, kShutdownReply) : kShutdownReply;
        response.status = 200;
    });
}

// Unlike most handlers, this one is not wrapped in RunHandler.
void TAgentWindow::HandleGet_Log(const httplib::Request& request, bool returnJsonP,
                           httplib::Response& response) {
    SetResponseHeaders(response);
    std::string text;
    // Each line, the last included, is followed by "<br />"; lines "a" and "b" give a<br />b<br
    // />.
    for (const std::string& line : LogViewLines())
        text += line + "<br />";
    if (!returnJsonP) {
        response.body = text;
    } else {
        // HtmlEncode takes care of quotes; backslashes and control characters must not break
        // the JSON string either.
        response.body =
            MakeJsonP(request, "{\"text\":\"" + jsonStringBody(HtmlEncode(text)) + "\"}");
    }
    response.status = 200;
}

// Always answers with the deprecated reply and status 200, whatever the request.
void TAgentWindow::HandleGet_DbCloseAll(const httplib::Request& request, bool returnJsonP,
                                  httplib::Response& response) {
    RunHandler("HandleGet_DbCloseAll", response, [&] {
        SetResponseHeaders(response);
        response.body = returnJsonP ? MakeJsonP(request, kDeprecatedReply) : kDeprecatedReply;
        response.status = 200;
    });
}

// Returns an empty string when there is no controller. If reading the status throws, the message
// is recorded as the last error and logged, and it is also returned as the status text, so callers
// always get a string.
std::string TAgentWindow::GetAttachmentStatus() {
    try {
        return SkypeController ? SkypeController->GetSkypeAttachmentStatus() : std::string();
    } catch (const std::exception& e) {
        setLastError(e.what());
        LogStr("GetAttachmentStatus(): " + std::string(e.what()));
        return e.what();
    }
}

std::string TAgentWindow::GetSkypeStatusJson() {
    ordered_json status = ordered_json::object();
    status["attachStatus"] = GetAttachmentStatus();
    status["currentHandle"] = SkypeController ? SkypeController->GetSkypeHandle() : "";
    status["currentName"] = SkypeController ? SkypeController->GetSkypeFullName() : "";
    // An indent of -1 gives compact output, and the replace handler writes invalid UTF-8 as U+FFFD
    // instead of throwing.
    return status.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ordered_json keeps keys in insertion order, so the fields come out in the order they are set
// below.
std::string TAgentWindow::GetInfoJson() {
    ordered_json info = ordered_json::object();
    info["installationFolder"] = installationFolderValue();
    info["dataFolder"] = fGetDataFolder();
    info["version"] = AGENT_VERSION;
    info["product"] = AGENT_PRODUCT;
    // The controller is fetched once, so the connection state and the fail count come from the
    // same object.
    const std::shared_ptr<TNimboController> nimbo = nimboController();
    if (nimbo) {
        const bool connected = nimbo->connected();
        info["nimboConnection"] = connected;
        // The fail count is only reported while disconnected.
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
            // loadedCredentials is shared state guarded by stateMutex_; the lock is held only for
            // this read.
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (loadedCredentials)
                text = loadedCredentials->asMaskedJson();
        }
        ordered_json credentials = nullptr;
        if (!text.empty()) {
            // Parsing without exceptions yields a discarded value on bad text, which is turned
            // into null, so "credentials" is always present as either an object or null.
            credentials = ordered_json::parse(text, nullptr, false);
            if (credentials.is_discarded())
                credentials = nullptr;
        }
        info["credentials"] = credentials;
    }
    // The status is embedded as a nested object by parsing the compact text GetSkypeStatusJson
    // produced.
    info["skypeStatus"] = ordered_json::parse(GetSkypeStatusJson());
    const std::string error = lastErrorValue();
    if (!error.empty())
        info["lastError"] = error;
    // Only the handle list, the page state and the final dump are inside this try; a throw in any
    // of them gives "{}" rather than partial info.
    try {
        ordered_json names = ordered_json::array();
        if (SkypeController && SkypeController->liveDbController())
            for (const auto& name : SkypeController->liveDbController()->availableSkypeHandles())
                names.push_back(name);
        info["availableSkypeNames"] = names;
        AddPageState(info);
        return info.dump(2, ' ', true, ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        LogStr("GetInfoJson(): " + std::string(e.what()));
        return "{}";
    }
}

void TAgentWindow::HandleGet_Info(const httplib::Request& request, bool returnJsonP,
                            httplib::Response& response) {
    RunHandler("HandleGet_Info", response, [&] {
        SetResponseHeaders(response);
        const std::string info = GetInfoJson();
        response.body = returnJsonP ? MakeJsonP(request, info) : info;
        response.status = 200;
    });
}

void TAgentWindow::HandlePost_Hello(const httplib::Request& request, bool returnJsonP,
                              httplib::Response& response) {
    RunHandler("HandlePost_Hello", response, [&] {
        // Any method other than POST is refused through RunHandler.
        if (request.method != "POST")
            throw std::runtime_error("Use POST for /hello");
        SetResponseHeaders(response);
        std::string text = replaceAll(GetRequestBody(request, returnJsonP), "\\\\", "/");
        nlohmann::json body;
        if (!JsonTryParse(text, body)) {
            response.body = "Could not parse JSON";
            response.status = 500;
            return;
        }
        std::string folder = replaceAll(JsonReadString(body, "installationFolder"), "/", "\\\\");
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            appInstallationFolder = folder;
        }
        if (folder.empty())
            throw std::runtime_error("Missing property \"installationFolder\"");
        if (folder.size() < 2 || folder.compare(folder.size() - 2, 2, "\\\\") != 0) {
            folder += "\\\\";
            std::lock_guard<std::mutex> lock(stateMutex_);
            appInstallationFolder = folder;
        }
        // The info is built after the folder is stored, so the reply already shows the new folder.
        const std::string info = GetInfoJson();
        response.body = returnJsonP ? MakeJsonP(request, info) : info;
        response.status = 200;
        // Only the folder changed: saving is enough. Loading the file again here would undo
        // what changed in memory since (a preparation that just ended) and rebuild the cache
        // controller for nothing.
        SaveConfig();
    });
}

// The timer is started through runOnMainThread because a QTimer can only be started from the
// thread it lives in, and this handler runs on a server thread.
void TAgentWindow::HandleGet_Prepare(const httplib::Request&, bool, httplib::Response& response) {
    RunHandler("HandleGet_Prepare", response, [&] {
        // The request that starts a preparation claims it: from here on every other one is
        // told to wait, and no second copy can begin while one is pending or running.
        if (Preparing.exchange(true)) {
            response.body = "Still preparing";
            response.status = 503;
            return;
        }
        // Falls back to the app data location when no folder has been set.
        if (installationFolderValue().empty())
            setInstallationFolder(getMyAppDataLocation());
        runOnMainThread([this] { PrepareTimer->start(); }, "HandleGet_Prepare");
        response.body = "OK";
        response.status = 200;
    });
}

void TAgentWindow::PrepareTimerTimer() {
    LogStr("Preparing...");
    // Stopping the timer first makes each start produce exactly one run.
    PrepareTimer->stop();
    try {
        ShowTrayMessage("Preparing for first use",
                        "Creating databases to store your chat messages. Skype may close for a "
                        "minute or two.");
        // Set again here so the flag also holds when the run was started by something other than
        // the handler.
        Preparing = true;
        // Assigning to a std::thread that is still joinable calls std::terminate, so the previous
        // worker is joined before the new one is assigned.
        if (prepareWorker_.joinable())
            prepareWorker_.join();  // the previous run, long finished
        // The copy stops the client, waits for it and copies files: off the main thread, so the
        // window, the icon and "/bye" stay responsive. Its end comes back as a posted call.
        prepareWorker_ = std::thread([this] {
            TCopyResult result;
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
            // The result is captured by value and handed to PrepareFinished on the main thread.
            runOnMainThread([this, result] { PrepareFinished(result); }, "PrepareTimerTimer");
        });
    } catch (const std::exception& e) {
        LogStr("PrepareTimerTimer(): " + std::string(e.what()));
        // If creating the worker throws, no PrepareFinished will come, so the flag is cleared
        // here; otherwise later requests would get 503 forever.
        Preparing = false;
        LogStr("Prepared");
    }
}

void TAgentWindow::PrepareFinished(const TCopyResult& result) {
    // After close this returns at once, leaving Preparing set and the config unsaved.
    if (closed_)
        return;
    try {
        std::string error = result.error;
        if (error.empty() && result.copied == 0)
            error = "No chat accounts were found to copy";
        // A failure count overrides the empty-copy message; with 2 failed and 3 copied the message
        // reads "2 of 5 chat accounts could not be copied: " followed by the worker's error.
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
    // Cleared and saved even when the block above threw, so a copy that did succeed still reaches
    // the saved config.
    Preparing = false;
    SaveConfig();
    LogStr("Prepared");
}

void TAgentWindow::HandleGet_PrepareParticipants(const httplib::Request&, bool, httplib::Response& response) {
    RunHandler("HandleGet_Prepare2", response, [&] {
        // Refused while a copy is claimed or running, since indexing reads the cached databases.
        if (Preparing) {
            response.body = "Still preparing";
            response.status = 503;
            return;
        }
        if (installationFolderValue().empty())
            setInstallationFolder(getMyAppDataLocation());
        // When the client is not running, it is asked to start and the caller gets a 500; only a
        // running, attached client gets past this point.
        if (!SkypeController || !SkypeController->IsRunning()) {
            if (SkypeController)
                SkypeController->Start();
            response.body = "Starting Skype";
            response.status = 500;
            return;
        }
        const std::string status = SkypeController->GetSkypeAttachmentStatus();
        // Only the exact text "Success" counts as attached.
        if (status != "Success") {
            response.body = "Skype attachment status is " + status;
            response.status = 500;
            return;
        }
        runOnMainThread([this] { ParticipantsTimer->start(); }, "HandleGet_Prepare2");
        response.body = "OK";
        response.status = 200;
    });
}

void TAgentWindow::ParticipantsTimerTimer() {
    ParticipantsTimer->stop();
    // Requests that come while a pass runs are served by it.
    if (indexing_)
        return;
    // The flag is set here and cleared in the call posted back to the main thread below.
    indexing_ = true;
    ShowTrayMessage("Indexing", "This may take a few minutes");
    if (participantsWorker_.joinable())
        participantsWorker_.join();  // the previous pass, long finished
    // The pass reads and rewrites every cached message: off the main thread, its end posted back.
    participantsWorker_ = std::thread([this] {
        std::string error;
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
                // Cleared before the closed_ check, so the flag never stays set after a pass.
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

void TAgentWindow::HandleGet_SkypeStatus(const httplib::Request& request, bool returnJsonP,
                                   httplib::Response& response) {
    RunHandler("HandleGet_SkypeStatus", response, [&] {
        const std::string status = GetSkypeStatusJson();
        response.body = returnJsonP ? MakeJsonP(request, status) : status;
        response.status = 200;
    });
}

// The bare status text, with no JSON or JSONP wrapping.
void TAgentWindow::HandleGet_SkypeStatusTxt(const httplib::Request&, bool, httplib::Response& response) {
    RunHandler("HandleGet_SkypeStatusTxt", response, [&] {
        response.body = GetAttachmentStatus();
        response.status = 200;
    });
}

void TAgentWindow::HandleGet_SkypeStop(const httplib::Request& request, bool returnJsonP,
                                 httplib::Response& response) {
    RunHandler("HandleGet_SkypeStop", response, [&] {
        LogStr("Stopping Skype");
        // A false result from the stop becomes an error reply; with no controller the reply is
        // still OK.
        if (SkypeController && !SkypeController->SynchronousStop(15))
            throw std::runtime_error("Skype is still running");
        response.body = returnJsonP ? MakeJsonP(request, kOkReply) : kOkReply;
        response.status = 200;
    });
}

void TAgentWindow::HandleGet_SkypeStart(const httplib::Request& request, bool returnJsonP,
                                  httplib::Response& response) {
    RunHandler("HandleGet_SkypeStart", response, [&] {
        SetResponseHeaders(response);
        // With no controller nothing is started, yet the reply is still OK.
        if (SkypeController)
            SkypeController->Start();
        response.body = returnJsonP ? MakeJsonP(request, kOkReply) : kOkReply;
        response.status = 200;
    });
}
