// How the listener reads a request: the bytes of one connection's socket, or of a request given
// as text, each within the listener's bounds (the head's size and deadline, the body's size, the
// request's deadline, a stalled write), keeping the head as it arrived.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "mavHttpServer.h"

namespace httpstreams {

using Clock = std::chrono::steady_clock;

inline void addressOf(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// What the library reads of one request, with the listener's bounds: the head (request line and
// header lines) within its size, and no more body bytes than the limit allows (chunk framing
// included). Keeps the head as it arrived, for the checks that must see what the client sent.
class TRequestBytes {
  public:
    explicit TRequestBytes(const TMavHttpServer::TLimits& limits)
        : maxHead_(limits.maxHeadBytes),
          // Chunk sizes and line ends on top of the body; compressed bodies are smaller.
          maxBodyRaw_(limits.maxBodyBytes + limits.maxBodyBytes / 8 + 65536) {}

    // Follows the bytes handed to the library; false once a bound is passed.
    bool account(const char* data, size_t n) {
        size_t i = 0;
        for (; i < n && !headDone_; ++i) {
            const char c = data[i];
            if (head_.size() >= maxHead_)
                return false;
            head_ += c;
            if (c == '\n') {
                // A line holding nothing (or only CR) after the request line ends the head.
                const bool empty =
                    lineLength_ == 0 || (lineLength_ == 1 && head_[head_.size() - 2] == '\r');
                if (empty && sawRequestLine_)
                    headDone_ = true;
                sawRequestLine_ = true;
                lineLength_ = 0;
            } else {
                ++lineLength_;
            }
        }
        bodyRead_ += n - i;
        return bodyRead_ <= maxBodyRaw_;
    }

    std::string_view head() const { return head_; }
    bool headDone() const { return headDone_; }

  private:
    size_t maxHead_, maxBodyRaw_;
    std::string head_;
    size_t lineLength_ = 0;
    bool sawRequestLine_ = false;
    bool headDone_ = false;
    size_t bodyRead_ = 0;
};


// The socket of one connection as the library reads and writes it: the head must be complete
// by its deadline, everything read by the request deadline.
class TConnectionStream : public httplib::Stream {
  public:
    TConnectionStream(int sock, Clock::time_point start, const TMavHttpServer::TLimits& limits)
        : sock_(sock),
          headDeadline_(start + limits.headDeadline),
          requestDeadline_(start + limits.requestDeadline),
          writeStall_(limits.writeStall),
          bytes_(limits) {}

    bool is_readable() const override { return pos_ < len_ || waitFor(POLLIN, readDeadline()); }
    bool is_writable() const override { return waitFor(POLLOUT, Clock::now() + writeStall_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == len_) {
            if (!waitFor(POLLIN, readDeadline()))
                return -1;
            ssize_t n;
            do {
                n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, len_ - pos_);
        if (!bytes_.account(buffer_ + pos_, n))
            return -1;
        std::memcpy(ptr, buffer_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            addressOf(a, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            addressOf(a, ip, port);
    }
    socket_t socket() const override { return sock_; }

    const TRequestBytes& bytes() const { return bytes_; }

  private:
    Clock::time_point readDeadline() const {
        return bytes_.headDone() ? requestDeadline_ : headDeadline_;
    }

    bool waitFor(short events, Clock::time_point deadline) const {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{sock_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    int sock_;
    Clock::time_point headDeadline_, requestDeadline_;
    std::chrono::milliseconds writeStall_;
    TRequestBytes bytes_;
    char buffer_[16384];
    size_t pos_ = 0, len_ = 0;
};

// A request given as text, served as if it had come from a local client; the answer is kept.
class TTextStream : public httplib::Stream {
  public:
    TTextStream(const std::string& request, const TMavHttpServer::TLimits& limits)
        : request_(request), bytes_(limits) {}

    bool is_readable() const override { return pos_ < request_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, request_.size() - pos_);
        if (n == 0)
            return 0;
        if (!bytes_.account(request_.data() + pos_, n))
            return -1;
        std::memcpy(ptr, request_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        answer_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    const TRequestBytes& bytes() const { return bytes_; }
    std::string& answer() { return answer_; }

  private:
    const std::string& request_;
    size_t pos_ = 0;
    TRequestBytes bytes_;
    std::string answer_;
};

}  // namespace httpstreams
