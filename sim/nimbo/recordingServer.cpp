#include "recordingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace nimbo {

namespace {

constexpr int kIoTimeoutMs = 10000;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

thread_local Connection* tlsConnection = nullptr;

bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, kIoTimeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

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

// The socket of one connection as the library's stream; keeps the bytes of the request head.
class ConnectionStream : public httplib::Stream, public Connection {
  public:
    explicit ConnectionStream(int fd) : fd_(fd) {}

    bool is_readable() const override { return waitFor(fd_, POLLIN); }
    bool is_writable() const override { return !dropped_ && waitFor(fd_, POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable())
            return -1;
        ssize_t n;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0 && !headComplete_ && head_.size() < kMaxHeaderBytes) {
            head_.append(ptr, static_cast<size_t>(n));
            headComplete_ = head_.find("\r\n\r\n") != std::string::npos;
        }
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (dropped_ || !waitFor(fd_, POLLOUT))
            return -1;
        ssize_t n;
        do {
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

    void drop() override { dropped_ = true; }

  private:
    int fd_;
    std::string head_;
    bool headComplete_ = false;
    std::atomic<bool> dropped_{false};
};

// Every connection on a thread of its own, so a delayed answer holds up no other request;
// shutdown() joins them all.
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reapFinished();
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        w->thread = std::thread([w, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
            w->done = true;
        });
        workers_.push_back(std::move(worker));
    }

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
    new_task_queue = [] { return new ThreadPerConnection; };
    set_keep_alive_max_count(1);
}

int RecordingServer::bindLoopback(int port) {
    int bound = port;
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
    bool ok = false;
    {
        ConnectionStream stream(sock);
        tlsConnection = &stream;
        bool closed = false;
        try {
            ok = process_request(stream, true, closed, [](httplib::Request&) {});
        } catch (...) {
        }
        tlsConnection = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace nimbo
