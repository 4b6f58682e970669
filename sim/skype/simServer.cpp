#include "simServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

// A connection whose unread bytes pass 64 MiB is aborted, so a peer that never sends a newline
// cannot grow its buffer without bound.
constexpr qsizetype kMaxLine = 64 * 1024 * 1024;
// Indexed by the status numbers sent in messageStatus events, 0 to 3.
constexpr const char* kStatusNames[] = {"sending", "sent", "received", "read"};

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Wraps the text in single quotes and turns each ' into '\'' so it pastes into a POSIX shell as
// one word: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void say(const std::string& line) {
    // Flushing after each line makes the log appear at once even when stdout is a pipe.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

Server::Server(Paths paths) : paths_(std::move(paths)) {}

Server::~Server() {
    // The sockets die with the server object; their handlers must not run on a half-destroyed
    // Server (connections_ goes before server_).
    for (auto& entry : connections_)
        QObject::disconnect(entry.first, nullptr, nullptr, nullptr);
    connections_.clear();
    if (server_) {
        server_->close();  // removes api.sock
        // The pid file is removed only while it still holds this process's pid.
        std::ifstream in(paths_.pidFile());
        long pid = 0;
        if (in >> pid && pid == static_cast<long>(::getpid()))
            std::remove(paths_.pidFile().c_str());
        server_.reset();
    }
    // Closing the descriptor releases the flock taken in start.
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

void Server::start() {
    if (!QDir().mkpath(QString::fromStdString(paths_.skype)))
        throw std::runtime_error("Cannot create " + paths_.skype);
    // The lock is taken before anything else; LOCK_NB makes a second instance fail at once instead
    // of waiting, and O_CLOEXEC keeps the descriptor out of child processes.
    lockFd_ = ::open(paths_.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0)
        throw std::runtime_error("Cannot open " + paths_.lockFile());
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error("skype-sim is already running for " + paths_.skype);

    Settings s = loadSettings(paths_);
    account_ = s.account;
    fullName_ = s.fullName.empty() ? s.account : s.fullName;
    // With no account signed in there is no Profile, and profile() throws for every command that
    // needs one.
    if (!account_.empty())
        profile_ = std::make_unique<Profile>(paths_, account_, fullName_);

    server_ = std::make_unique<QLocalServer>();
    // UserAccessOption restricts the socket to the current user.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(QString::fromStdString(paths_.socket()));  // left by a killed client
    if (!server_->listen(QString::fromStdString(paths_.socket())))
        throw std::runtime_error("Cannot listen on " + paths_.socket() + ": " +
                                 server_->errorString().toStdString());
    QObject::connect(server_.get(), &QLocalServer::newConnection, [this] { onNewConnection(); });

    // The pid goes into a temporary file that is then renamed over the pid file, so a reader sees
    // the old content or the complete new one.
    std::string temp = paths_.pidFile() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << ::getpid() << "\n";
    }
    std::rename(temp.c_str(), paths_.pidFile().c_str());

    say("skype-sim " + std::to_string(::getpid()) + " serving " + paths_.socket());
    say(account_.empty() ? "No account is signed in (skype-sim ctl signin HANDLE)"
                         : "Signed in as " + account_ + " (" + fullName_ + ")");
}

Profile& Server::profile() {
    if (!profile_)
        throw std::runtime_error("No account is signed in");
    return *profile_;
}

void Server::onNewConnection() {
    // Loops because one newConnection signal can stand for several pending sockets; operator[]
    // creates a default Connection for each.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connections_[socket];
        QObject::connect(socket, &QLocalSocket::readyRead, [this, socket] { onReadyRead(socket); });
        QObject::connect(socket, &QLocalSocket::disconnected, [this, socket] {
            // deleteLater defers deletion to the event loop, since the socket is still emitting
            // this signal.
            connections_.erase(socket);
            socket->deleteLater();
        });
    }
}

void Server::onReadyRead(QLocalSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    it->second.buffer += socket->readAll();
    // The check runs before any line is handled, so a large read that already holds complete
    // requests is also dropped.
    if (it->second.buffer.size() > kMaxLine) {  // no request is that large: drop the connection
        socket->abort();
        return;
    }
    for (;;) {
        it = connections_.find(socket);  // a handler may have dropped the connection
        if (it == connections_.end())
            return;
        Connection& c = it->second;
        int eol = c.buffer.indexOf('\n');
        if (eol < 0)
            return;
        QByteArray line = c.buffer.left(eol);
        c.buffer.remove(0, eol + 1);
        // Blank lines get no reply.
        if (line.trimmed().isEmpty())
            continue;
        // Parsing with exceptions off turns bad JSON into a discarded value, which fails the
        // object check below and gets an error reply.
        auto request =
            nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
        // The id is echoed so a client can match replies to requests; a request without one gets a
        // null id.
        nlohmann::json reply = {{"id", nullptr}};
        if (request.is_object() && request.contains("id"))
            reply["id"] = request["id"];
        try {
            if (!request.is_object() || !request.value("cmd", nlohmann::json()).is_string())
                throw std::runtime_error("Malformed request");
            // Any std::exception from a command becomes ok false with its message, and the loop
            // goes on with the next line.
            reply["result"] = handle(socket, c, request);
            reply["ok"] = true;
        } catch (const std::exception& e) {
            reply["ok"] = false;
            reply["error"] = e.what();
        }
        send(socket, reply);
    }
}

void Server::send(QLocalSocket* socket, const nlohmann::json& message) {
    // One line (indent -1) with invalid UTF-8 replaced rather than thrown on, so each message goes
    // out as a single newline-terminated line.
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    socket->write(line.data(), static_cast<qint64>(line.size()));
}

std::vector<QLocalSocket*> Server::attachedSockets() const {
    // A snapshot: a write to a connection whose application went away may end it, and its
    // handler then removes it from connections_ while the caller still walks the list.
    std::vector<QLocalSocket*> attached;
    for (const auto& [socket, c] : connections_)
        if (c.access == Access::Attached && socket->state() == QLocalSocket::ConnectedState)
            attached.push_back(socket);
    return attached;
}

void Server::notifyAttached(const nlohmann::json& event) {
    // Membership is checked again because an earlier send in this loop may have ended a later
    // socket and removed it.
    for (QLocalSocket* socket : attachedSockets())
        if (connections_.count(socket))
            send(socket, event);
}

void Server::requireAttached(const Connection& c) {
    if (c.access != Access::Attached)
        throw std::runtime_error("Application is not attached to Skype");
}

nlohmann::json Server::attach(QLocalSocket* socket, Connection& c, const nlohmann::json& request) {
    std::string name = request.value("name", "");
    if (name.empty())
        throw std::runtime_error("An application must name itself to attach");
    // A repeated attach under the name already attached skips the settings. Any other attach
    // re-reads them, and a denied name is refused even when it is also allowed.
    if (!(c.access == Access::Attached && c.application == name)) {
        c.application = name;
        Settings s = loadSettings(paths_);
        if (contains(s.denied, name)) {
            c.access = Access::Refused;
        } else if (contains(s.allowed, name)) {
            c.access = Access::Attached;
            say("Application \"" + name + "\" attached");
        } else {
            // The hint is printed only on the first move into Pending, not on each repeated
            // attach.
            if (c.access != Access::Pending)
                say("Application \"" + name +
                    "\" asks to use Skype. Allow it with: skype-sim ctl --data " +
                    shellQuote(paths_.appData) + " allow " + shellQuote(name));
            c.access = Access::Pending;
        }
    }
    // 0 for attached, 1 for pending, 2 for refused.
    int status = c.access == Access::Attached ? 0 : c.access == Access::Pending ? 1 : 2;
    // The status goes out as a notification first, so that a client reading the stream in order
    // never sees it change behind the reply.
    send(socket, {{"event", "attachmentStatus"}, {"status", status}});
    return {{"status", status}};
}

void Server::accessChanged(const std::string& application) {
    Settings s = loadSettings(paths_);
    bool allowed = contains(s.allowed, application), denied = contains(s.denied, application);
    // Only Pending moves to Attached when allowed, and only Pending or Attached moves to Refused
    // when denied; a refused connection stays refused until it attaches again.
    for (auto& [socket, c] : connections_) {
        if (c.application != application)
            continue;
        if (allowed && c.access == Access::Pending) {
            c.access = Access::Attached;
            say("Application \"" + application + "\" attached");
            send(socket, {{"event", "attachmentStatus"}, {"status", 0}});
        } else if (denied && (c.access == Access::Pending || c.access == Access::Attached)) {
            c.access = Access::Refused;
            send(socket, {{"event", "attachmentStatus"}, {"status", 2}});
        }
    }
}

nlohmann::json Server::userJson(const User& u) {
    return {{"handle", u.handle},
            {"fullName", u.fullName},
            {"phoneHome", u.phoneHome},
            {"phoneOffice", u.phoneOffice},
            {"phoneMobile", u.phoneMobile}};
}

nlohmann::json Server::chatJson(const Chat& c) {
    auto members = nlohmann::json::array();
    // Goes through profile(), so it throws when no account is signed in.
    for (const auto& u : profile().members(c))
        members.push_back(userJson(u));
    return {{"name", c.name},
            {"friendlyName", c.friendlyName},
            {"topic", c.topic},
            {"members", members}};
}

nlohmann::json Server::messageJson(const StoredMessage& m, int status) {
    // The chat is read again so the event carries its current members; a message whose chat cannot
    // be found gets a null chat.
    auto chat = profile().chat(m.chatName);
    return {{"guid", m.guid},
            {"chatName", m.chatName},
            {"fromHandle", m.author},
            {"fromDisplayName", m.fromDisplayName},
            {"body", m.body},
            {"status", status},
            {"sender", userJson(profile().userOrStranger(m.author))},
            {"chat", chat ? chatJson(*chat) : nlohmann::json()}};
}

void Server::messageStored(const StoredMessage& m, bool outgoing) {
    // Outgoing messages go out first with status 0 and, 100 ms later, with status 1; incoming ones
    // get status 2 only.
    int first = outgoing ? 0 : 2;
    notifyAttached(
        {{"event", "messageStatus"}, {"status", first}, {"message", messageJson(m, first)}});
    say(std::string("Message ") + m.guid + " " + kStatusNames[first] + " in " + m.chatName);
    if (!outgoing)
        return;
    // The timer captures the message by value, since the caller's copy is gone when it fires.
    QTimer::singleShot(100, [this, m] {
        notifyAttached({{"event", "messageStatus"}, {"status", 1}, {"message", messageJson(m, 1)}});
        say("Message " + m.guid + " sent");
    });
}

int Server::authorizationRequest(const std::string& handle) {
    int told = 0;
    nlohmann::json event = {
        {"event", "userAuthorizationRequestReceived"},
        {"user", userJson(profile_ ? profile_->userOrStranger(handle) : User{handle, handle})}};
    for (QLocalSocket* socket : attachedSockets())
        if (connections_.count(socket)) {
            send(socket, event);
            ++told;
        }
    return told;
}

void Server::shutdownRequested() {
    // hangOnShutdown is read afresh on each request and keeps the server up even when a shutdown
    // is already scheduled.
    if (loadSettings(paths_).hangOnShutdown) {
        say("Shutdown requested, but hang-on-shutdown is on: staying up");
        return;
    }
    if (shuttingDown_)
        return;
    shuttingDown_ = true;
    say("Shutdown requested");
    // Quitting 500 ms later leaves the event loop running long enough for the reply to this
    // request to be written; later requests are ignored.
    QTimer::singleShot(500, [] { QCoreApplication::quit(); });
}

nlohmann::json Server::handle(QLocalSocket* socket, Connection& c, const nlohmann::json& request) {
    const std::string cmd = request["cmd"];
    // A missing or non-string field throws, and onReadyRead turns that into an error reply naming
    // the key.
    auto arg = [&](const char* key) {
        if (!request.contains(key) || !request[key].is_string())
            throw std::runtime_error(std::string("Missing \"") + key + "\"");
        return request[key].get<std::string>();
    };

    // ping, attach, shutdown and ctl work before attaching; every command after requireAttached
    // needs an attached application.
    if (cmd == "ping")
        return nlohmann::json::object();
    if (cmd == "attach")
        return attach(socket, c, request);
    if (cmd == "shutdown") {
        shutdownRequested();
        return nlohmann::json::object();
    }
    // Only string arguments are passed on, and only subcommands that runsInClient accepts run
    // inside the server.
    if (cmd == "ctl") {
        std::vector<std::string> args;
        for (const auto& a : request.value("args", nlohmann::json::array()))
            if (a.is_string())
                args.push_back(a.get<std::string>());
        if (args.empty() || !runsInClient(args[0]))
            throw std::runtime_error("Not a command for the running client");
        return {{"output", runControl(paths_, args, this)}};
    }

    requireAttached(c);
    // Each recorded action starts with the application's name in brackets.
    const std::string who = "[" + c.application + "] ";
    if (cmd == "currentUser")
        return userJson(profile().self());
    if (cmd == "user") {
        auto u = profile().user(arg("handle"));
        return u ? userJson(*u) : nlohmann::json();
    }
    if (cmd == "chats") {
        auto out = nlohmann::json::array();
        for (const auto& chat : profile().chats())
            out.push_back(chatJson(chat));
        return out;
    }
    if (cmd == "createChatWith") {
        Chat chat = profile().createChatWith(arg("handle"));
        recordAction(paths_, who + "CreateChatWith " + arg("handle") + " -> " + chat.name);
        return chatJson(chat);
    }
    if (cmd == "placeCall") {
        // Non-string and empty targets are skipped and the rest joined with blanks; the call is
        // only recorded and logged.
        std::string targets;
        for (const auto& t : request.value("targets", nlohmann::json::array()))
            if (t.is_string() && !t.get<std::string>().empty())
                targets += (targets.empty() ? "" : " ") + t.get<std::string>();
        if (targets.empty())
            throw std::runtime_error("No call target given");
        recordAction(paths_, who + "PlaceCall " + targets);
        say("Calling " + targets);
        return nlohmann::json::object();
    }
    if (cmd == "openWindow") {
        std::string name = arg("chat");
        if (!profile().chat(name))
            throw std::runtime_error("No such chat: " + name);
        recordAction(paths_, who + "OpenWindow " + name);
        say("Chat window opened: " + name);
        return nlohmann::json::object();
    }
    if (cmd == "sendMessage") {
        std::string name = arg("chat"), text = arg("text");
        if (!profile().chat(name))
            throw std::runtime_error("No such chat: " + name);
        StoredMessage m = profile().addMessage(name, account_, text);
        recordAction(paths_, who + "SendMessage " + name + ": " + text);
        // The reply carries status 0 and is built before messageStored schedules the later status
        // event.
        nlohmann::json result = messageJson(m, 0);
        messageStored(m, true);
        return result;
    }
    if (cmd == "setIsAuthorized") {
        std::string handle = arg("handle");
        // A missing value counts as false.
        bool value = request.value("value", false);
        profile().setAuthorized(handle, value);
        recordAction(paths_, who + "SetIsAuthorized " + handle + " " + (value ? "true" : "false"));
        return nlohmann::json::object();
    }
    throw std::runtime_error("Unknown command " + cmd);
}

}  // namespace sim
