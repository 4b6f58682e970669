#include "mavHttpServer.h"

#include <gtest/gtest.h>

#include "testSupport.h"

TEST(HttpHostCheck, OnlyLoopbackNamesAreServed) {
    for (const char* host :
         {"", "localhost", "LocalHost:8028", "127.0.0.1", "127.0.0.1:80", "[::1]", "[::1]:8028",
          "page.localhost", "a.b.localhost:1", "localhost."})
        EXPECT_TRUE(TMavHttpServer::IsAllowedHost(host)) << host;
    for (const char* host :
         {"example.com", "localhost.example.com", "evillocalhost", "127.0.0.2", "0.0.0.0", "[::2]",
          "[::1]x", "[::1", "192.168.1.2:8028", ".localhost"})
        EXPECT_FALSE(TMavHttpServer::IsAllowedHost(host)) << host;
}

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
