#include "mavHttpServer.h"
#include "mavPeerUid.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace {

// Reads until the server closes the connection or patience runs out.
std::string readAll(int fd, std::chrono::milliseconds patience) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
}

bool sendAll(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sends raw request text and returns what the server answers until it closes the
// connection, or what came within `patience`.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds patience) {
    const int fd = connectTo(port);
    if (fd < 0)
        return "";
    const std::string reply = sendAll(fd, request) ? readAll(fd, patience) : std::string();
    ::close(fd);
    return reply;
}

}  // namespace

TEST(HttpServer, ListensOnLoopbackOnlyAndStopsCleanly) {
    std::atomic<int> connects = 0;
    TMavHttpServer server([&] { ++connects; },
                          [](const httplib::Request&, httplib::Response& res) {
                              res.status = 200;
                              res.body = "hi";
                          },
                          [](const httplib::Request&, httplib::Response& res) {
                              res.status = 200;
                              res.body = "other";
                          });
    const int port = freeTcpPort();
    server.Activate(port);
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get("/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hi");
    EXPECT_EQ(r->get_header_value("Connection"), "close");
    auto o = client.Options("/x");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->body, "other");
    EXPECT_EQ(connects, 2);
    server.Deactivate();
    EXPECT_FALSE(server.Active());
    EXPECT_FALSE(client.Get("/x"));
    server.Deactivate();  // a second deactivation does nothing
}

// A client offering compression still gets the reply as it was made: compressing a search
// answer of hundreds of megabytes would take minutes.
TEST(HttpServer, RepliesAreNeverCompressed) {
    const std::string json = "[" + std::string(200000, ' ') + "]";
    TMavHttpServer server([] {},
                          [&](const httplib::Request&, httplib::Response& res) {
                              res.status = 200;
                              res.set_content(json, "application/json");
                          },
                          [](const httplib::Request&, httplib::Response& res) {
                              res.status = 405;
                              res.set_content(std::string(5000, 'x'), "text/plain");
                          });
    const int port = freeTcpPort();
    server.Activate(port);
    httplib::Client client("127.0.0.1", port);
    client.set_decompress(false);
    const httplib::Headers offer = {{"Accept-Encoding", "gzip, deflate, br"}};
    for (const char* method : {"GET", "POST", "DELETE", "FOO"}) {
        httplib::Request req;
        req.method = method;
        req.path = "/search";
        req.headers = offer;
        auto r = client.send(req);
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->get_header_value("Content-Encoding"), "") << method;
        EXPECT_EQ(r->body.size(), std::string(method) == "GET" || std::string(method) == "POST"
                                      ? json.size()
                                      : 5000u)
            << method;
    }
}

// A POST with neither Content-Length nor chunked framing (curl -X POST sends one) has an
// empty body and is answered at once, without waiting for the client to hang up.
TEST(HttpServer, PostWithoutLengthHasAnEmptyBody) {
    std::mutex seenMutex;
    std::string seenBody = "unset";
    TMavHttpServer server(
        [] {},
        [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(seenMutex);
            seenBody = req.body;
            res.status = 200;
            res.body = "answered";
        },
        [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    const int port = freeTcpPort();
    server.Activate(port);
    const std::string reply =
        rawExchange(port, "POST /hello HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
                    std::chrono::seconds(10));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("answered"), std::string::npos) << reply;
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seenBody, "");
}

namespace {

// A server over a small echo handler: the answer is the body's size, or "param=<value>" when
// the request has a parameter "p". The limits are the test's.
class LimitedServer {
  public:
    explicit LimitedServer(THttpLimits limits)
        : server_([] {},
                  [this](const httplib::Request& req, httplib::Response& res) {
                      ++served_;
                      res.status = 200;
                      res.body = req.has_param("p") ? "param=" + std::to_string(req.get_param_value("p").size())
                                                    : "body=" + std::to_string(req.body.size());
                  },
                  [](const httplib::Request&, httplib::Response& res) { res.status = 204; },
                  [this](const std::string& m) {
                      std::lock_guard<std::mutex> lock(m_);
                      log_.push_back(m);
                  },
                  limits),
          port_(freeTcpPort()) {
        server_.Activate(port_);
    }
    int port() const { return port_; }
    TMavHttpServer& server() { return server_; }
    int served() const { return served_; }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(m_);
        return log_;
    }

  private:
    std::atomic<int> served_{0};
    std::mutex m_;
    std::vector<std::string> log_;
    TMavHttpServer server_;
    int port_;
};

THttpLimits smallLimits() {
    THttpLimits l;
    l.maxBodyBytes = 1 << 20;
    l.headDeadline = std::chrono::milliseconds(500);
    l.requestDeadline = std::chrono::seconds(5);
    l.linger = std::chrono::milliseconds(2000);
    return l;
}

}  // namespace

// The body limit holds whatever the framing: a declared length, chunks, or a compressed body
// that grows when it is unpacked. Nothing past the limit is kept, and the client is told 413.
TEST(HttpServerLimits, BodiesPastTheLimitAreRefusedWhateverTheirFraming) {
    LimitedServer s(smallLimits());
    const std::string head = "POST /x HTTP/1.1\r\nHost: localhost\r\n";

    int fd = connectTo(s.port());
    sendAll(fd, head + "Content-Length: 10000000\r\n\r\n");
    std::string reply = readAll(fd, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;

    // 8 MiB in chunks of 64 KiB, sent while the server answers.
    fd = connectTo(s.port());
    std::thread sender([&] {
        sendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "10000\r\n" + std::string(65536, 'a') + "\r\n";
        for (int i = 0; i < 128 && sendAll(fd, chunk); ++i) {
        }
        sendAll(fd, "0\r\n\r\n");
    });
    reply = readAll(fd, std::chrono::seconds(10));
    sender.join();
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Request body too large"), std::string::npos);
    EXPECT_EQ(s.served(), 0);

    // Just under the limit, chunked, is served whole.
    httplib::Client client("127.0.0.1", s.port());
    auto ok = client.Post(
        "/x",
        [](size_t offset, httplib::DataSink& sink) {
            if (offset < (1 << 20) - 10) {
                const std::string part(std::min<size_t>(65536, (1 << 20) - 10 - offset), 'b');
                sink.write(part.data(), part.size());
            } else {
                sink.done();
            }
            return true;
        },
        "application/octet-stream");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "body=" + std::to_string((1 << 20) - 10));
}

// Form fields are read up to the same limit as any body (the library alone stops at 8 KiB).
TEST(HttpServerLimits, FormBodiesHaveTheBodyLimit) {
    LimitedServer s(smallLimits());
    httplib::Client client("127.0.0.1", s.port());
    auto r = client.Post("/x", "p=" + std::string(100000, 'v'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "param=100000");
}

// A client that sends its head a line at a time is cut off at the head's deadline, and a head
// that never ends is cut off at its size; other clients are served meanwhile.
TEST(HttpServerLimits, SlowOrEndlessHeadsAreCutOff) {
    LimitedServer s(smallLimits());
    int slow = connectTo(s.port());
    sendAll(slow, "GET /x HTTP/1.1\r\nHost: localhost\r\n");
    httplib::Client client("127.0.0.1", s.port());
    auto r = client.Get("/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "body=0");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The rest of the head comes after the deadline: too late to be served.
    sendAll(slow, "X-More: 1\r\n\r\n");
    const std::string reply = readAll(slow, std::chrono::seconds(3));
    ::close(slow);
    EXPECT_EQ(reply.find("body="), std::string::npos) << reply;

    int endless = connectTo(s.port());
    std::string header = "GET /x HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 2000; ++i)
        header += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
    sendAll(endless, header);
    const std::string cut = readAll(endless, std::chrono::seconds(3));
    ::close(endless);
    EXPECT_EQ(cut.find("body="), std::string::npos);
    EXPECT_EQ(s.served(), 1);
}

// Beyond the bound on connections served at once, a connection is turned away with 503 at
// once instead of taking a thread; once the held ones end, requests are served again. Closing
// the server cuts held connections instead of waiting for their deadlines.
TEST(HttpServerLimits, ConnectionsBeyondTheBoundAreRefused) {
    THttpLimits limits = smallLimits();
    limits.maxConnections = 2;
    limits.headDeadline = std::chrono::seconds(30);
    LimitedServer s(limits);
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectTo(s.port()));
        sendAll(held.back(), "GET /x HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int extra = connectTo(s.port());
    sendAll(extra, "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string refused = readAll(extra, std::chrono::seconds(3));
    ::close(extra);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("Too many connections"), std::string::npos);

    sendAll(held[0], "Host: localhost\r\n\r\n");
    EXPECT_NE(readAll(held[0], std::chrono::seconds(3)).find("body=0"), std::string::npos);
    ::close(held[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    httplib::Client client("127.0.0.1", s.port());
    auto r = client.Get("/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    const auto start = std::chrono::steady_clock::now();
    s.server().Deactivate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ::close(held[1]);
}

// The Host check reads the header as sent: the library's copy is percent-decoded and would
// turn "localhost%00.evil.com" into "localhost". No Host at all (HTTP/1.0 tools) is served.
TEST(HttpServerLimits, HostIsCheckedAsSent) {
    LimitedServer s(smallLimits());
    struct Case {
        const char* head;
        int status;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: localhost%00.evil.com\r\n\r\n", 403},
        {"GET /x HTTP/1.1\r\nHost: localhost:evil\r\n\r\n", 403},
        {"GET /x HTTP/1.1\r\nHost:\r\n\r\n", 403},
        {"GET /x HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\n\r\n", 403},
        {"GET /x HTTP/1.1\r\nHost: evil.com\r\nContent-Length: 5\r\n\r\nhello", 403},
        {"GET /x HTTP/1.0\r\n\r\n", 200},
        {"GET /x HTTP/1.1\r\nhost: 127.0.0.1:8028\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        const std::string reply = rawExchange(s.port(), c.head, std::chrono::seconds(5));
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.head << reply;
        if (c.status == 403) {
            EXPECT_NE(reply.find("Host not allowed"), std::string::npos);
        }
    }
}

// Only the agent's own user gets in: a connection from a process of another user is answered
// 403 "Not allowed" before its request is read, and logged once.
TEST(HttpServerLimits, ConnectionsOfOtherUsersAreRefused) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    LimitedServer s(smallLimits());
    auto askAs = [&](uid_t uid) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            const std::string reply =
                rawExchange(s.port(), "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n",
                            std::chrono::seconds(5));
            [[maybe_unused]] auto n = ::write(out[1], reply.data(), reply.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return reply;
    };
    for (int i = 0; i < 2; ++i) {
        const std::string reply = askAs(65534);
        EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
        EXPECT_NE(reply.find("Not allowed"), std::string::npos);
    }
    EXPECT_EQ(s.served(), 0);
    const auto log = s.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Refused a connection from user 65534"), 1);
    EXPECT_NE(rawExchange(s.port(), "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n",
                          std::chrono::seconds(5))
                  .find("body=0"),
              std::string::npos);
}

// An accept loop that ends on its own (its socket broke) is logged and started again.
TEST(HttpServerLimits, ListenerThatStopsIsStartedAgain) {
    LimitedServer s(smallLimits());
    // The listening IPv4 socket: bound to the port and accepting.
    int listening = -1;
    for (int fd = 3; fd < 1024 && listening < 0; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int accepting = 0;
        socklen_t optLen = sizeof accepting;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == s.port() &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optLen) == 0 && accepting)
            listening = fd;
    }
    ASSERT_GE(listening, 0);
    ::shutdown(listening, SHUT_RDWR);
    ASSERT_TRUE(waitUntil([&] {
        const auto log = s.log();
        return !log.empty() && log.back().find("stopped; starting it again") != std::string::npos;
    }));
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        served = rawExchange(s.port(), "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n",
                             std::chrono::seconds(2))
                     .find("body=0") != std::string::npos;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
}

// Both ways of telling a connection's owner agree: the kernel lookup and the /proc fallback.
TEST(PeerUid, KernelLookupAndProcFallbackNameTheOwner) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = connectTo(ntohs(a.sin_port));
    int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_EQ(LoopbackPeerUid(accepted), std::optional<uid_t>(::getuid()));
    EXPECT_EQ(LoopbackPeerUidByProcNet(accepted), std::optional<uid_t>(::getuid()));
    EXPECT_EQ(LoopbackPeerUid(listener), std::nullopt);  // no peer
    ::close(accepted);
    ::close(client);
    ::close(listener);
}
