// The running client: owns <appdata>/Skype (single instance, pid file), serves the API on the
// Unix socket api.sock, asks the user before an application may attach, and tells attached
// applications about messages and contact requests.
//
// Protocol: one JSON object per line in each direction. A request {"id":N,"cmd":"...",...} gets
// {"id":N,"ok":true,"result":...} or {"id":N,"ok":false,"error":"..."}; notifications carry
// "event" instead of "id" (attachmentStatus, messageStatus, userAuthorizationRequestReceived).
#pragma once

#include <QByteArray>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simCtl.h"
#include "simProfile.h"
#include "simSettings.h"

class QLocalServer;
class QLocalSocket;

namespace sim {

class Server : public LiveClient {
  public:
    explicit Server(Paths paths);
    ~Server() override;

    // Takes the folder (fails when another client runs for it), listens, writes the pid file.
    void start();

    Profile& profile() override;
    void accessChanged(const std::string& application) override;
    void messageStored(const StoredMessage& message, bool outgoing) override;
    int authorizationRequest(const std::string& handle) override;

  private:
    enum class Access { None, Pending, Attached, Refused };
    struct Connection {
        QByteArray buffer;
        std::string application;
        Access access = Access::None;
    };

    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);
    nlohmann::json handle(QLocalSocket* socket, Connection& c, const nlohmann::json& request);
    nlohmann::json attach(QLocalSocket* socket, Connection& c, const nlohmann::json& request);
    void requireAttached(const Connection& c);
    void send(QLocalSocket* socket, const nlohmann::json& message);
    void notifyAttached(const nlohmann::json& event);
    // The connections of attached applications that are still connected.
    std::vector<QLocalSocket*> attachedSockets() const;
    void shutdownRequested();
    nlohmann::json userJson(const User& u);
    nlohmann::json chatJson(const Chat& c);
    nlohmann::json messageJson(const StoredMessage& m, int status);

    Paths paths_;
    std::string account_;
    std::string fullName_;
    std::unique_ptr<Profile> profile_;
    std::unique_ptr<QLocalServer> server_;
    std::map<QLocalSocket*, Connection> connections_;
    int lockFd_ = -1;
    bool shuttingDown_ = false;
};

}  // namespace sim
