// The control commands of skype-sim ("skype-sim ctl ..."). The running client executes them
// itself when they reach it over its socket; otherwise they work on the files directly.
#pragma once

#include <string>
#include <vector>

#include "simProfile.h"
#include "simSettings.h"

namespace sim {

// What only the running client can do for a control command.
class LiveClient {
  public:
    virtual ~LiveClient() = default;
    virtual Profile& profile() = 0;
    // The allowed/denied lists changed for that application: settle its pending requests.
    virtual void accessChanged(const std::string& application) = 0;
    // A message was stored: tell the attached applications (received, or sending then sent).
    virtual void messageStored(const StoredMessage& message, bool outgoing) = 0;
    // Returns how many applications were told.
    virtual int authorizationRequest(const std::string& handle) = 0;
};

// Commands that the running client must execute itself when it runs.
bool runsInClient(const std::string& command);

// Runs one command (args[0] is its name) and returns what it prints. Throws on bad use.
std::string runControl(const Paths& paths, const std::vector<std::string>& args, LiveClient* live);

}  // namespace sim
