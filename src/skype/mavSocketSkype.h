// The chat client component as the agent uses it: talks to the client program (skype-sim)
// over its Unix socket <appdata>/Skype/api.sock, one JSON object per line each way.
//
// Thread-safe: any thread may call it; each call waits at most Timeout() ms for the client.
// Events are always raised on the Qt main thread. A background thread watches the socket:
// when the client comes up it raises OnAttachmentStatus(apiAttachAvailable) once, and when it
// goes away the status becomes apiAttachNotAvailable (raised too).
#pragma once

#include <memory>
#include <string>

#include "SkypeApi.h"
#include "mavClientProcess.h"

class TSkypeConnection;
struct TEventGate;

class TSocketSkype : public ISkype {
  public:
    // The name the agent gives itself when it asks the client for access.
    static constexpr const char* ApplicationName = "Plovik Chat Search";

    // appDataFolder is the per-user application-data folder (the parent of Skype/).
    explicit TSocketSkype(const std::string& appDataFolder);
    ~TSocketSkype() override;
    TSocketSkype(const TSocketSkype&) = delete;
    TSocketSkype& operator=(const TSocketSkype&) = delete;

    int Timeout() const override;
    void SetTimeout(int milliseconds) override;
    TAttachmentStatus AttachmentStatus() override;
    std::string AttachmentStatusToText(TAttachmentStatus status) override;
    void Attach(int protocol, bool wait) override;
    std::string CurrentUserHandle() override;
    IUserPtr CurrentUser() override;
    IClient& Client() override;
    IChatCollectionPtr Chats() override;
    IUserPtr User(const std::string& handle) override;
    IChatPtr CreateChatWith(const std::string& handle) override;
    void PlaceCall(const std::string& target, const std::string& target2,
                   const std::string& target3, const std::string& target4) override;
    void CancelWaits() override;

  private:
    std::shared_ptr<TSkypeConnection> connection_;
    std::unique_ptr<IClient> client_;
    // Posted events run through the gate; the destructor closes it, so no event reaches this
    // object once it is going away, whichever thread destroys it.
    std::shared_ptr<TEventGate> gate_;
};
