// An in-process stand-in for the chat client component, for unit tests of the controller and
// the HTTP endpoints. Knobs set how the "client" behaves, raise*() fire its events, and the
// records tell what the code under test asked for. One mutex guards everything, so listener
// threads may call it while the test turns the knobs; handlers are never called under it.
//
// Events that the client raises by itself (the client came up or went away, a sent message
// going from sending to sent) are posted to the Qt main thread like the real component does;
// raise*() call the handlers at once on the calling thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SkypeApi.h"

enum class FakeAccess {
    Allowed,  // Attach succeeds
    Pending,  // Attach leaves the status pending; with wait it throws "Wait timeout" at once
    Refused,  // Attach returns with the status refused
};

struct FakeUserInfo {
    std::string handle;
    std::string fullName;
    std::string phoneHome;
    std::string phoneOffice;
    std::string phoneMobile;
};

struct FakeChatInfo {
    std::string name;
    std::string friendlyName;
    std::string topic;
    std::vector<std::string> members;  // handles, in member order
};

struct FakeMessageInfo {
    std::string guid;  // "x" + hex digits
    std::string chatName;
    std::string fromHandle;
    std::string fromDisplayName;
    std::string body;
};

class FakeSkype : public ISkype {
  public:
    FakeSkype();
    ~FakeSkype() override;

    // ---- knobs
    // Whether the client runs. Stopping it drops an attachment (status NotAvailable).
    void setRunning(bool running);
    // Start() makes the client run after that many turns of the Qt event loop (0: at once).
    void setStartAfterTurns(int turns);
    // Start() is taken but the client never comes up.
    void setStartIgnored(bool ignored);
    // Shutdown() leaves the client running.
    void setHangOnShutdown(bool hang);
    void setAccess(FakeAccess access);
    void setCurrentUser(const std::string& handle, const std::string& fullName);
    // Users known to User() (the current user is always known).
    void addUser(const FakeUserInfo& user);
    // Chats in the order Chats() lists them.
    void addChat(const FakeChatInfo& chat);
    // Every call (except Timeout, SetTimeout and AttachmentStatusToText) throws this message;
    // an empty message switches the failure off.
    void failWith(const std::string& message);
    void setAttachmentStatus(TAttachmentStatus status);
    // Called by Client().IsRunning on the calling thread before it answers, outside the fake's
    // lock, so a test can act at that point of the code under test (empty: none).
    void setIsRunningHook(std::function<void()> hook);

    // ---- events, raised at once on the calling thread
    IChatMessagePtr raiseMessageStatus(const FakeMessageInfo& message, TChatMessageStatus status);
    void raiseAttachmentStatus(TAttachmentStatus status);
    void raiseUserAuthorizationRequest(const std::string& handle);
    // A message object as the client would hand it out (sender and chat resolved from the knobs).
    IChatMessagePtr makeMessage(const FakeMessageInfo& message);

    // ---- records
    bool running() const;
    int attachCount() const;
    int startCount() const;
    int shutdownCount() const;
    // How often a call of that name was made ("Chats", "User", "IsRunning", "OpenWindow" ...).
    int callCount(const std::string& name) const;
    // What the code under test did, one line each, as skype-sim records them (without its
    // "[application] " prefix):
    // "CreateChatWith <handle> -> <chat>", "OpenWindow <chat>", "PlaceCall <targets>",
    // "SendMessage <chat>: <text>", "SetIsAuthorized <handle> true|false".
    std::vector<std::string> actions() const;
    std::vector<FakeChatInfo> chats() const;  // those added and those created

    // ---- ISkype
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

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::unique_ptr<IClient> client_;
};

// A factory for the agent's controller: a running fake client signed in as "alice" (Alice
// Liddell), remembered in fake when it is made; more adds users and chats before it is used.
inline std::function<std::unique_ptr<ISkype>()> AliceClient(
    FakeSkype*& fake, std::function<void(FakeSkype&)> more = {}, bool running = true) {
    return [&fake, more = std::move(more), running] {
        auto f = std::make_unique<FakeSkype>();
        fake = f.get();
        f->setCurrentUser("alice", "Alice Liddell");
        if (more)
            more(*f);
        f->setRunning(running);
        return f;
    };
}
