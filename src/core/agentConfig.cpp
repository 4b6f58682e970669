// "config.json" in the agent's data folder: load at start-up and after a hello, save at close
// and after the events that change it. Saves are atomic (temporary file + rename) and
// serialised, so a failed save never loses the previous settings.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "agentCore.h"
#include "mavCredentials.h"
#include "mavNimboController.h"
#include "mavRequestChecks.h"
#include "mavSkypeController.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {
using json = nlohmann::json;
}  // namespace

std::string MaskConfigSecrets(const std::string& text) {
    static const std::regex secret(
        R"re(("(?:apiSecret|accessToken)"\s*:\s*")((?:[^"\\]|\\.)+)")re");
    return std::regex_replace(text, secret, "$1********\"");
}

std::string TAgentCore::GetConfigFilePath() {
    try {
        return getMyAppDataLocation() + "/config.json";  // "//": the folder ends with "/"
    } catch (const std::exception& e) {
        LogStr("getConfigFilePath(): " + std::string(e.what()));
        return "";
    }
}

std::string TAgentCore::fGetDataFolder() {
    std::string folder = installationFolderValue();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + "cache/";
}

void TAgentCore::LoadConfig() {
    try {
        LogStr("Getting locale...");
        const std::string path = GetConfigFilePath();
        LogStr("Loading config file " + path);

        std::string text;
        {
            std::ifstream in(path, std::ios::binary);
            std::string line;
            if (in) {
                while (std::getline(in, line)) {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    text += line;
                }
            }
            if (!in.eof() || text.empty())
                text = "{}";
        }
        LogStr(MaskConfigSecrets(text));

        json config;
        if (!JsonTryParse(text, config) || !config.is_object()) {
            // Keep what the user had aside, so the next save does not destroy it, and go on
            // with the defaults.
            std::error_code ec;
            std::filesystem::rename(path, path + ".bad", ec);
            LogStr("Configuration file is not valid JSON; kept as " + path + ".bad");
            config = json::object();
        }

        // Each key on its own: a missing or unreadable one takes its default.
        const bool isPrepared = !JsonReadString(config, "prepared").empty();
        std::string folder = JsonReadString(config, "installationFolder");
        if (folder.empty())
            folder = getMyAppDataLocation();
        const std::string appFolder = JsonReadString(config, "appInstallationFolder");
        const int32_t parcel =
            JsonTryInt32(config, "importParcelSize").value_or(DEFAULT_IMPORT_PARCEL_SIZE);
        std::unique_ptr<TMavCredentials> credentials;
        if (const auto* c = JsonMember(config, "credentials"))
            credentials = std::make_unique<TMavCredentials>(JsonAsString(*c).value_or(""));
        std::vector<std::string> origins;
        if (const auto* list = JsonMember(config, "allowedOrigins"); list && list->is_array())
            for (const auto& item : *list)
                if (item.is_string())
                    origins.push_back(item.get<std::string>());
        auto policy = std::make_shared<const TOriginPolicy>(HttpPort(), VendorUrl(), origins);

        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            prepared = isPrepared;
            installationFolder = folder;
            appInstallationFolder = appFolder;
            importParcelSize = parcel;
            loadedCredentials = std::move(credentials);
            loadedCredentialsAreControllers_ = false;
            allowedOrigins = std::move(origins);
            originPolicy_ = std::move(policy);
        }
        if (SkypeController)
            SkypeController->SetCacheDataFolder(fGetDataFolder());
        LogStr("Configuration complete.");
    } catch (const std::exception& e) {
        LogStr("LoadConfig(): " + std::string(e.what()));
    }
}

void TAgentCore::SaveConfig() {
    std::lock_guard<std::mutex> saveLock(configMutex_);
    try {
        LogStr("Saving config...");
        const std::string path = GetConfigFilePath();

        LogStr("Preparing JSON");
        json config = json::object();
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (prepared)
                config["prepared"] = "true";
            config["installationFolder"] = installationFolder;
            config["appInstallationFolder"] = appInstallationFolder;
            config["importParcelSize"] = importParcelSize;
            // The cloud controller's credentials (a sign-in changes them); before there is one,
            // the ones the file had or the page posted.
            std::string credentials;
            if (NimboController)
                credentials = NimboController->credentialsValue().asJson();
            else if (loadedCredentials)
                credentials = loadedCredentials->asJson();
            json c;
            if (!credentials.empty() && JsonTryParse(credentials, c))
                config["credentials"] = c;
            if (!allowedOrigins.empty())
                config["allowedOrigins"] = allowedOrigins;
        }
        std::string text = config.dump(2, ' ', false, json::error_handler_t::replace);

        LogStr("Writing JSON");
        WriteFileWhole(path, text + "\r\n");
        LogStr("Closing file");
        LogStr("Config saved.");
    } catch (const std::exception& e) {
        LogStr("SaveConfig(): " + std::string(e.what()));
    }
}
