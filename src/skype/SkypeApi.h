// The chat client's automation interface as the agent sees it. Two implementations exist:
// TSocketSkype (talks to the client over its Unix socket) and, for unit tests, FakeSkype.
//
// Objects handed out (users, chats, messages) are reference counted like the automation
// objects they stand for. Every call may throw std::runtime_error carrying the message text.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

enum TAttachmentStatus {
    apiAttachUnknown = -1,
    apiAttachSuccess = 0,
    apiAttachPendingAuthorization = 1,
    apiAttachRefused = 2,
    apiAttachNotAvailable = 3,
    apiAttachAvailable = 4,
};

enum TChatMessageStatus {
    cmsUnknown = -1,
    cmsSending = 0,
    cmsSent = 1,
    cmsReceived = 2,
    cmsRead = 3,
};

class IUser {
  public:
    virtual ~IUser() = default;
    virtual std::string Handle() = 0;
    virtual std::string FullName() = 0;
    virtual std::string PhoneHome() = 0;
    virtual std::string PhoneOffice() = 0;
    virtual std::string PhoneMobile() = 0;
    // Setting true grants the contact's authorisation request.
    virtual void SetIsAuthorized(bool authorized) = 0;
};
using IUserPtr = std::shared_ptr<IUser>;

// Items are numbered from 1 to Count().
class IUserCollection {
  public:
    virtual ~IUserCollection() = default;
    virtual int Count() = 0;
    virtual IUserPtr Item(int index) = 0;
};
using IUserCollectionPtr = std::shared_ptr<IUserCollection>;

class IChatMessage;
using IChatMessagePtr = std::shared_ptr<IChatMessage>;

class IChat {
  public:
    virtual ~IChat() = default;
    virtual std::string Name() = 0;
    virtual std::string FriendlyName() = 0;
    virtual std::string Topic() = 0;
    virtual IUserCollectionPtr Members() = 0;
    virtual void OpenWindow() = 0;
    virtual IChatMessagePtr SendMessage(const std::string& text) = 0;
};
using IChatPtr = std::shared_ptr<IChat>;

class IChatMessage {
  public:
    virtual ~IChatMessage() = default;
    // "x" followed by lower-case hexadecimal digits; unique per message.
    virtual std::string Guid() = 0;
    virtual IUserPtr Sender() = 0;
    virtual std::string FromHandle() = 0;
    virtual std::string FromDisplayName() = 0;
    virtual std::string Body() = 0;
    virtual TChatMessageStatus Status() = 0;
    virtual std::string ChatName() = 0;
    virtual IChatPtr Chat() = 0;
};

class IChatCollection {
  public:
    virtual ~IChatCollection() = default;
    virtual int Count() = 0;
    virtual IChatPtr Item(int index) = 0;  // 1 .. Count()
};
using IChatCollectionPtr = std::shared_ptr<IChatCollection>;

// A collection over a list made in advance; Base is IUserCollection or IChatCollection.
template <class Base, class ItemPtr>
class TListCollection : public Base {
  public:
    explicit TListCollection(std::vector<ItemPtr> items) : items_(std::move(items)) {}
    int Count() override { return static_cast<int>(items_.size()); }
    ItemPtr Item(int index) override {
        if (index < 1 || index > Count())
            throw std::runtime_error("Index out of bounds");
        return items_[static_cast<size_t>(index - 1)];
    }

  private:
    std::vector<ItemPtr> items_;
};
using TUserList = TListCollection<IUserCollection, IUserPtr>;
using TChatList = TListCollection<IChatCollection, IChatPtr>;

// The client program itself. Start and Shutdown only ask: the client comes up or goes
// down later.
class IClient {
  public:
    virtual ~IClient() = default;
    virtual bool IsRunning() = 0;
    virtual void Start(bool minimized, bool nosplash) = 0;
    virtual void Shutdown() = 0;
};

using TMessageStatusEvent =
    std::function<void(class ISkype* sender, IChatMessagePtr message, TChatMessageStatus status)>;
using TAttachmentStatusEvent = std::function<void(class ISkype* sender, TAttachmentStatus status)>;
using TUserAuthRequestEvent = std::function<void(class ISkype* sender, IUserPtr user)>;

class ISkype {
  public:
    virtual ~ISkype() = default;

    // Milliseconds that Attach(protocol, true) waits before failing with "Wait timeout".
    virtual int Timeout() const = 0;
    virtual void SetTimeout(int milliseconds) = 0;

    virtual TAttachmentStatus AttachmentStatus() = 0;
    // Convert.AttachmentStatusToText: "Success" means attached.
    virtual std::string AttachmentStatusToText(TAttachmentStatus status) = 0;
    virtual void Attach(int protocol, bool wait) = 0;

    virtual std::string CurrentUserHandle() = 0;
    virtual IUserPtr CurrentUser() = 0;
    virtual IClient& Client() = 0;

    virtual IChatCollectionPtr Chats() = 0;
    // The user with that handle, or nullptr.
    virtual IUserPtr User(const std::string& handle) = 0;
    virtual IChatPtr CreateChatWith(const std::string& handle) = 0;
    virtual void PlaceCall(const std::string& target, const std::string& target2,
                           const std::string& target3, const std::string& target4) = 0;
    // Ends at once every wait for the client that runs or starts later (the agent is closing):
    // they fail as if the client had not answered.
    virtual void CancelWaits() {}

    // Events, always raised on the main (Qt) thread.
    TMessageStatusEvent OnMessageStatus;
    TAttachmentStatusEvent OnAttachmentStatus;
    TUserAuthRequestEvent OnUserAuthorizationRequestReceived;
};

// While one exists, calls of the component made on the creating thread wait at most ms for
// the client (less than the component's Timeout() only), then fail like a client that does not
// answer. Queries about the client's state use it so that a hung client cannot hold them up.
class TSkypeCallTimeout {
  public:
    explicit TSkypeCallTimeout(int ms);
    ~TSkypeCallTimeout();
    TSkypeCallTimeout(const TSkypeCallTimeout&) = delete;
    TSkypeCallTimeout& operator=(const TSkypeCallTimeout&) = delete;
    // The longest wait allowed on this thread; 0 when no limit is set.
    static int Current();

  private:
    int previous_;
};

// Status texts as Convert.AttachmentStatusToText gives them.
std::string AttachmentStatusText(TAttachmentStatus status);
