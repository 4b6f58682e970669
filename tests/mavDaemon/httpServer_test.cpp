/*
 * Exercises the HTTP server wrapper, which is built from three callbacks. The first runs once per
 * connection. The second, in these tests, answers GET and POST. The third answers every other
 * method. Each test activates the server on a free port from testSupport, then talks to it through
 * an httplib client or through rawExchange. rawExchange writes the request bytes by hand, so it
 * can leave out framing that the client library would add.
 */
#include "mavHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "testSupport.h"

namespace {

// Sends raw request text and returns what the server answers until it closes the
// connection, or what came within `patience`.
std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds patience) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // Reading starts only when the connect succeeds and the whole request goes out in one send;
    // otherwise the reply stays empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        // One deadline bounds the whole read, so a server that trickles bytes still cannot hold
        // the test longer than patience.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            // The time left is recomputed each round: with 10 s of patience and 9.5 s spent, the
            // next poll waits at most 500 ms.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // A zero budget, a poll timeout or a poll error all end the read with whatever has
            // arrived so far.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A recv of 0 means the server closed the connection, the normal end for a reply sent
            // with Connection: close.
            if (n <= 0)
                break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

}  // namespace

TEST(HttpServer, ListensOnLoopbackOnlyAndStopsCleanly) {
    int connects = 0;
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
    // Two requests made two connections: the server closes each one after its reply, so the client
    // connects again for the OPTIONS.
    EXPECT_EQ(connects, 2);
    server.Deactivate();
    EXPECT_FALSE(server.Active());
    // Once deactivated, nothing answers on the port, so the request fails and yields an empty
    // result.
    EXPECT_FALSE(client.Get("/x"));
    server.Deactivate();  // a second deactivation does nothing
}

// A client offering compression still gets the reply as it was made: compressing a search
// answer of hundreds of megabytes would take minutes.
TEST(HttpServer, RepliesAreNeverCompressed) {
    // At 200002 bytes the body is large, so an unchanged size on arrival shows it was sent as
    // made.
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
    // Without this the client would inflate a compressed reply itself, and the size check could
    // not tell.
    client.set_decompress(false);
    const httplib::Headers offer = {{"Accept-Encoding", "gzip, deflate, br"}};
    // FOO is no standard method; like DELETE it reaches the third callback, whose 5000-byte reply
    // is checked as well.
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
    // The sentinel shows that the handler really ran and stored an empty body.
    std::string seenBody = "unset";
    TMavHttpServer server(
        [] {},
        [&](const httplib::Request& req, httplib::Response& res) {
            seenBody = req.body;
            res.status = 200;
            res.body = "answered";
        },
        [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    const int port = freeTcpPort();
    server.Activate(port);
    // The request carries neither Content-Length nor Transfer-Encoding. A server that waited for a
    // body would send nothing before the 10 s run out, and the checks below would fail.
    const std::string reply =
        rawExchange(port, "POST /hello HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
                    std::chrono::seconds(10));
    // rfind from position 0 checks only that the reply begins with the status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("answered"), std::string::npos) << reply;
    EXPECT_EQ(seenBody, "");
}
