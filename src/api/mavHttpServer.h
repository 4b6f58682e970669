// The local HTTP listener: cpp-httplib on the loopback addresses only (127.0.0.1 and ::1), which
// no other socket may share, one thread per connection up to a bound, keep-alive off, a full
// listen backlog.
//
// Before a request reaches the handlers the listener makes sure that
// - the peer socket belongs to the agent's own user (else 403 "Not allowed"),
// - the Host header as sent names a loopback host (else 403 "Host not allowed"),
// - the request head arrives within its deadline and size, the whole request within its own,
// - the body, however framed or compressed, stays within the body limit (else 413).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mavDelegates.h"
#include "mavMemory.h"

// Bounds of the listener; the defaults are the agent's.
struct THttpLimits {
    size_t maxBodyBytes = 64u * 1024u * 1024u;
    size_t maxHeadBytes = 64u * 1024u;  // request line and header lines together
    size_t maxConnections = 256;        // served at once; more are refused with 503
    std::chrono::milliseconds headDeadline{10000};     // from the connection's start
    std::chrono::milliseconds requestDeadline{60000};  // head and body, from the start
    std::chrono::milliseconds writeStall{10000};       // longest wait for the client to read
    // Reading on after a refusal, so that the client sees the answer instead of a reset.
    std::chrono::milliseconds linger{3000};
};

class TMavHttpServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using ConnectHandler = std::function<void()>;

    static constexpr size_t kMaxBodyBytes = 64u * 1024u * 1024u;

    using TLimits = THttpLimits;

    // onConnect runs on the connection's thread before its request is read; onGetHeadPost
    // serves GET, HEAD and POST; onOther serves every other method. log gets the listener's
    // own events (refused users, a listener that had to be restarted).
    TMavHttpServer(ConnectHandler onConnect, Handler onGetHeadPost, Handler onOther,
                   TLogMsgDelegate log = {}, TLimits limits = {});
    ~TMavHttpServer();
    TMavHttpServer(const TMavHttpServer&) = delete;
    TMavHttpServer& operator=(const TMavHttpServer&) = delete;

    // Binds 127.0.0.1 and ::1 (when the system has IPv6) on port, sharing neither with another
    // socket, and starts accepting. Throws with a readable message ("Could not bind to
    // [::1]:8028: Address already in use") and holds neither address when either cannot be
    // bound. An accept loop that ends on its own is logged and started again.
    void Activate(int port);
    // Stops accepting, cuts the connections still reading or writing, and joins every connection
    // thread. Does nothing when not active.
    void Deactivate();
    bool Active() const;

    // Serves one request given as raw text (request line, headers, body) on the calling thread,
    // with the same checks and handlers as a connection from the agent's own user, and returns
    // the raw answer. Needs no Activate().
    std::string ServeText(const std::string& request);

    // The head of the request being served on the calling thread (request line and header lines
    // as the client sent them), or empty when the thread serves no request.
    static std::string_view CurrentRequestHead();
    // The values of request's header name as the client sent them: from the head of the
    // request served on the calling thread, else from the parsed headers (which the library
    // has percent-decoded).
    static std::vector<std::string> HeaderValuesAsSent(const httplib::Request& request,
                                                       const char* name);

  private:
    class Listener;
    friend class Listener;
    struct TSlot;

    std::unique_ptr<Listener> makeListener();
    // Serves one accepted connection on the calling thread and closes it.
    void serveConnection(Listener& listener, int sock);
    void trackSocket(int sock, bool live);
    void log(const std::string& msg) const;

    ConnectHandler onConnect_;
    Handler onGetHeadPost_;
    Handler onOther_;
    TLogMsgDelegate log_;
    TLimits limits_;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<TSlot>> slots_;

    std::mutex socketsMutex_;
    std::set<int> liveSockets_;
    std::mutex refusedUsersMutex_;
    std::set<unsigned> refusedUsers_;  // logged once each
    // Asked at the end of every connection: what its request freed goes back to the system.
    TMemoryReleaser releaser_;
};
