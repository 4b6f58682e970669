/*
 * Finds the user id that owns the other end of a loopback TCP connection. Both lookups start from
 * the socket's own local and remote endpoints. The first sends one NETLINK_SOCK_DIAG query to the
 * kernel for the socket whose source is our peer and whose destination is us. The second scans
 * /proc/net/tcp or /proc/net/tcp6 for a line with the same two addresses in swapped columns.
 * LoopbackPeerUid tries the netlink query first and falls back to the scan;
 * LoopbackPeerUidByProcNet does only the scan.
 */
#include "mavPeerUid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct TEndpoints {
    int family = 0;
    sockaddr_storage local{}, remote{};
};

// Yields nothing unless sock is connected and its local address is IPv4 or IPv6; the family is
// taken from the local address.
std::optional<TEndpoints> endpointsOf(int sock) {
    TEndpoints e;
    socklen_t len = sizeof e.local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&e.local), &len) != 0)
        return std::nullopt;
    len = sizeof e.remote;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&e.remote), &len) != 0)
        return std::nullopt;
    e.family = e.local.ss_family;
    if (e.family != AF_INET && e.family != AF_INET6)
        return std::nullopt;
    return e;
}

uint16_t portOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                  : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// The address bytes in the form inet_diag wants (four 32-bit words, network order).
void copyAddress(const sockaddr_storage& a, __be32 out[4]) {
    // The zeroing matters for IPv4: only the first word is filled, and the other three must stay
    // zero in the query.
    std::memset(out, 0, 4 * sizeof(__be32));
    if (a.ss_family == AF_INET)
        std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    else
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
}

// Asks for the one socket whose source is our peer and whose destination is us.
std::optional<uid_t> askSockDiag(const TEndpoints& e) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return std::nullopt;
    // With a one-second receive timeout, a missing kernel answer makes recv return -1 instead of
    // blocking the connection thread; the parse loop then never runs and nullopt is returned.
    timeval tv{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(e.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // Every TCP state is accepted, so the peer socket is found whatever state it is in.
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = portOf(e.remote);
    message.request.id.idiag_dport = portOf(e.local);
    copyAddress(e.remote, message.request.id.idiag_src);
    copyAddress(e.local, message.request.id.idiag_dst);
    // Without a cookie, the kernel matches the socket by its addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        // Only a single recv is made, and the answer is parsed from that one buffer.
        ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, n);
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                break;  // NLMSG_ERROR: no such socket, or no permission
            const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The ports are checked again so that an answer describing any other socket is not
            // taken.
            if (answer->id.idiag_sport == portOf(e.remote) &&
                answer->id.idiag_dport == portOf(e.local)) {
                uid = answer->idiag_uid;
                break;
            }
        }
    }
    ::close(nl);
    return uid;
}

// "0100007F:1F5C" for 127.0.0.1:8028, as /proc/net/tcp writes addresses (32-bit words in
// host order, printed in hexadecimal).
std::string procAddress(const sockaddr_storage& a) {
    // The words keep network byte order, but %08X prints each one as an integer, matching the
    // kernel's own output; the port is turned to host order first, so 8028 prints as 1F5C.
    __be32 words[4];
    copyAddress(a, words);
    char text[64];
    if (a.ss_family == AF_INET)
        std::snprintf(text, sizeof text, "%08X:%04X", words[0], ntohs(portOf(a)));
    else
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                      words[3], ntohs(portOf(a)));
    return text;
}

std::optional<uid_t> readProcNet(const TEndpoints& e) {
    std::ifstream in(e.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    // In the peer's line, its own address is in the local column and ours is in the remote column,
    // hence the swap.
    const std::string peerLocal = procAddress(e.remote), peerRemote = procAddress(e.local);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        // The uid is the eighth field; a line that fails to parse, or whose uid is negative, is
        // skipped.
        long uid = -1;
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid &&
            local == peerLocal && remote == peerRemote && uid >= 0)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> LoopbackPeerUid(int sock) {
    auto e = endpointsOf(sock);
    if (!e)
        return std::nullopt;
    // The /proc scan runs only when the netlink query gives no uid, whether it failed, timed out
    // or found no matching socket.
    if (auto uid = askSockDiag(*e))
        return uid;
    return readProcNet(*e);
}

std::optional<uid_t> LoopbackPeerUidByProcNet(int sock) {
    auto e = endpointsOf(sock);
    return e ? readProcNet(*e) : std::nullopt;
}
