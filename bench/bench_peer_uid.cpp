// The cost of telling which user owns the other end of a connection, paid once per accepted
// connection, with many loopback sockets open (the kernel's table is what the lookup searches).
//
//   bench_peer_uid [--benchmark_...]     (Google Benchmark options)
//
// Opens 1,000 connected pairs on 127.0.0.1 before it measures; the fallback that reads
// /proc/net/tcp is measured beside the kernel lookup.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "mavPeerUid.h"

namespace {

struct TOpenConnections {
    int listener = -1;
    std::vector<int> accepted, clients;

    explicit TOpenConnections(int count) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, SOMAXCONN) != 0)
            throw std::runtime_error("cannot listen");
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        for (int i = 0; i < count; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("cannot connect (raise ulimit -n?)");
            clients.push_back(c);
            accepted.push_back(::accept(listener, nullptr, nullptr));
        }
    }
    ~TOpenConnections() {
        for (int fd : accepted)
            ::close(fd);
        for (int fd : clients)
            ::close(fd);
        ::close(listener);
    }
};

TOpenConnections& connections() {
    static TOpenConnections open(1000);
    return open;
}

void BM_LoopbackPeerUid(benchmark::State& state) {
    auto& open = connections();
    size_t i = 0;
    for (auto _ : state) {
        auto uid = LoopbackPeerUid(open.accepted[i++ % open.accepted.size()]);
        if (!uid || *uid != ::getuid())
            state.SkipWithError("wrong owner");
        benchmark::DoNotOptimize(uid);
    }
}
BENCHMARK(BM_LoopbackPeerUid)->Unit(benchmark::kMicrosecond);

void BM_LoopbackPeerUidByProcNet(benchmark::State& state) {
    auto& open = connections();
    size_t i = 0;
    for (auto _ : state) {
        auto uid = LoopbackPeerUidByProcNet(open.accepted[i++ % open.accepted.size()]);
        if (!uid || *uid != ::getuid())
            state.SkipWithError("wrong owner");
        benchmark::DoNotOptimize(uid);
    }
}
BENCHMARK(BM_LoopbackPeerUidByProcNet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
