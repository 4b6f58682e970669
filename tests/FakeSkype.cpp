/*
 * Stands in for the chat client in tests by implementing the same interface in memory. Users,
 * chats, messages and the client object handed out all share one State through a shared pointer,
 * guarded by a single mutex. Each interface call counts itself under its own name and throws
 * whatever failure the test has set. Events are posted to the Qt main thread and dropped if the
 * fake is destroyed before they run. Tests configure the State through the setters, drive events
 * with the raise methods, and read back call counts and recorded actions.
 */
#include "FakeSkype.h"

#include "mavPostWork.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>

// The one State shared by the fake and every object it hands out; every field is read or written
// only with m held.
struct FakeSkype::State {
    mutable std::mutex m;
    // Queued events look this up when they run, so clearing it in the destructor silences anything
    // still queued.
    FakeSkype* owner = nullptr;  // cleared when the fake goes away
    bool running = false;
    // Zero or less makes Start bring the client up at once; a positive value delays it by that
    // many event-loop turns.
    int startAfterTurns = 0;
    // When set, Shutdown still counts the call but leaves the client running.
    bool hangOnShutdown = false;
    bool startIgnored = false;
    // Set between a delayed Start and the last countdown step, so a second Start meanwhile does
    // nothing.
    bool starting = false;
    FakeAccess access = FakeAccess::Allowed;
    TAttachmentStatus status = apiAttachUnknown;
    int timeout = 6000;
    std::string handle = "fake.user";
    std::string fullName = "Fake User";
    std::vector<FakeUserInfo> users;
    std::vector<FakeChatInfo> chats;
    // An empty string means calls succeed; any other text is thrown from every counted call.
    std::string failure;
    std::function<void()> isRunningHook;
    // Keyed by the name passed to enter; the setters and test getters never add entries here.
    std::map<std::string, int> calls;
    // A readable log of side-effecting calls, kept in call order, such as sends, window opens and
    // created chats.
    std::vector<std::string> actions;
    int messageCounter = 0;
    int chatCounter = 0;

    // Counts the call and throws the failure when set. Call with m held.
    void enter(const std::string& name) {
        // Counting happens before the throw, so a call that fails is still included in callCount.
        ++calls[name];
        if (!failure.empty())
            throw std::runtime_error(failure);
    }

    // Lookup order is the current user first, then added users, then a stranger. For a stranger,
    // the full name equals the handle and the phones are empty.
    FakeUserInfo userInfo(const std::string& h) const {
        if (h == handle)
            return {handle, fullName, "", "", ""};
        for (const auto& u : users)
            if (u.handle == h)
                return u;
        // makeFakeMessage detects a stranger by fullName being equal to handle.
        return {h, h, "", "", ""};
    }

    FakeChatInfo chatInfo(const std::string& name) const {
        for (const auto& c : chats)
            if (c.name == name)
                return c;
        // An unknown chat gets its name as its friendly name, an empty topic and no members.
        return {name, name, "", {}};
    }

    std::string newGuid() {
        char digits[65];
        // The counter is zero-padded to 64 hex digits, so the first message gets "x" followed by
        // 63 zeros and a 1. Each guid is unique for the life of this State.
        std::snprintf(digits, sizeof digits, "%064x", ++messageCounter);
        return std::string("x") + digits;
    }
};

namespace {

using StatePtr = std::shared_ptr<FakeSkype::State>;

// Runs fn on the main thread later, unless the fake is gone by then.
void postToMain(const StatePtr& state, std::function<void(FakeSkype*)> fn) {
    // Without an application object, the event is silently dropped rather than queued.
    if (!QCoreApplication::instance())
        return;
    // The queued work holds only a weak reference, so it does not itself keep the fake's State
    // alive.
    std::weak_ptr<FakeSkype::State> weak = state;
    mav::PostWork(
        mav::TPostBox::Main(),
        [weak, fn = std::move(fn)] {
            auto s = weak.lock();
            if (!s)
                return;
            FakeSkype* owner;
            {
                std::lock_guard lock(s->m);
                // The owner is copied under the lock, but fn runs after the lock is released. This
                // lets handlers call back into the fake, whose std::mutex is not recursive.
                owner = s->owner;
            }
            if (owner)
                fn(owner);
        });
}

void postAttachmentStatus(const StatePtr& state, TAttachmentStatus status) {
    postToMain(state, [status](FakeSkype* skype) {
        if (skype->OnAttachmentStatus)
            skype->OnAttachmentStatus(skype, status);
    });
}

// Holds a snapshot of the user's details taken at creation, so later setters do not change an
// existing FakeUser. Only the counting goes through the shared State.
class FakeUser : public IUser {
  public:
    FakeUser(FakeUserInfo info, StatePtr state)
        : info_(std::move(info)), state_(std::move(state)) {}
    std::string Handle() override { return get("Handle", info_.handle); }
    std::string FullName() override { return get("FullName", info_.fullName); }
    std::string PhoneHome() override { return get("PhoneHome", info_.phoneHome); }
    std::string PhoneOffice() override { return get("PhoneOffice", info_.phoneOffice); }
    std::string PhoneMobile() override { return get("PhoneMobile", info_.phoneMobile); }
    void SetIsAuthorized(bool authorized) override {
        std::lock_guard lock(state_->m);
        state_->enter("SetIsAuthorized");
        state_->actions.push_back("SetIsAuthorized " + info_.handle +
                                  (authorized ? " true" : " false"));
    }

  private:
    std::string get(const char* call, const std::string& value) {
        std::lock_guard lock(state_->m);
        state_->enter(call);
        return value;
    }
    FakeUserInfo info_;
    StatePtr state_;
};

IChatMessagePtr makeFakeMessage(const StatePtr& state, const FakeMessageInfo& info,
                                TChatMessageStatus status);

class FakeChat : public IChat {
  public:
    FakeChat(FakeChatInfo info, StatePtr state)
        : info_(std::move(info)), state_(std::move(state)) {}
    std::string Name() override { return get("Name", info_.name); }
    std::string FriendlyName() override { return get("FriendlyName", info_.friendlyName); }
    std::string Topic() override { return get("Topic", info_.topic); }
    // Builds fresh user objects on every call, each from the State's current user list.
    IUserCollectionPtr Members() override {
        std::vector<IUserPtr> users;
        std::lock_guard lock(state_->m);
        state_->enter("Members");
        for (const auto& h : info_.members)
            users.push_back(std::make_shared<FakeUser>(state_->userInfo(h), state_));
        return std::make_shared<TUserList>(std::move(users));
    }
    void OpenWindow() override {
        std::lock_guard lock(state_->m);
        state_->enter("OpenWindow");
        state_->actions.push_back("OpenWindow " + info_.name);
    }
    // Because enter runs first, a set failure throws before any action is recorded.
    IChatMessagePtr SendMessage(const std::string& text) override {
        FakeMessageInfo m;
        {
            std::lock_guard lock(state_->m);
            state_->enter("SendMessage");
            state_->actions.push_back("SendMessage " + info_.name + ": " + text);
            m = {state_->newGuid(), info_.name, state_->handle, state_->fullName, text};
        }
        // The two messages are built after the lock is released, because makeFakeMessage takes the
        // same non-recursive mutex.
        auto sending = makeFakeMessage(state_, m, cmsSending);
        auto sent = makeFakeMessage(state_, m, cmsSent);
        // Two events are queued, sending and then sent, so handlers see them in that order on
        // later turns. The caller gets the object whose status is sending.
        postToMain(state_, [sending](FakeSkype* skype) {
            if (skype->OnMessageStatus)
                skype->OnMessageStatus(skype, sending, cmsSending);
        });
        postToMain(state_, [sent](FakeSkype* skype) {
            if (skype->OnMessageStatus)
                skype->OnMessageStatus(skype, sent, cmsSent);
        });
        return sending;
    }

  private:
    std::string get(const char* call, const std::string& value) {
        std::lock_guard lock(state_->m);
        state_->enter(call);
        return value;
    }
    FakeChatInfo info_;
    StatePtr state_;
};

// The sender and chat are fixed when the message is made, so Sender and Chat return the same
// objects on every call.
class FakeChatMessage : public IChatMessage {
  public:
    FakeChatMessage(FakeMessageInfo info, TChatMessageStatus status, IUserPtr sender, IChatPtr chat,
                    StatePtr state)
        : info_(std::move(info)),
          status_(status),
          sender_(std::move(sender)),
          chat_(std::move(chat)),
          state_(std::move(state)) {}
    std::string Guid() override { return get("Guid", info_.guid); }
    IUserPtr Sender() override {
        enter("Sender");
        return sender_;
    }
    std::string FromHandle() override { return get("FromHandle", info_.fromHandle); }
    std::string FromDisplayName() override { return get("FromDisplayName", info_.fromDisplayName); }
    std::string Body() override { return get("Body", info_.body); }
    TChatMessageStatus Status() override {
        enter("Status");
        return status_;
    }
    std::string ChatName() override { return get("ChatName", info_.chatName); }
    IChatPtr Chat() override {
        enter("Chat");
        return chat_;
    }

  private:
    void enter(const char* call) {
        std::lock_guard lock(state_->m);
        state_->enter(call);
    }
    std::string get(const char* call, const std::string& value) {
        enter(call);
        return value;
    }
    FakeMessageInfo info_;
    TChatMessageStatus status_;
    IUserPtr sender_;
    IChatPtr chat_;
    StatePtr state_;
};

IChatMessagePtr makeFakeMessage(const StatePtr& state, const FakeMessageInfo& info,
                                TChatMessageStatus status) {
    // The details are copied under the lock and the objects are built after it is released. For
    // example, an unknown handle "bob" with display name "Bob B" yields a sender whose full name
    // is "Bob B".
    FakeUserInfo sender;
    FakeChatInfo chat;
    {
        std::lock_guard lock(state->m);
        sender = state->userInfo(info.fromHandle);
        chat = state->chatInfo(info.chatName);
    }
    if (sender.fullName == sender.handle && !info.fromDisplayName.empty())
        sender.fullName =
            info.fromDisplayName;  // a stranger is known by the name the message shows
    return std::make_shared<FakeChatMessage>(info, status,
                                             std::make_shared<FakeUser>(sender, state),
                                             std::make_shared<FakeChat>(chat, state), state);
}

class FakeClient : public IClient {
  public:
    explicit FakeClient(StatePtr state) : state_(std::move(state)) {}

    // The hook runs outside the lock, so it may call setters such as setRunning; the running flag
    // is read only after the hook returns.
    bool IsRunning() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->m);
            hook = state_->isRunningHook;
        }
        if (hook)
            hook();
        std::lock_guard lock(state_->m);
        state_->enter("IsRunning");
        return state_->running;
    }

    // A Start while the client is running, already starting or set to be ignored is still counted
    // but changes nothing.
    void Start(bool, bool) override {
        int turns;
        {
            std::lock_guard lock(state_->m);
            state_->enter("Start");
            if (state_->running || state_->starting || state_->startIgnored)
                return;
            turns = state_->startAfterTurns;
            if (turns <= 0) {
                state_->running = true;
            } else {
                state_->starting = true;
            }
        }
        // comeUp and countDown are called after the lock is released, because both take it again.
        if (turns <= 0)
            comeUp(state_);
        else
            countDown(state_, turns);
    }

    void Shutdown() override {
        std::lock_guard lock(state_->m);
        state_->enter("Shutdown");
        // Not running throws, and a hang returns, before any state changes.
        if (!state_->running)
            throw std::runtime_error("Skype client is not running");
        if (state_->hangOnShutdown)
            return;
        state_->running = false;
        // The not-available event is posted only when the status actually changes. Posting with
        // the lock held works because postToMain takes the lock only when the queued work runs.
        if (state_->status != apiAttachNotAvailable) {
            state_->status = apiAttachNotAvailable;
            postAttachmentStatus(state_, apiAttachNotAvailable);
        }
    }

  private:
    // Sets the status to available and posts the matching event; it does not itself set running.
    static void comeUp(const StatePtr& state) {
        {
            std::lock_guard lock(state->m);
            state->status = apiAttachAvailable;
        }
        postAttachmentStatus(state, apiAttachAvailable);
    }

    // One posted step per event-loop turn; the client runs after the last one.
    static void countDown(const StatePtr& state, int turns) {
        postToMain(state, [state, turns](FakeSkype*) {
            if (turns > 1) {
                countDown(state, turns - 1);
                return;
            }
            {
                std::lock_guard lock(state->m);
                state->starting = false;
                state->running = true;
            }
            comeUp(state);
        });
    }

    StatePtr state_;
};

}  // namespace

// client_ is built from state_, so state_ must already be initialised when client_ is constructed.
FakeSkype::FakeSkype()
    : state_(std::make_shared<State>()), client_(std::make_unique<FakeClient>(state_)) {
    state_->owner = this;
}

// Objects handed out may keep the State alive after this. Clearing owner makes any still-queued
// event a no-op.
FakeSkype::~FakeSkype() {
    std::lock_guard lock(state_->m);
    state_->owner = nullptr;
}

void FakeSkype::setRunning(bool running) {
    std::lock_guard lock(state_->m);
    state_->running = running;
    // Stopping marks the client not available without raising an event. Starting leaves the status
    // as it was.
    if (!running)
        state_->status = apiAttachNotAvailable;
}

void FakeSkype::setStartAfterTurns(int turns) {
    std::lock_guard lock(state_->m);
    state_->startAfterTurns = turns;
}

void FakeSkype::setStartIgnored(bool ignored) {
    std::lock_guard lock(state_->m);
    state_->startIgnored = ignored;
}

void FakeSkype::setIsRunningHook(std::function<void()> hook) {
    std::lock_guard lock(state_->m);
    state_->isRunningHook = std::move(hook);
}

void FakeSkype::setHangOnShutdown(bool hang) {
    std::lock_guard lock(state_->m);
    state_->hangOnShutdown = hang;
}

void FakeSkype::setAccess(FakeAccess access) {
    std::lock_guard lock(state_->m);
    state_->access = access;
}

void FakeSkype::setCurrentUser(const std::string& handle, const std::string& fullName) {
    std::lock_guard lock(state_->m);
    state_->handle = handle;
    state_->fullName = fullName;
}

void FakeSkype::addUser(const FakeUserInfo& user) {
    std::lock_guard lock(state_->m);
    state_->users.push_back(user);
}

void FakeSkype::addChat(const FakeChatInfo& chat) {
    std::lock_guard lock(state_->m);
    state_->chats.push_back(chat);
}

void FakeSkype::failWith(const std::string& message) {
    std::lock_guard lock(state_->m);
    state_->failure = message;
}

// Changes the status silently; raiseAttachmentStatus also calls the handler.
void FakeSkype::setAttachmentStatus(TAttachmentStatus status) {
    std::lock_guard lock(state_->m);
    state_->status = status;
}

// The message gets an unknown status and raises no event.
IChatMessagePtr FakeSkype::makeMessage(const FakeMessageInfo& message) {
    return makeFakeMessage(state_, message, cmsUnknown);
}

IChatMessagePtr FakeSkype::raiseMessageStatus(const FakeMessageInfo& message,
                                              TChatMessageStatus status) {
    auto m = makeFakeMessage(state_, message, status);
    // Unlike the events SendMessage queues, this handler runs at once on the calling thread.
    if (OnMessageStatus)
        OnMessageStatus(this, m, status);
    return m;
}

void FakeSkype::raiseAttachmentStatus(TAttachmentStatus status) {
    {
        std::lock_guard lock(state_->m);
        state_->status = status;
    }
    if (OnAttachmentStatus)
        OnAttachmentStatus(this, status);
}

void FakeSkype::raiseUserAuthorizationRequest(const std::string& handle) {
    FakeUserInfo info;
    {
        std::lock_guard lock(state_->m);
        info = state_->userInfo(handle);
    }
    if (OnUserAuthorizationRequestReceived)
        OnUserAuthorizationRequestReceived(this, std::make_shared<FakeUser>(info, state_));
}

bool FakeSkype::running() const {
    std::lock_guard lock(state_->m);
    return state_->running;
}

int FakeSkype::callCount(const std::string& name) const {
    std::lock_guard lock(state_->m);
    auto it = state_->calls.find(name);
    // A name that was never counted gives 0.
    return it == state_->calls.end() ? 0 : it->second;
}

int FakeSkype::attachCount() const {
    return callCount("Attach");
}
int FakeSkype::startCount() const {
    return callCount("Start");
}
int FakeSkype::shutdownCount() const {
    return callCount("Shutdown");
}

std::vector<std::string> FakeSkype::actions() const {
    std::lock_guard lock(state_->m);
    return state_->actions;
}

std::vector<FakeChatInfo> FakeSkype::chats() const {
    std::lock_guard lock(state_->m);
    return state_->chats;
}

// The timeout is only stored; it is not counted and never delays or fails a call.
int FakeSkype::Timeout() const {
    std::lock_guard lock(state_->m);
    return state_->timeout;
}

void FakeSkype::SetTimeout(int milliseconds) {
    std::lock_guard lock(state_->m);
    state_->timeout = milliseconds;
}

TAttachmentStatus FakeSkype::AttachmentStatus() {
    std::lock_guard lock(state_->m);
    state_->enter("AttachmentStatus");
    return state_->status;
}

std::string FakeSkype::AttachmentStatusToText(TAttachmentStatus status) {
    return AttachmentStatusText(status);
}

void FakeSkype::Attach(int, bool wait) {
    std::lock_guard lock(state_->m);
    state_->enter("Attach");
    // With the client not running, the status is set to not available before throwing, so
    // AttachmentStatus reflects the failure.
    if (!state_->running) {
        state_->status = apiAttachNotAvailable;
        throw std::runtime_error("Skype client is not running");
    }
    // Once attached, later changes to access have no effect until the status changes again.
    if (state_->status == apiAttachSuccess)
        return;
    switch (state_->access) {
        case FakeAccess::Allowed:
            state_->status = apiAttachSuccess;
            return;
        case FakeAccess::Refused:
            state_->status = apiAttachRefused;
            return;
        case FakeAccess::Pending:
            state_->status = apiAttachPendingAuthorization;
            // Even with wait, the status is first set to pending authorization, then the call
            // throws.
            if (wait)
                throw std::runtime_error("Wait timeout");
            return;
    }
}

std::string FakeSkype::CurrentUserHandle() {
    std::lock_guard lock(state_->m);
    state_->enter("CurrentUserHandle");
    return state_->handle;
}

IUserPtr FakeSkype::CurrentUser() {
    std::lock_guard lock(state_->m);
    state_->enter("CurrentUser");
    return std::make_shared<FakeUser>(state_->userInfo(state_->handle), state_);
}

IClient& FakeSkype::Client() {
    return *client_;
}

IChatCollectionPtr FakeSkype::Chats() {
    std::vector<IChatPtr> chats;
    std::lock_guard lock(state_->m);
    state_->enter("Chats");
    for (const auto& c : state_->chats)
        chats.push_back(std::make_shared<FakeChat>(c, state_));
    return std::make_shared<TChatList>(std::move(chats));
}

IUserPtr FakeSkype::User(const std::string& handle) {
    std::lock_guard lock(state_->m);
    state_->enter("User");
    // Unlike userInfo, an unknown handle gives null here instead of a stranger.
    if (handle == state_->handle)
        return std::make_shared<FakeUser>(state_->userInfo(handle), state_);
    for (const auto& u : state_->users)
        if (u.handle == handle)
            return std::make_shared<FakeUser>(u, state_);
    return nullptr;
}

IChatPtr FakeSkype::CreateChatWith(const std::string& handle) {
    std::lock_guard lock(state_->m);
    state_->enter("CreateChatWith");
    const std::string me = state_->handle;
    auto found =
        std::find_if(state_->chats.begin(), state_->chats.end(), [&](const FakeChatInfo& c) {
            // Only a chat whose name contains ';' and whose two members are the current user and
            // handle, once each, is reused.
            return c.name.find(';') != std::string::npos && c.members.size() == 2 &&
                   std::count(c.members.begin(), c.members.end(), me) == 1 &&
                   std::count(c.members.begin(), c.members.end(), handle) == 1;
        });
    FakeChatInfo chat;
    if (found != state_->chats.end()) {
        chat = *found;
    } else {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016x", ++state_->chatCounter);
        // With the current user "fake.user" and handle "bob", the first new chat is named
        // "#fake.user/$bob;0000000000000001". It is stored, so the next call finds and reuses it.
        chat = {"#" + me + "/$" + handle + ";" + suffix,
                state_->userInfo(handle).fullName,
                "",
                {me, handle}};
        state_->chats.push_back(chat);
    }
    state_->actions.push_back("CreateChatWith " + handle + " -> " + chat.name);
    return std::make_shared<FakeChat>(chat, state_);
}

void FakeSkype::PlaceCall(const std::string& target, const std::string& target2,
                          const std::string& target3, const std::string& target4) {
    std::lock_guard lock(state_->m);
    state_->enter("PlaceCall");
    std::string targets;
    // Empty targets are skipped and the rest are joined by single spaces, so ("a", "", "b", "")
    // records "PlaceCall a b".
    for (const auto* t : {&target, &target2, &target3, &target4})
        if (!t->empty())
            targets += (targets.empty() ? "" : " ") + *t;
    state_->actions.push_back("PlaceCall " + targets);
}
