/*
 * Runs the library's HTTP server with its per-socket loop replaced. Each accepted socket is served
 * by process_and_close_socket on a thread that ThreadPerConnection starts for it, through a
 * ConnectionStream that reads the socket via its own buffer and copies the raw bytes of each
 * request head as they are handed to the library. A thread-local pointer to that stream is what
 * currentConnection returns to handlers, so they can read header lines in arrival order, learn the
 * connection number or drop the answer. A byte that stop() writes to a pipe wakes connections that
 * are idling between requests.
 */
#include "recordingServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nimbo {

namespace {

// Every single wait for the socket to become readable or writable gives up after this long, and
// the read or write then returns -1.
constexpr int kIoTimeoutMs = 10000;
// The head copy stops growing once it holds this much; the check comes before each append, so one
// read can still carry it past the limit.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Thread-local because each connection runs on its own thread, so concurrent handlers each see
// their own stream.
thread_local Connection* tlsConnection = nullptr;

// Polls one descriptor and retries when a signal interrupts; false on timeout or poll error. Error
// and hang-up events also count as ready, so the recv or send that follows reports them.
bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, kIoTimeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// When the lookup fails, ip and port keep their old values; for a family other than IPv4 or IPv6,
// ip becomes empty and port is left alone.
void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        port = ntohs(in6->sin6_port);
    }
    ip = text;
}

// The socket of one connection as the library's stream, read through a buffer of its own; keeps
// the bytes of the head of the request being served.
class ConnectionStream : public httplib::Stream, public Connection {
  public:
    ConnectionStream(int fd, uint64_t number, int stopFd)
        : fd_(fd), number_(number), stopFd_(stopFd) {}

    // Bytes already in the buffer do not show up on the socket, so they must count as readable
    // without polling.
    bool is_readable() const override { return pending() > 0 || waitFor(fd_, POLLIN); }
    bool is_writable() const override { return !dropped_ && waitFor(fd_, POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        // The buffer is refilled only when it is empty, with one recv of up to its whole size; 0
        // (peer closed) and errors are passed through unchanged.
        if (pending() == 0) {
            if (!waitFor(fd_, POLLIN))
                return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, pending());
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        // Copies what was handed out until the blank line after the headers appears; the copy may
        // also hold the first body bytes, which headerLines cuts off. Example: a read of "GET /
        // HTTP/1.1\r\nHost: a\r" followed by one of "\n\r\n" completes the head on the second
        // read.
        if (!headComplete_ && head_.size() < kMaxHeaderBytes) {
            head_.append(ptr, n);
            headComplete_ = head_.find("\r\n\r\n") != std::string::npos;
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (dropped_ || !waitFor(fd_, POLLOUT))
            return -1;
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE. One send may write less than size; the count actually sent is returned.
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        addressOf(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        addressOf(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // Cuts the head at its blank line, skips the request line and splits each further line at its
    // first colon. Spaces and tabs around the value are trimmed, but the name is not; lines
    // without a colon are skipped. Example: "X-A:  1 " gives ("X-A", "1") and "X-B:" gives ("X-B",
    // ""). When no blank line was seen, the whole copy is parsed.
    HeaderLines headerLines() const override {
        HeaderLines lines;
        size_t end = head_.find("\r\n\r\n");
        std::string head = head_.substr(0, end);
        size_t pos = head.find("\r\n");  // after the request line
        while (pos != std::string::npos) {
            size_t start = pos + 2;
            size_t next = head.find("\r\n", start);
            std::string line =
                head.substr(start, next == std::string::npos ? std::string::npos : next - start);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t v = line.find_first_not_of(" \t", colon + 1);
                size_t e = line.find_last_not_of(" \t");
                std::string value =
                    v == std::string::npos || e < v ? "" : line.substr(v, e - v + 1);
                lines.emplace_back(line.substr(0, colon), value);
            }
            pos = next;
        }
        return lines;
    }

    uint64_t number() const override { return number_; }

    void drop() override { dropped_ = true; }
    bool dropped() const { return dropped_; }

    // The next request of a kept connection begins: its head is recorded afresh.
    void beginRequest() {
        // Bytes of a following request that sit unread in the buffer are not lost: they enter the
        // fresh copy when the library reads them.
        head_.clear();
        headComplete_ = false;
    }

    // Waits at most seconds for the client to send more; false when it does not, or when the
    // server stops first.
    bool waitForNextRequest(int seconds) const {
        // A pipelined request that is already buffered needs no wait.
        if (pending() > 0)
            return true;
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int n;
        do {
            n = ::poll(p, 2, seconds * 1000);
        } while (n < 0 && errno == EINTR);
        // The stop pipe wins over data from the client. A client closing the socket also sets
        // revents on the first entry and counts as more to read; the read that follows then sees
        // the close.
        return n > 0 && p[1].revents == 0 && p[0].revents != 0;
    }

  private:
    size_t pending() const { return end_ - begin_; }

    int fd_;
    uint64_t number_;
    int stopFd_;
    char buffer_[16 * 1024];
    size_t begin_ = 0, end_ = 0;
    std::string head_;
    bool headComplete_ = false;
    std::atomic<bool> dropped_{false};
};

// Every connection on a thread of its own, so a delayed answer holds up no other request;
// shutdown() joins them all.
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    // Joins threads that have finished before adding a new one, so the list holds only running or
    // just-ended workers. Exceptions from the task are swallowed, so done is always set.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reapFinished();
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        // The raw Worker pointer stays valid because the list owns the Worker and frees it only
        // after its thread is joined.
        w->thread = std::thread([w, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
            w->done = true;
        });
        workers_.push_back(std::move(worker));
    }

    // Takes the list under the lock and joins outside it, so an enqueue racing with shutdown does
    // not wait behind the joins; every thread taken is joined, whether running or not.
    void shutdown() override {
        std::list<std::unique_ptr<Worker>> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers)
            w->thread.join();
    }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void reapFinished() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace

Connection* currentConnection() {
    return tlsConnection;
}

RecordingServer::RecordingServer() {
    // The library asks for its task queue through this factory, so each connection gets a thread
    // of its own.
    new_task_queue = [] { return new ThreadPerConnection; };
    // What the answers announce in their Keep-Alive line.
    set_keep_alive_max_count(MAX_REQUESTS_PER_CONNECTION);
    set_keep_alive_timeout(IDLE_TIMEOUT_SECONDS);
    // The read end stays readable once stop() writes to it, since nothing drains it.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
}

RecordingServer::~RecordingServer() {
    for (int fd : stopPipe_)
        if (fd >= 0)
            ::close(fd);
}

void RecordingServer::stop() {
    const char byte = 0;
    ssize_t written;
    do {
        // Written before the library stops, so every connection waiting in waitForNextRequest, now
        // or later, finds the pipe readable and ends.
        written = ::write(stopPipe_[1], &byte, 1);
    } while (written < 0 && errno == EINTR);
    httplib::Server::stop();
}

int RecordingServer::bindLoopback(int port) {
    int bound = port;
    // With port 0 the library picks a free port and returns it; a result of 0 or less means
    // binding failed.
    if (port == 0)
        bound = bind_to_any_port("127.0.0.1");
    else if (!bind_to_port("127.0.0.1", port))
        bound = -1;
    if (bound <= 0)
        throw std::runtime_error("cannot listen on 127.0.0.1 port " + std::to_string(port));
    // The library's backlog of 5 stalls bursts of connections.
    ::listen(svr_sock_, SOMAXCONN);
    return bound;
}

void RecordingServer::run() {
    listen_after_bind();
}

bool RecordingServer::process_and_close_socket(socket_t sock) {
    // number counts accepted sockets from 1. open includes this connection and is read only once,
    // so whether the connection is kept is decided when it is accepted.
    const uint64_t number = ++accepted_;
    const int open = ++open_;
    // An answer goes out in two writes (head, then body): without this the second waits for the
    // client's delayed acknowledgement of the first on a kept connection.
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = false;
    {
        ConnectionStream stream(sock, number, stopPipe_[0]);
        tlsConnection = &stream;
        for (size_t served = 0; served < MAX_REQUESTS_PER_CONNECTION; ++served) {
            // The first request is not waited for here: the library's first read waits for it
            // instead.
            if (served > 0 && !stream.waitForNextRequest(IDLE_TIMEOUT_SECONDS))
                break;
            // No new request is started after stop().
            if (!is_running())
                break;
            // The last request of this connection answers with "Connection: close".
            const bool last =
                served + 1 == MAX_REQUESTS_PER_CONNECTION || open > MAX_KEPT_CONNECTIONS;
            bool closed = false;
            stream.beginRequest();
            try {
                // last makes the library close the connection after answering; closed reports
                // whether the library decided to close on its own.
                ok = process_request(stream, last, closed, [](httplib::Request&) {});
            } catch (...) {
                ok = false;
            }
            // A dropped connection is closed without reading another request.
            if (!ok || closed || last || stream.dropped())
                break;
        }
        // Cleared before the stream goes out of scope, so currentConnection never returns a
        // dangling pointer.
        tlsConnection = nullptr;
    }
    --open_;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace nimbo
