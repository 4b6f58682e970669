// nimbo-sim: a stand-in for the cloud service the agent backs messages up to.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "nimboAccounts.h"
#include "nimboApi.h"
#include "nimboStore.h"
#include "recordingServer.h"

namespace {

// Printed as-is by --help; the routes, fault rules and limits it describes are carried out in
// nimboApi.cpp and nimboStore.cpp, so it has to change along with them.
constexpr const char* kHelp =
    R"(nimbo-sim: a stand-in for the cloud service the agent backs messages up to.

Usage:
  nimbo-sim --port N --accounts FILE [--keep-requests K]
      Serve the cloud API on 127.0.0.1 port N (0: any free port). The first line on standard
      output is "listening on PORT". SIGTERM, SIGINT or SIGHUP end it.
      FILE is a JSON array of accounts, each an object with the strings "nimboId", "apiKey",
      "apiSecret", "agentId", "accessToken", "feather", "email", "firstName", "lastName" and the
      array "allowedSkypeAccounts" (chat account names whose items the service takes).
      K is how many of the most recent requests GET /sim/requests shows (default 1000).
      Connections are kept alive for up to 1000 requests, and closed after 5 s without one;
      past 64 open connections each answer closes its connection.
  nimbo-sim --help
      This text.

Signed requests (every route under /api):
  Each request carries the header lines "apiKey", "nimboId", "timeStamp", "signature" and
  "authVersion". The account is the one with that apiKey and nimboId; the signature must be the
  HMAC-SHA1 (40 lower-case hex digits) keyed with its apiSecret over
      METHOD + "http://" + Host + path [+ "?" + query] + nimboId + timeStamp     (authVersion 1.1)
      METHOD + "http://" + Host + path [+ "?" + query] + nimboId + body + timeStamp   (others)
  with METHOD upper-cased. Otherwise the answer is 401 "Bad signature". The time stamp is not
  checked for freshness. {agent} and {feather} below must be the account's agentId and feather,
  else the answer is 404.

  POST /api/agent/token/signin      body {"agentId": ..., "token": ...}: 200 and the agent
                                    profile when they are the account's agentId and accessToken,
                                    else 403. The profile: "id", "email", "feather", "firstName",
                                    "lastName", "ownedFeeds" (the account's feeds) and
                                    "customJSON" {"allowedSkypeAccounts": [...]}.
  GET  /api/agent/{agent}/{feather} 200 and the agent profile.
  POST /api/feed/{agent}/{feather}  body: a feed with "uri". Stores it under its uri (saving
                                    the same uri again keeps its id) and answers the stored feed
                                    with its "id": 201 when new, 200 when saved again; 400
                                    without "uri".
  POST /api/content/post/{agent}/{feather}
                                    body: a content item with "url". 201 and the stored item
                                    with its "id" (saving the same url again keeps its id). 403
                                    "Chat account not allowed" unless the request's "skypeHandle"
                                    header line names an account of "allowedSkypeAccounts"
                                    (letter case ignored); the agent puts that line before it
                                    transmits. 400 without "url".
  POST /api/content/import/{agent}/{feather}
                                    body {"items": [item, ...]}: stores them all, 202 and
                                    {"accepted": N} (with "message" when a fault sets one).
  POST /api/content/delete/{agent}/{feather}
                                    body {"urlList": ["x0a1b", ...]}: removes the account's items
                                    with those urls, 200 and {"deleted": N}.
  POST /api/test                    200, the body echoed.

Test routes (no signature; not recorded, no faults):
  GET  /sim/items      every stored item, in the order first stored
  GET  /sim/feeds      every stored feed, in the order first stored
  GET  /sim/requests   every other request received: {"method", "path" (decoded, no query),
                       "target" (as in the request line), "headers" ([name, value] pairs in the
                       order received), "body", "connection" (the number of the connection it
                       came on, counted from 1)}
  POST /sim/fault      {"path", "status", "delayMs", "drop", "message", "times"}: the next
                       "times" requests (default 1; -1: until reset) whose path starts with
                       "path" wait "delayMs" ms, then are dropped without an answer ("drop"),
                       or answered with "status" (body {"message": ...} when "message" is set,
                       else empty), or served normally, an import then answering with "message".
                       The oldest matching fault is used first.
  POST /sim/reset      forget items, feeds, requests and faults
)";

// Writes a command-line problem to standard error and returns exit status 2, which keeps usage
// failures apart from status 1 for a failure while running.
int usage(const std::string& problem) {
    std::cerr << "nimbo-sim: " << problem << "\nTry nimbo-sim --help\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    long keptRequests = 1000;
    std::string accountsFile;
    // Options are read in order and a later repeat wins, e.g. --port 1 --port 2 serves on 2. An
    // option given as the last argument has no value, so it falls through to the
    // unexpected-argument branch.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        try {
            if (arg == "--help" || arg == "-h") {
                std::cout << kHelp;
                return 0;
            } else if (arg == "--port" && hasValue) {
                // std::stoi and std::stol throw when the text does not start with a number or the
                // number overflows, and the catch below turns that into a usage error.
                port = std::stoi(argv[++i]);
            } else if (arg == "--accounts" && hasValue) {
                accountsFile = argv[++i];
            } else if (arg == "--keep-requests" && hasValue) {
                keptRequests = std::stol(argv[++i]);
            } else {
                return usage("unexpected argument " + arg);
            }
        } catch (const std::exception&) {
            return usage(arg + " needs a number");
        }
    }
    // The port stays -1 unless --port was given, so this test also catches a missing --port; 0 is
    // accepted and lets the system pick a free port.
    if (port < 0 || port > 65535 || accountsFile.empty() || keptRequests < 0)
        return usage("--port N (0 to 65535) and --accounts FILE are required");

    try {
        // Reading the accounts may throw, which reaches the catch below and exits with status 1
        // before anything is bound. The cast cannot wrap because negative counts were rejected
        // above.
        nimbo::Store store(nimbo::loadAccounts(accountsFile), static_cast<size_t>(keptRequests));

        // Signals are taken by sigwait below, on this thread only.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGHUP);
        // The mask is set before the serving thread and the server's threads exist, so every
        // thread started later inherits it and none of them takes these signals. Only the sigwait
        // below receives them.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

        nimbo::RecordingServer server;
        nimbo::installRoutes(server, store);
        // Returns the port actually bound, which differs from port when 0 was asked for; that is
        // why the printed line uses this value.
        const int bound = server.bindLoopback(port);
        std::printf("listening on %d\n", bound);
        // Flushed at once, because a piped standard output would otherwise keep the line in its
        // buffer while the process blocks.
        std::fflush(stdout);

        // Set when run() returns, even when it returns early, so the wait below cannot spin
        // forever on a server that never starts accepting.
        std::atomic<bool> ended{false};
        std::thread serving([&] {
            server.run();
            ended = true;
        });
        // stop() does nothing to a server that is not yet accepting.
        while (!server.is_running() && !ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int signal = 0;
        // Blocks until one of the three signals arrives. Which signal it was does not change the
        // shutdown.
        sigwait(&signals, &signal);
        // Wakes any handler that is sleeping in a fault delay before the server is stopped, so a
        // long delayMs does not hold up the exit.
        store.stop();
        server.stop();
        // Joined before the store and the server go out of scope, because the serving thread uses
        // both of them.
        serving.join();
    } catch (const std::exception& e) {
        // Covers failures to read or parse the accounts and exceptions from setting up the server,
        // and exits with status 1.
        std::cerr << "nimbo-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
