// The listener holds its port alone on both loopback addresses: no other socket joins it, a
// taken address (IPv4 or IPv6) ends the start with the address named and nothing held, and a
// restart binds again at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "mavHttpServer.h"
#include "testSupport.h"

namespace {

// A socket of family (AF_INET or AF_INET6) bound to the loopback address and port, with both
// reuse options that a program wanting to share the port would set; listening when listen is
// true. -1 with errno set when the bind fails.
int loopbackSocket(int family, int port, bool listen = true) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || (listen && ::listen(fd, 4) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool hasIpv6Loopback() {
    const int fd = loopbackSocket(AF_INET6, 0, false);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A port whose IPv6 loopback address is held by a listening socket of another program while
// its IPv4 one is free; the socket is in *holder.
int portWithIpv6Taken(int* holder) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = freeTcpPort();
        const int fd = loopbackSocket(AF_INET6, port);
        if (fd >= 0) {
            *holder = fd;
            return port;
        }
    }
    throw std::runtime_error("no port with a free IPv6 loopback address");
}

TMavHttpServer answering(const char* body) {
    return TMavHttpServer(
        [] {},
        [body](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.body = body;
        },
        [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
}

// What Activate(port) threw, or nullopt when it did not.
std::optional<std::string> activateError(TMavHttpServer& server, int port) {
    try {
        server.Activate(port);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

TEST(ListenerAddresses, NoOtherSocketOrListenerSharesThePort) {
    TMavHttpServer first = answering("first");
    const int port = freeTcpPort();
    first.Activate(port);

    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !hasIpv6Loopback())
            continue;
        errno = 0;
        const int intruder = loopbackSocket(family, port, false);
        EXPECT_LT(intruder, 0) << "family " << family << " bound beside the listener";
        EXPECT_EQ(errno, EADDRINUSE);
        if (intruder >= 0)
            ::close(intruder);
    }

    TMavHttpServer second = answering("second");
    const auto error = activateError(second, port);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "Could not bind to 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    EXPECT_FALSE(second.Active());
    for (int i = 0; i < 10; ++i) {
        httplib::Client client("127.0.0.1", port);
        auto r = client.Get("/x");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "first");
    }
}

// Another program on [::1] of the port would be what the browser's "localhost" reaches: the
// start fails, naming the address, and leaves 127.0.0.1 free.
TEST(ListenerAddresses, ATakenIpv6LoopbackEndsTheStartAndHoldsNothing) {
    if (!hasIpv6Loopback())
        GTEST_SKIP() << "this system has no IPv6 loopback address";
    int holder = -1;
    const int port = portWithIpv6Taken(&holder);
    TMavHttpServer server = answering("agent");
    const auto error = activateError(server, port);
    ::close(holder);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              "Could not bind to [::1]:" + std::to_string(port) + ": Address already in use");
    EXPECT_FALSE(server.Active());
    EXPECT_LT(connectTo(port), 0) << "127.0.0.1 still listened on";
    const int v4 = loopbackSocket(AF_INET, port);
    EXPECT_GE(v4, 0) << "127.0.0.1 of the port is still held";
    if (v4 >= 0)
        ::close(v4);
    // Once the address is free the same listener starts.
    EXPECT_FALSE(activateError(server, port));
    EXPECT_TRUE(server.Active());
}

// The connections of the last run wait in TIME_WAIT on the listener's side (it closes first):
// a restart still binds at once.
TEST(ListenerAddresses, ARestartBindsAgainAtOnce) {
    const int port = freeTcpPort();
    TMavHttpServer server = answering("hi");
    for (int run = 0; run < 2; ++run) {
        const auto error = activateError(server, port);
        ASSERT_FALSE(error) << "run " << run << ": " << *error;
        for (int i = 0; i < 3; ++i) {
            httplib::Client client("127.0.0.1", port);
            auto r = client.Get("/x");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "hi");
        }
        server.Deactivate();
    }
}

}  // namespace
