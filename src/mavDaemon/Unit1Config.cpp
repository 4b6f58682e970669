// "config.json" in the agent's data folder: load at start-up and after a hello, save at close
// and after the events that change it. Saves are atomic (temporary file + rename) and
// serialised, so a failed save never loses the previous settings.
#include <QSaveFile>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "Unit1.h"
#include "mavCredentials.h"
#include "mavSkypeController.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {
using json = nlohmann::json;
}  // namespace

// Finds each "apiSecret" or "accessToken" member whose string value is not empty and replaces the
// value with eight asterisks, keeping the key and both quotes. The (\\.) branch lets escaped
// quotes sit inside the value, so {"accessToken": "ab\"c"} becomes {"accessToken": "********"} in
// one piece. An empty value does not match and is left as it is. LoadConfig runs the file's text
// through this before logging it.
std::string MaskConfigSecrets(const std::string& text) {
    static const std::regex secret(
        R"re(("(?:apiSecret|accessToken)"\s*:\s*")((?:[^"\\]|\\.)+)")re");
    return std::regex_replace(text, secret, "$1********\"");
}

// An exception here is logged and gives "". Loading then reads nothing and uses the defaults, and
// saving fails to open the file and logs that.
std::string TForm1::GetConfigFilePath() {
    try {
        return getMyAppDataLocation() + "/config.json";  // "//": the folder ends with "/"
    } catch (const std::exception& e) {
        LogStr("getConfigFilePath(): " + std::string(e.what()));
        return "";
    }
}

// A slash is added only when the folder lacks one, so "/opt/p" and "/opt/p/" both give
// "/opt/p/cache/".
std::string TForm1::fGetDataFolder() {
    std::string folder = installationFolderValue();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + "cache/";
}

void TForm1::LoadConfig() {
    try {
        LogStr("Getting locale...");
        const std::string path = GetConfigFilePath();
        LogStr("Loading config file " + path);

        // Lines are joined with no separator after a trailing CR is dropped; JSON treats newlines
        // between tokens as plain whitespace.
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
            // A missing file, a read that stopped before end of file, or an empty file all fall
            // back to "{}". Only text that was actually read can count as invalid JSON.
            if (!in.eof() || text.empty())
                text = "{}";
        }
        LogStr(MaskConfigSecrets(text));

        // With exceptions off, bad JSON gives a discarded value instead of throwing.
        json config = json::parse(text, nullptr, false);
        if (config.is_discarded() || !config.is_object()) {
            // Keep what the user had aside, so the next save does not destroy it, and go on
            // with the defaults.
            std::error_code ec;
            // The error code is never checked: if the rename fails, the defaults are still used.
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

        {
            // The settings are parsed outside the lock and published together, so a reader holding
            // stateMutex_ never sees half of a reload.
            std::lock_guard<std::mutex> lock(stateMutex_);
            prepared = isPrepared;
            installationFolder = folder;
            appInstallationFolder = appFolder;
            importParcelSize = parcel;
            loadedCredentials = std::move(credentials);
        }
        // The cache folder is derived from the installationFolder just stored.
        if (SkypeController)
            SkypeController->SetCacheDataFolder(fGetDataFolder());
        LogStr("Configuration complete.");
    } catch (const std::exception& e) {
        LogStr("LoadConfig(): " + std::string(e.what()));
    }
}

void TForm1::SaveConfig() {
    // configMutex_ serialises whole saves; stateMutex_ is held only while the values are copied,
    // so handlers are not blocked during file I/O.
    std::lock_guard<std::mutex> saveLock(configMutex_);
    try {
        LogStr("Saving config...");
        const std::string path = GetConfigFilePath();
        // QSaveFile writes to a temporary file and replaces the target only on commit(). An
        // exception before commit leaves the old config.json in place.
        QSaveFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("Cannot create file \"" + path + "\". " +
                                     file.errorString().toStdString());

        LogStr("Preparing JSON");
        json config = json::object();
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Any non-empty "prepared" string loads as true, so the string "true" round-trips.
            if (prepared)
                config["prepared"] = "true";
            config["installationFolder"] = installationFolder;
            config["appInstallationFolder"] = appInstallationFolder;
            config["importParcelSize"] = importParcelSize;
            // Until a cloud controller holds newer credentials, keep the ones the file had.
            if (loadedCredentials) {
                // Credentials whose JSON does not parse are left out of the file.
                json c = json::parse(loadedCredentials->asJson(), nullptr, false);
                if (!c.is_discarded())
                    config["credentials"] = c;
            }
        }
        // Invalid UTF-8 in a folder path is replaced instead of making dump() throw.
        std::string text = config.dump(2, ' ', false, json::error_handler_t::replace);

        LogStr("Writing JSON");
        text += "\r\n";
        if (file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()))
            throw std::runtime_error(file.errorString().toStdString());
        LogStr("Closing file");
        if (!file.commit())
            throw std::runtime_error(file.errorString().toStdString());
        LogStr("Config saved.");
    } catch (const std::exception& e) {
        LogStr("SaveConfig(): " + std::string(e.what()));
    }
}
