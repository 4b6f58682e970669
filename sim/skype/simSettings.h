// Where the client stand-in keeps its files, its settings (simulator.json) and the record of
// what applications did through its API (actions.log).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct Paths {
    // appData is the per-user application-data folder; the client works in appData/Skype.
    explicit Paths(const std::string& appData);

    std::string appData;
    std::string skype;
    std::string pidFile() const { return skype + "/skype-sim.pid"; }
    std::string lockFile() const { return skype + "/skype-sim.lock"; }
    std::string socket() const { return skype + "/api.sock"; }
    std::string settings() const { return skype + "/simulator.json"; }
    std::string actions() const { return skype + "/actions.log"; }
    std::string log() const { return skype + "/skype-sim.log"; }
    std::string accountFolder(const std::string& account) const { return skype + "/" + account; }
    std::string accountDb(const std::string& account) const {
        return accountFolder(account) + "/main.db";
    }
};

// The application-data folder: the given one, else $APPDATA, else the per-user data folder.
// Always absolute.
std::string resolveAppData(const std::string& given);

struct Settings {
    std::string account;
    std::string fullName;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
    bool hangOnShutdown = false;
};

Settings loadSettings(const Paths& paths);
// Reads, changes and writes the settings under an exclusive file lock, so the running client
// and a control command never lose each other's change. Returns the settings as written.
Settings updateSettings(const Paths& paths, const std::function<void(Settings&)>& change);

// Account handles become folder names: refuse anything that is not a plain name.
void checkAccountName(const std::string& handle);

// Appends one line to actions.log; line breaks inside are written as \n.
void recordAction(const Paths& paths, const std::string& action);
std::vector<std::string> readActions(const Paths& paths);

}  // namespace sim
