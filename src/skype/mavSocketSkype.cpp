/*
 * Talks to the chat client over a Unix stream socket in the app data folder, one JSON object per
 * line each way. TSkypeConnection owns the socket: request() tags each message with a fresh id,
 * writes it under w_, and waits on cv_ until the reader thread files the reply with that id in
 * replies_. Lines without an id are events, turned into calls handed to the event sink. A
 * generation counter, raised on every connect and disconnect, tells a waiting request that its
 * socket went away. TSocketSkype wraps one connection and runs events on the main post box behind
 * a gate that its destructor closes. The user, chat, message and client objects it hands out share
 * the connection and send their own commands on it.
 */
#include "mavSocketSkype.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mavPostWork.h"
#include "mavUtils.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNotRunning = "Skype client is not running";
constexpr const char* kConnectionLost = "Connection to the Skype client was lost";
// While not connected, the reader tries to connect again after this many milliseconds, or sooner
// when woken.
constexpr int kProbeIntervalMs = 200;

// Yields an empty string both when the key is missing and when its value is not a string, so every
// field read through it defaults to empty.
std::string text(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- the connection ---------------------------------------------------------------------------

// One connection to the client, shared by the component and every object it handed out.
// A reader thread owns the receiving side: it matches replies to requests, keeps the attachment
// status and hands notifications to the event sink.
class TSkypeConnection : public std::enable_shared_from_this<TSkypeConnection> {
  public:
    using EventSink = std::function<void(std::function<void(ISkype*)>)>;

    // Both ends of the wake pipe are non-blocking, so wake() never blocks on a full pipe and
    // drainWake() stops once the pipe is empty.
    explicit TSkypeConnection(std::string appDataFolder)
        : appData_(std::move(appDataFolder)), socketPath_(appData_ + "/Skype/api.sock") {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe failed");
    }

    // stop() joins the reader. The extra disconnect closes a socket opened by ensureConnected when
    // no reader was ever started, without raising a status change.
    ~TSkypeConnection() {
        stop();
        disconnect(false);  // a connection made without a reader thread
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // The sink is stored before the reader thread starts, so the first event the reader sees
    // already has somewhere to go.
    void start(EventSink sink) {
        sink_ = std::move(sink);
        reader_ = std::thread([this] { run(); });
    }

    // Does nothing when no reader runs. stopping_ is set before the wake so the reader's poll
    // returns and its loop sees the flag. After the join, the socket is closed and the sink is
    // cleared, and waiting requests are woken to find stopping_ set.
    void stop() {
        if (!reader_.joinable())
            return;
        stopping_ = true;
        wake();
        reader_.join();
        disconnect(false);
        std::lock_guard lock(m_);
        sink_ = nullptr;
        cv_.notify_all();
    }

    const std::string& appData() const { return appData_; }
    int timeout() const { return timeoutMs_; }
    // Each request reads the timeout once when it starts, so a change only affects later requests.
    void setTimeout(int ms) { timeoutMs_ = ms; }

    TAttachmentStatus status() {
        std::lock_guard lock(m_);
        return status_;
    }

    void setStatus(TAttachmentStatus s) {
        std::lock_guard lock(m_);
        setStatusLocked(s);
    }

    // Connects now when not connected; false when no client accepts.
    bool ensureConnected() {
        // Once stopping, no new connection is ever made.
        if (stopping_)
            return false;
        {
            std::lock_guard lock(m_);
            // The check releases m_ before connecting, so two threads may both connect; adopt()
            // keeps the first socket and closes the other.
            if (fd_ >= 0)
                return true;
        }
        int fd = connectSocket();
        if (fd < 0)
            return false;
        adopt(fd);
        return true;
    }

    json request(json message) {
        if (stopping_)
            throw std::runtime_error("The Skype component was released");
        if (!ensureConnected())
            throw std::runtime_error(kNotRunning);
        // The wait is the smaller of the connection timeout and a positive per-call limit. For
        // example, 6000 ms and a limit of 500 gives 500, while a limit of 0 leaves 6000.
        int waitMs = timeoutMs_.load();
        if (const int limit = TSkypeCallTimeout::Current(); limit > 0 && limit < waitMs)
            waitMs = limit;
        auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        uint64_t id, generation;
        {
            std::lock_guard lock(m_);
            // Ids start at 1 and rise with each request. The empty slot is made before sending,
            // because handleLine only files replies whose id already has a slot; a reply that
            // beats the wait is still kept.
            id = ++nextId_;
            generation = generation_;
            replies_[id];
        }
        message["id"] = id;
        // Invalid UTF-8 is replaced instead of throwing, and the trailing newline ends the
        // message, the same line framing the reader uses for replies.
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        bool sent = false;
        {
            std::lock_guard writeLock(w_);
            int fd;
            {
                std::lock_guard lock(m_);
                // If the socket changed since the generation was read, nothing is sent on the new
                // one, and the request fails as a lost connection.
                fd = generation == generation_ ? fd_ : -1;
            }
            sent = fd >= 0 && sendAll(fd, line);
        }
        std::unique_lock lock(m_);
        if (sent)
            cv_.wait_until(lock, deadline, [&] {
                return replies_[id].has_value() || generation_ != generation || stopping_ ||
                       cancelled_;
            });
        // The slot is removed on every path, so replies_ only ever holds requests that are still
        // waiting.
        std::optional<json> reply = std::move(replies_[id]);
        replies_.erase(id);
        if (!reply) {
            // Not sent, or the socket changed while waiting, means connection lost. Any other
            // missing reply (time-out, stop or cancel) is reported as no answer.
            if (!sent || generation_ != generation)
                throw std::runtime_error(kConnectionLost);
            throw std::runtime_error("Skype client did not answer");
        }
        // A reply without ok set to true is a refusal, carrying the client's error text when that
        // is a non-empty string.
        if (!reply->value("ok", false))
            throw std::runtime_error(text(*reply, "error").empty()
                                         ? "Skype client refused the request"
                                         : text(*reply, "error"));
        // A reply with no result gives a null json value to the caller.
        return reply->contains("result") ? (*reply)["result"] : json();
    }

    // Waits until the status leaves apiAttachPendingAuthorization; false on time-out.
    bool waitWhilePending(Clock::time_point deadline) {
        std::unique_lock lock(m_);
        // True when the status moved on or the connection is stopping. False on time-out or after
        // cancelWaits().
        const bool ended = cv_.wait_until(lock, deadline, [&] {
            return status_ != apiAttachPendingAuthorization || stopping_ || cancelled_;
        });
        return ended && !cancelled_;
    }

    void cancelWaits() {
        std::lock_guard lock(m_);
        // Nothing in the class clears cancelled_ again, so after this call every later request
        // wait and pending-authorization wait ends at once.
        cancelled_ = true;
        cv_.notify_all();
    }

    void post(std::function<void(ISkype*)> fn) {
        // The sink runs under m_. After stop() clears it, posted events are dropped.
        std::lock_guard lock(m_);
        if (sink_)
            sink_(std::move(fn));
    }

  private:
    int connectSocket() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit together with its terminating zero (108 bytes on Linux, so at most 107
        // characters). A longer path gives -1, the same as no client listening.
        if (socketPath_.size() >= sizeof(addr.sun_path))
            return -1;
        std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        // Non-blocking, so that a client that stopped accepting (full backlog) cannot hold up
        // the caller; a Unix socket connects at once or not at all.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{5, 0};  // a client that stops reading must not block a sender for ever
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return fd;
    }

    void adopt(int fd) {
        {
            std::lock_guard lock(m_);
            // Another thread connected first, or the component is being released (stop() has
            // closed the connection already and nothing would close this one).
            if (fd_ >= 0 || stopping_) {
                ::close(fd);
                return;
            }
            // A new socket gets a new generation, and the wake lets a reader sleeping in its probe
            // poll start reading it at once.
            fd_ = fd;
            ++generation_;
        }
        wake();
    }

    void disconnect(bool raise) {
        // w_ is taken before m_, the same order request() uses, so a socket is never closed while
        // a request is writing to it.
        std::lock_guard writeLock(w_);
        std::lock_guard lock(m_);
        if (fd_ < 0)
            return;
        ::close(fd_);
        fd_ = -1;
        // Raising the generation ends the waits of requests sent on the old socket. Clearing the
        // buffer keeps a partial line from the old socket from being joined to the new one's data.
        ++generation_;
        buffer_.clear();
        // Only the reader passes true, on end of stream or a read error, reporting the client as
        // not available.
        if (raise)
            setStatusLocked(apiAttachNotAvailable);
        cv_.notify_all();
    }

    static bool sendAll(int fd, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. EINTR is
            // retried; any other failure, the send time-out included, gives false.
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    void wake() {
        // A write that fails because the pipe is full is ignored: a full pipe already holds a
        // pending wake.
        char c = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }

    void drainWake() {
        char buffer[64];
        // Reads until the non-blocking pipe is empty, so one poll wakes for a whole burst of
        // wakes.
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {
        }
    }

    void setStatusLocked(TAttachmentStatus s) {
        // Setting the same status again does nothing: no notify and no event.
        if (status_ == s)
            return;
        status_ = s;
        cv_.notify_all();
        if (sink_)
            sink_([s](ISkype* skype) {
                if (skype->OnAttachmentStatus)
                    skype->OnAttachmentStatus(skype, s);
            });
    }

    void run() {
        // Only the very first connection attempt has everProbed false; every later one counts as
        // watching.
        bool everProbed = false;
        while (!stopping_) {
            int fd;
            {
                std::lock_guard lock(m_);
                fd = fd_;
            }
            if (fd < 0) {
                // While unconnected, the reader tries to connect every 200 ms, or as soon as it is
                // woken.
                int probe = connectSocket();
                if (probe >= 0) {
                    adopt(probe);
                    // The client came up while we watched: say so once. A client that was
                    // already up when watching began is not news.
                    if (everProbed)
                        setStatus(apiAttachAvailable);
                } else {
                    pollfd p{wake_[0], POLLIN, 0};
                    ::poll(&p, 1, kProbeIntervalMs);
                    drainWake();
                }
                everProbed = true;
                continue;
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(p, 2, 1000);
            if (p[1].revents)
                drainWake();
            if (!p[0].revents)
                continue;
            char data[65536];
            ssize_t n = ::recv(fd, data, sizeof data, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero bytes means the client closed the socket. Either that or an error disconnects
            // with a status change, and the loop goes back to probing.
            if (n <= 0) {
                disconnect(true);
                continue;
            }
            buffer_.append(data, static_cast<size_t>(n));
            // Each complete line is handled in order, and a trailing partial line waits in buffer_
            // for the next read. For example, "a\nb" handles "a" and keeps "b".
            for (size_t eol; (eol = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                handleLine(line);
            }
        }
    }

    void handleLine(const std::string& line);

    std::string appData_;
    std::string socketPath_;
    std::atomic<int> timeoutMs_{6000};
    std::atomic<bool> stopping_{false};
    bool cancelled_ = false;  // guarded by m_
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::string buffer_;  // reader thread only

    std::mutex w_;  // serialises writers, and closing against writing
    std::mutex m_;
    std::condition_variable cv_;
    int fd_ = -1;
    uint64_t generation_ = 0;
    uint64_t nextId_ = 0;
    std::map<uint64_t, std::optional<json>> replies_;
    TAttachmentStatus status_ = apiAttachUnknown;
    EventSink sink_;
};

// ---- objects handed out ---------------------------------------------------------------------

namespace {

using ConnectionPtr = std::shared_ptr<TSkypeConnection>;

class TSocketUser : public IUser {
  public:
    // Any field that is missing or not a string becomes an empty string.
    TSocketUser(const json& j, ConnectionPtr c)
        : handle_(text(j, "handle")),
          fullName_(text(j, "fullName")),
          home_(text(j, "phoneHome")),
          office_(text(j, "phoneOffice")),
          mobile_(text(j, "phoneMobile")),
          c_(std::move(c)) {}
    std::string Handle() override { return handle_; }
    std::string FullName() override { return fullName_; }
    std::string PhoneHome() override { return home_; }
    std::string PhoneOffice() override { return office_; }
    std::string PhoneMobile() override { return mobile_; }
    void SetIsAuthorized(bool authorized) override {
        // Sent as a request, so it throws like any request when the client refuses, does not
        // answer or is gone.
        c_->request({{"cmd", "setIsAuthorized"}, {"handle", handle_}, {"value", authorized}});
    }

  private:
    std::string handle_, fullName_, home_, office_, mobile_;
    ConnectionPtr c_;
};

IChatMessagePtr makeMessage(const json& j, const ConnectionPtr& c);

class TSocketChat : public IChat {
  public:
    TSocketChat(const json& j, ConnectionPtr c)
        : name_(text(j, "name")),
          friendlyName_(text(j, "friendlyName")),
          topic_(text(j, "topic")),
          c_(std::move(c)) {
        // Members are built from the JSON once, when the chat is made, so Members() never asks the
        // client. A missing or non-array field gives an empty list.
        std::vector<IUserPtr> members;
        if (j.contains("members") && j["members"].is_array())
            for (const auto& m : j["members"])
                members.push_back(std::make_shared<TSocketUser>(m, c_));
        members_ = std::make_shared<TUserList>(std::move(members));
    }
    std::string Name() override { return name_; }
    std::string FriendlyName() override { return friendlyName_; }
    std::string Topic() override { return topic_; }
    IUserCollectionPtr Members() override { return members_; }
    void OpenWindow() override { c_->request({{"cmd", "openWindow"}, {"chat", name_}}); }
    IChatMessagePtr SendMessage(const std::string& text) override {
        return makeMessage(c_->request({{"cmd", "sendMessage"}, {"chat", name_}, {"text", text}}),
                           c_);
    }

  private:
    std::string name_, friendlyName_, topic_;
    IUserCollectionPtr members_;
    ConnectionPtr c_;
};

class TSocketChatMessage : public IChatMessage {
  public:
    TSocketChatMessage(const json& j, const ConnectionPtr& c)
        : guid_(text(j, "guid")),
          fromHandle_(text(j, "fromHandle")),
          fromDisplayName_(text(j, "fromDisplayName")),
          body_(text(j, "body")),
          chatName_(text(j, "chatName")),
          status_(static_cast<TChatMessageStatus>(j.value("status", -1))),
          sender_(std::make_shared<TSocketUser>(j.value("sender", json::object()), c)),
          chat_(j.contains("chat") && j["chat"].is_object()
                    ? std::make_shared<TSocketChat>(j["chat"], c)
                    : nullptr) {}
    std::string Guid() override { return guid_; }
    IUserPtr Sender() override { return sender_; }
    std::string FromHandle() override { return fromHandle_; }
    std::string FromDisplayName() override { return fromDisplayName_; }
    std::string Body() override { return body_; }
    TChatMessageStatus Status() override { return status_; }
    std::string ChatName() override { return chatName_; }
    IChatPtr Chat() override {
        if (!chat_)
            throw std::runtime_error("The message has no chat");
        return chat_;
    }

  private:
    std::string guid_, fromHandle_, fromDisplayName_, body_, chatName_;
    TChatMessageStatus status_;
    IUserPtr sender_;
    IChatPtr chat_;
};

IChatMessagePtr makeMessage(const json& j, const ConnectionPtr& c) {
    // A result that is not an object, such as the null given when a reply has no result, is
    // rejected here.
    if (!j.is_object())
        throw std::runtime_error("Skype client sent no message");
    return std::make_shared<TSocketChatMessage>(j, c);
}

class TSocketClient : public IClient {
  public:
    explicit TSocketClient(ConnectionPtr c) : c_(std::move(c)) {}

    // Asks whether the client process runs for this data folder, not whether the socket is
    // connected.
    bool IsRunning() override { return SkypeClientRunsFor(c_->appData()); }

    // Both flags are ignored. The program is started detached with --data and the app data folder,
    // stdin empty, and stdout and stderr appended to one log in the Skype folder, which is created
    // first. The call does not wait for the client to come up.
    void Start(bool, bool) override {
        std::string program = SkypeClientProgram();
        if (program.empty())
            throw std::runtime_error("Skype client program not found");
        QString skypeFolder = QString::fromStdString(c_->appData() + "/Skype");
        QDir().mkpath(skypeFolder);
        QProcess process;
        process.setProgram(QString::fromStdString(program));
        process.setArguments({"--data", QString::fromStdString(c_->appData())});
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(skypeFolder + "/skype-sim.log", QIODevice::Append);
        process.setStandardErrorFile(skypeFolder + "/skype-sim.log", QIODevice::Append);
        if (!process.startDetached())
            throw std::runtime_error("Cannot start " + program);
    }

    // Waits for the client's reply like any request, so a caller's per-call limit can shorten the
    // wait.
    void Shutdown() override { c_->request({{"cmd", "shutdown"}}); }

  private:
    ConnectionPtr c_;
};

}  // namespace

void TSkypeConnection::handleLine(const std::string& line) {
    // Parsing does not throw: a malformed line gives a non-object value and is skipped.
    json j = json::parse(line, nullptr, false);
    if (!j.is_object())
        return;
    // A reply whose id has no slot, because its request already gave up, is dropped.
    if (j.contains("id") && j["id"].is_number_unsigned()) {
        std::lock_guard lock(m_);
        auto it = replies_.find(j["id"].get<uint64_t>());
        if (it != replies_.end()) {
            it->second = std::move(j);
            cv_.notify_all();
        }
        return;
    }
    const std::string event = text(j, "event");
    // shared_from_this needs the connection to be owned by a shared pointer, as TSocketSkype makes
    // it. Objects built from events hold that pointer.
    auto self = shared_from_this();
    if (event == "attachmentStatus") {
        // Any other event name, or a known event without its payload, is ignored.
        setStatus(static_cast<TAttachmentStatus>(j.value("status", -1)));
    } else if (event == "messageStatus" && j.contains("message")) {
        auto message = makeMessage(j["message"], self);
        auto status = static_cast<TChatMessageStatus>(j.value("status", -1));
        post([message, status](ISkype* skype) {
            if (skype->OnMessageStatus)
                skype->OnMessageStatus(skype, message, status);
        });
    } else if (event == "userAuthorizationRequestReceived" && j.contains("user")) {
        IUserPtr user = std::make_shared<TSocketUser>(j["user"], self);
        post([user](ISkype* skype) {
            if (skype->OnUserAuthorizationRequestReceived)
                skype->OnUserAuthorizationRequestReceived(skype, user);
        });
    }
}

// ---- the component ----------------------------------------------------------------------------

// An event runs with the mutex held and only while the gate is open. Closing takes the mutex,
// so a destructor on another thread waits for the event that runs to end. The mutex is
// recursive: a handler may let further events run (processEvents) or release the component.
struct TEventGate {
    std::recursive_mutex mutex;
    bool open = true;
};

TSocketSkype::TSocketSkype(const std::string& appDataFolder)
    : connection_(std::make_shared<TSkypeConnection>(appDataFolder)),
      client_(std::make_unique<TSocketClient>(connection_)),
      gate_(std::make_shared<TEventGate>()) {
    // The sink runs on the reader thread under the connection's mutex and only posts work. The
    // gate is captured by shared pointer so the posted work can still check it after the component
    // is gone.
    connection_->start([this, gate = gate_](std::function<void(ISkype*)> fn) {
        // With no Qt application instance, events are dropped rather than posted.
        if (!QCoreApplication::instance())
            return;
        // The handlers report their own errors; nothing they throw reaches the event loop.
        mav::PostWork(mav::TPostBox::Main(), [this, gate, fn = std::move(fn)] {
            // Runs on the main thread. It takes the gate's recursive mutex and skips the handler
            // once the gate is closed.
            std::lock_guard lock(gate->mutex);
            if (gate->open)
                fn(this);
        });
    });
}

TSocketSkype::~TSocketSkype() {
    {
        // Closing the gate under its mutex waits for a handler that is running on another thread.
        // Events still queued find the gate closed.
        std::lock_guard lock(gate_->mutex);
        gate_->open = false;
    }
    // Stopped after the gate is closed, so the reader, joined here, cannot deliver anything more
    // to this component.
    connection_->stop();
}

void TSocketSkype::CancelWaits() {
    connection_->cancelWaits();
}

int TSocketSkype::Timeout() const {
    return connection_->timeout();
}
void TSocketSkype::SetTimeout(int milliseconds) {
    connection_->setTimeout(milliseconds);
}
TAttachmentStatus TSocketSkype::AttachmentStatus() {
    return connection_->status();
}

std::string TSocketSkype::AttachmentStatusToText(TAttachmentStatus status) {
    return AttachmentStatusText(status);
}

void TSocketSkype::Attach(int protocol, bool wait) {
    // Already attached: no connection attempt and no request.
    if (connection_->status() == apiAttachSuccess)
        return;
    // The deadline is fixed before connecting and sending attach, so it bounds the whole call, the
    // wait for authorization included.
    auto deadline = Clock::now() + std::chrono::milliseconds(Timeout());
    // The status is set to not available before the throw, so status listeners learn of it too.
    if (!connection_->ensureConnected()) {
        connection_->setStatus(apiAttachNotAvailable);
        throw std::runtime_error(kNotRunning);
    }
    connection_->request({{"cmd", "attach"}, {"name", ApplicationName}, {"protocol", protocol}});
    if (!wait)
        return;
    // Fails on time-out and after cancelWaits().
    if (!connection_->waitWhilePending(deadline))
        throw std::runtime_error("Wait timeout");
    // The status becomes not available when the reader lost the socket during the wait.
    if (connection_->status() == apiAttachNotAvailable)
        throw std::runtime_error(kConnectionLost);
}

std::string TSocketSkype::CurrentUserHandle() {
    return CurrentUser()->Handle();
}

IUserPtr TSocketSkype::CurrentUser() {
    // Each call asks the client again. A result that is not an object gives a user whose fields
    // are all empty.
    return std::make_shared<TSocketUser>(connection_->request({{"cmd", "currentUser"}}),
                                         connection_);
}

IClient& TSocketSkype::Client() {
    return *client_;
}

IChatCollectionPtr TSocketSkype::Chats() {
    json list = connection_->request({{"cmd", "chats"}});
    std::vector<IChatPtr> chats;
    // A result that is not an array gives an empty collection.
    if (list.is_array())
        for (const auto& c : list)
            chats.push_back(std::make_shared<TSocketChat>(c, connection_));
    return std::make_shared<TChatList>(std::move(chats));
}

IUserPtr TSocketSkype::User(const std::string& handle) {
    json u = connection_->request({{"cmd", "user"}, {"handle", handle}});
    // A result that is not an object gives null rather than an empty user.
    return u.is_object() ? std::make_shared<TSocketUser>(u, connection_) : nullptr;
}

IChatPtr TSocketSkype::CreateChatWith(const std::string& handle) {
    // The reply is used as the chat as it is, so a result that is not an object gives a chat with
    // empty fields and no members.
    return std::make_shared<TSocketChat>(
        connection_->request({{"cmd", "createChatWith"}, {"handle", handle}}), connection_);
}

void TSocketSkype::PlaceCall(const std::string& target, const std::string& target2,
                             const std::string& target3, const std::string& target4) {
    // All four targets are always sent in order, empty strings included.
    connection_->request(
        {{"cmd", "placeCall"}, {"targets", json::array({target, target2, target3, target4})}});
}
