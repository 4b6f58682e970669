// The local HTTP listener: cpp-httplib on the loopback addresses only (127.0.0.1 and ::1),
// one thread per connection, keep-alive off, a full listen backlog, and the Host check that
// keeps web pages from reaching the agent through DNS rebinding.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class TMavHttpServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using ConnectHandler = std::function<void()>;

    static constexpr size_t kMaxBodyBytes = 64u * 1024u * 1024u;

    // onConnect runs on the connection's thread before its request is read; onGetHeadPost
    // serves GET, HEAD and POST; onOther serves every other method.
    TMavHttpServer(ConnectHandler onConnect, Handler onGetHeadPost, Handler onOther);
    ~TMavHttpServer();
    TMavHttpServer(const TMavHttpServer&) = delete;
    TMavHttpServer& operator=(const TMavHttpServer&) = delete;

    // Binds 127.0.0.1 (required) and ::1 (when the system has IPv6) on port and starts accepting.
    // Throws with a readable message when the IPv4 address cannot be bound.
    void Activate(int port);
    // Stops accepting and joins every connection thread. Does nothing when not active.
    void Deactivate();
    bool Active() const { return !listeners_.empty(); }

    // True for a Host header the agent serves: localhost, *.localhost, 127.0.0.1 or [::1],
    // any port; an absent header is served too.
    static bool IsAllowedHost(const std::string& hostHeader);

  private:
    class Listener;
    std::unique_ptr<Listener> makeListener();

    ConnectHandler onConnect_;
    Handler onGetHeadPost_;
    Handler onOther_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::vector<std::thread> threads_;
};
