// The user owning the other end of a TCP connection made on this machine. On loopback both ends
// are sockets of local processes; the kernel knows the owner of each.
#pragma once

#include <sys/types.h>

#include <optional>

// The uid of the process socket at the far end of the connected TCP socket sock, or nullopt
// when it cannot be told (not a local connection, no answer from the kernel). Asks the kernel
// for exactly that socket (sock_diag); reads /proc/net/tcp{,6} only when that fails.
std::optional<uid_t> LoopbackPeerUid(int sock);

// The same read from /proc/net/tcp{,6} alone: the fallback, slower with many sockets open.
std::optional<uid_t> LoopbackPeerUidByProcNet(int sock);
