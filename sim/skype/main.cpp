// skype-sim: a stand-in for the desktop chat client, and its control commands.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "simCtl.h"
#include "simServer.h"
#include "simSettings.h"

namespace {

// Printed only for --help or -h given before "ctl" and before any command word; "skype-sim ctl
// --help" instead passes "--help" on as a command.
constexpr const char* kHelp = R"(skype-sim: a stand-in for the desktop chat client.

Usage:
  skype-sim [--data DIR]
      Run the client in the foreground. DIR is the application-data folder (default: $APPDATA,
      else the per-user data folder); the client works in DIR/Skype/: it signs in the account
      named in DIR/Skype/simulator.json, keeps its messages in DIR/Skype/<account>/main.db, writes
      its pid to DIR/Skype/skype-sim.pid and serves applications on the socket DIR/Skype/api.sock.
      It exits about 0.5 s after a shutdown request, unless hang-on-shutdown is on.

  skype-sim ctl [--data DIR] COMMAND ...
      Control commands; they go to the running client when there is one, else to the files.
    signin HANDLE [FULL NAME]     sign in that account at the next start (creates its database)
    allow NAME                    let the application NAME attach (grants a pending request)
    deny NAME                     refuse the application NAME (refuses a pending request)
    contact HANDLE FULL_NAME [--home P] [--office P] [--mobile P]
                                  add or change a contact of the signed-in account
    chat NAME [--topic TOPIC] [HANDLE...]
                                  a chat named NAME with the account and the HANDLEs in it
                                  (the topic names a group chat), without messages
    chats                         print the chats, most recently active first: NAME, a tab,
                                  the name the client shows
    messages HANDLE [--chat CHAT] [--limit N]
                                  print HANDLE's messages as stored, newest first, one per line:
                                  GUID, time stamp, chat, author, type and body, separated by
                                  tabs (line breaks in the body written as \n)
    receive CHAT FROM TEXT        a message from contact FROM in chat CHAT; prints its GUID
    send CHAT TEXT                a message typed by the user in chat CHAT; prints its GUID
    authrequest HANDLE            a contact authorisation request from HANDLE (client must run)
    hang-on-shutdown on|off       ignore shutdown requests (to try the kill path)
    actions                       print what applications did, one action per line:
                                  "[APPLICATION] " and one of
                                    CreateChatWith HANDLE -> CHAT     OpenWindow CHAT
                                    SendMessage CHAT: TEXT            PlaceCall HANDLE...
                                    SetIsAuthorized HANDLE true|false
                                  (line breaks in TEXT written as \n)
    populate HANDLE --messages N [--chats M] [--contacts K] [--seed S]
                                  fill HANDLE's database with a generated history

  skype-sim --help                this text
)";

// A self-pipe: the signal handler writes a byte to the write end, and the event loop watches the
// read end, so the quit happens outside the handler. Both ends are -1 until runClient creates the
// pipe.
int signalPipe[2] = {-1, -1};

// write() is async-signal-safe, unlike calling Qt here. The byte's value and write's result are
// not used.
void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// Sends a control command to the running client; nothing when no client answers.
std::optional<nlohmann::json> sendToClient(const sim::Paths& paths,
                                           const std::vector<std::string>& args) {
    // CLOEXEC keeps the socket from leaking into child processes.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = paths.socket();
    // sun_path must hold the path plus its terminating NUL, so a path as long as the field is
    // treated as no client answering.
    if (path.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // No socket file or no listener means there is no running client, and the caller falls back to
    // working on the files.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // One JSON request per connection, ended by a newline, so the id can stay fixed at 1.
    nlohmann::json request = {{"id", 1}, {"cmd", "ctl"}, {"args", args}};
    // The replace handler swaps invalid UTF-8 in the arguments for a replacement character instead
    // of throwing.
    std::string line =
        request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Once connected, a failed send is an error rather than a fallback. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    for (size_t sent = 0; sent < line.size();) {
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("The client closed the connection");
        }
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    // Reads until a newline arrives or the peer closes, so a partial reply fails to parse below.
    while (reply.find('\n') == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Parsing without exceptions yields a discarded value on bad input, which is not an object and
    // so throws.
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (!j.is_object())
        throw std::runtime_error("The client gave no answer");
    return j;
}

// Client commands are tried on the socket first, and a reply with ok false is printed to stderr
// with exit code 1. When no client answers, or the command is not a client command, runControl
// runs here with no live client. Any exception it throws reaches main.
int runCtl(const std::string& appData, const std::vector<std::string>& args) {
    sim::Paths paths(sim::resolveAppData(appData));
    if (!args.empty() && sim::runsInClient(args[0])) {
        if (auto reply = sendToClient(paths, args)) {
            if (!reply->value("ok", false)) {
                std::cerr << reply->value("error", std::string("failed")) << "\n";
                return 1;
            }
            std::cout << (*reply)["result"].value("output", "");
            return 0;
        }
    }
    std::cout << sim::runControl(paths, args, nullptr);
    return 0;
}

// The server starts before the signal handlers are installed. SIGTERM, SIGINT and SIGHUP all end
// app.exec(), so the function returns normally and the server is destroyed.
int runClient(int argc, char** argv, const std::string& appData) {
    QCoreApplication app(argc, argv);
    sim::Server server{sim::Paths(sim::resolveAppData(appData))};
    server.start();

    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The byte is never read back; one activation is enough, because it quits the loop.
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // SIGPIPE is ignored so that writing to an application that has gone away returns an error
    // instead of ending the process.
    sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return app.exec();
}

}  // namespace

// --data counts only before the first command word, but it may come before or after "ctl": "ctl
// --data /tmp signin bob" sets the folder, while "ctl signin --data x" passes "--data" and "x" to
// the command.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string appData;
    bool ctl = false;
    std::vector<std::string> rest;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (!ctl && rest.empty() && (a == "--help" || a == "-h")) {
                std::cout << kHelp;
                return 0;
            }
            if (rest.empty() && a == "--data") {
                if (i + 1 >= args.size())
                    throw std::runtime_error("--data needs a folder");
                appData = args[++i];
            } else if (!ctl && rest.empty() && a == "ctl") {
                ctl = true;
            } else if (ctl) {
                rest.push_back(a);
            } else {
                throw std::runtime_error("Unknown argument " + a + " (see skype-sim --help)");
            }
        }
        if (ctl)
            return runCtl(appData, rest);
        // QCoreApplication gets the untouched argc and argv.
        return runClient(argc, argv, appData);
    } catch (const std::exception& e) {
        std::cerr << "skype-sim: " << e.what() << "\n";
        return 1;
    }
}
