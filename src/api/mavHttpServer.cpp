#include "mavHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <system_error>

#include "mavHttpRequestStreams.h"
#include "mavPeerUid.h"
#include "mavRequestChecks.h"

namespace {

using namespace httpstreams;  // Clock and the request streams

// Set on the accepting thread while it turns a connection away itself (no thread to spare).
thread_local bool tRefuseConnection = false;
// The request being served has a body that was not read (yet).
thread_local bool tBodyPending = false;

bool isGetHeadPost(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "POST";
}

// Methods the library routes itself; any other one only reaches the error handler.
bool isKnownMethod(const std::string& method) {
    static const char* known[] = {"GET",     "HEAD",  "POST",  "PUT",     "DELETE",
                                  "OPTIONS", "PATCH", "TRACE", "CONNECT", "PRI"};
    return std::any_of(std::begin(known), std::end(known),
                       [&](const char* m) { return method == m; });
}

std::string plainReply(int status, const char* reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Writes what fits into the socket's buffer without waiting (a fresh socket takes a short reply).
void sendNow(int sock, const std::string& data) {
    [[maybe_unused]] ssize_t n = ::send(sock, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Closes without waiting. What the client already sent is read first: closing with unread data
// would reset the connection, and the client might lose the answer.
void closeNow(int sock) {
    char sink[4096];
    while (::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
}

// Ends our side, then reads and drops what the client still sends for a while: closing with
// unread data would reset the connection and the client might never see the answer.
void lingerAndClose(int sock, std::chrono::milliseconds linger) {
    ::shutdown(sock, SHUT_WR);
    const auto end = Clock::now() + linger;
    char sink[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{sock, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        if (::recv(sock, sink, sizeof sink, 0) <= 0)
            break;
    }
    ::close(sock);
}

// The stream of the request being served on this thread.
thread_local const TRequestBytes* tCurrent = nullptr;

// One thread per connection, at most `max` at once. A connection beyond that, or one for which
// no thread can be started, is turned away on the accepting thread with a 503 instead.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(size_t max) : max_(max) {}

    void enqueue(std::function<void()> fn) override {
        auto job = std::make_shared<std::function<void()>>(std::move(fn));
        std::unique_lock<std::mutex> lock(mutex_);
        reapFinished();
        if (workers_.size() < max_) {
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            try {
                w->thread = std::thread([w, job] {
                    try {
                        (*job)();
                    } catch (...) {
                    }
                    w->done = true;
                });
                workers_.push_back(std::move(worker));
                return;
            } catch (const std::system_error&) {
                // No thread to be had: refused below like a connection over the bound.
            }
        }
        lock.unlock();
        tRefuseConnection = true;
        (*job)();
        tRefuseConnection = false;
    }

    void shutdown() override {
        std::list<std::unique_ptr<Worker>> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers)
            if (w->thread.joinable())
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

    size_t max_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

// A declared Content-Length above max (digits only; anything else is left to the library).
bool declaredTooLarge(const httplib::Request& req, size_t max) {
    if (!req.has_header("Content-Length"))
        return false;
    const std::string value = req.get_header_value("Content-Length");
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoull(value) > max;
}

// A listening socket on the numeric address host and port that no other socket can share, or -1
// with errno set. SO_REUSEADDR alone lets a restart bind again past the connections of the last
// run still in TIME_WAIT; on Linux it lets no second socket listen on the same address and port
// (SO_REUSEPORT, which the library would set, would let one).
int listenAlone(const std::string& host, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        errno = EINVAL;
        return -1;
    }
    const int sock = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    const int yes = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        (address.ss_family == AF_INET6 &&
         ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0) ||
        ::bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(sock, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(sock);
        errno = error;
        return -1;
    }
    return sock;
}

// The system has no IPv6 loopback address: IPv6 sockets are not supported, or ::1 is not
// configured (bind's EADDRNOTAVAIL). Any other failure means the address is there but taken.
bool noIpv6Loopback(int bindError) {
    return bindError == EAFNOSUPPORT || bindError == EADDRNOTAVAIL;
}

std::string addressText(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool hasBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding"))
        return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
}

}  // namespace

class TMavHttpServer::Listener : public httplib::Server {
  public:
    explicit Listener(TMavHttpServer& owner) : owner_(owner) {}

    // Listens on host and port alone, with a full backlog (the library's is 5, which stalls
    // bursts of connections). False with errno set when the address cannot be had.
    bool bindAlone(const std::string& host, int port) {
        const int sock = listenAlone(host, port);
        if (sock < 0)
            return false;
        svr_sock_ = sock;
        return true;
    }

    // Closes the socket of a bindAlone() whose accept loop never ran (the library closes it
    // only when the loop stops).
    void closeUnused() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET)
            ::close(sock);
    }

    // Reads one request from strm, routes it and writes the answer.
    void serve(httplib::Stream& strm) {
        bool closed = false;
        process_request(strm, true, closed, nullptr);
    }

  private:
    bool process_and_close_socket(socket_t sock) override {
        owner_.serveConnection(*this, sock);
        return true;
    }

    TMavHttpServer& owner_;
};

struct TMavHttpServer::TSlot {
    std::string host;
    int port = 0;
    std::unique_ptr<Listener> listener;
    std::thread thread;
    std::atomic<bool> finished{false};
};

TMavHttpServer::TMavHttpServer(ConnectHandler onConnect, Handler onGetHeadPost, Handler onOther,
                               TLogMsgDelegate log, TLimits limits)
    : onConnect_(std::move(onConnect)),
      onGetHeadPost_(std::move(onGetHeadPost)),
      onOther_(std::move(onOther)),
      log_(std::move(log)),
      limits_(limits) {}

TMavHttpServer::~TMavHttpServer() {
    Deactivate();
}

std::string_view TMavHttpServer::CurrentRequestHead() {
    return tCurrent ? tCurrent->head() : std::string_view();
}

std::vector<std::string> TMavHttpServer::HeaderValuesAsSent(const httplib::Request& request,
                                                            const char* name) {
    const std::string_view head = CurrentRequestHead();
    if (!head.empty())
        return RawHeaderValues(head, name);
    std::vector<std::string> values;
    for (size_t i = 0, n = request.get_header_value_count(name); i < n; ++i)
        values.push_back(request.get_header_value(name, i));
    return values;
}

std::string TMavHttpServer::ServeText(const std::string& request) {
    auto listener = makeListener();
    TTextStream stream(request, limits_);
    tCurrent = &stream.bytes();
    tBodyPending = false;
    try {
        listener->serve(stream);
    } catch (...) {
    }
    tCurrent = nullptr;
    return std::move(stream.answer());
}

void TMavHttpServer::log(const std::string& msg) const {
    if (log_)
        log_(msg);
}

void TMavHttpServer::trackSocket(int sock, bool live) {
    std::lock_guard<std::mutex> lock(socketsMutex_);
    if (live)
        liveSockets_.insert(sock);
    else
        liveSockets_.erase(sock);
}

void TMavHttpServer::serveConnection(Listener& listener, int sock) {
    const auto start = Clock::now();
    if (tRefuseConnection || stopping_) {
        if (!stopping_)
            sendNow(sock, plainReply(503, "Service Unavailable", "Too many connections"));
        closeNow(sock);
        return;
    }
    trackSocket(sock, true);
    const auto uid = LoopbackPeerUid(sock);
    if (!uid || *uid != ::getuid()) {
        const unsigned who = uid ? static_cast<unsigned>(*uid) : ~0u;
        bool first;
        {
            std::lock_guard<std::mutex> lock(refusedUsersMutex_);
            first = refusedUsers_.insert(who).second;
        }
        if (first)
            log(uid ? "Refused a connection from user " + std::to_string(who)
                    : std::string("Refused a connection whose user could not be told"));
        sendNow(sock, plainReply(403, "Forbidden", "Not allowed"));
        trackSocket(sock, false);
        lingerAndClose(sock, limits_.linger);
        return;
    }

    TConnectionStream stream(sock, start, limits_);
    tCurrent = &stream.bytes();
    tBodyPending = false;
    try {
        if (onConnect_)
            onConnect_();
        listener.serve(stream);
    } catch (...) {
        // The library answers what it can; nothing may end the connection's thread abruptly.
    }
    tCurrent = nullptr;
    trackSocket(sock, false);
    if (tBodyPending) {
        lingerAndClose(sock, limits_.linger);
    } else {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    releaser_.ask();
}

std::unique_ptr<TMavHttpServer::Listener> TMavHttpServer::makeListener() {
    auto svr = std::make_unique<Listener>(*this);
    const size_t maxConnections = limits_.maxConnections;
    svr->new_task_queue = [maxConnections] { return new ConnectionThreads(maxConnections); };
    svr->set_keep_alive_max_count(1);
    svr->set_payload_max_length(limits_.maxBodyBytes);

    // The request object is the server's own non-const one, handed to the handlers as const.
    // - Replies go out as they are, never compressed: the library would otherwise compress
    //   any JSON or text body for a client that offers it, which costs minutes on a search
    //   answer of hundreds of megabytes sent over loopback.
    // - A POST without Content-Length or chunked framing has no body; the library would wait
    //   for the client to close the connection instead, so the request gets an explicit zero.
    auto adjustRequest = [](const httplib::Request& req) {
        auto& request = const_cast<httplib::Request&>(req);
        request.headers.erase("Accept-Encoding");
        if (request.method == "POST" && !request.has_header("Content-Length") &&
            !request.has_header("Transfer-Encoding"))
            request.headers.emplace("Content-Length", "0");
        tBodyPending = hasBody(request);
    };
    // The Host header as the client wrote it: the library's copy is percent-decoded.
    auto refuseHost = [](httplib::Response& res) {
        const auto hosts = RawHeaderValues(CurrentRequestHead(), "Host");
        if (hosts.empty() || (hosts.size() == 1 && IsAllowedHost(hosts[0])))
            return false;
        res.status = 403;
        res.set_content("Host not allowed", "text/plain");
        return true;
    };
    const size_t maxBody = limits_.maxBodyBytes;
    auto refuseLength = [maxBody](const httplib::Request& req, httplib::Response& res) {
        if (!declaredTooLarge(req, maxBody))
            return false;
        res.status = 413;
        res.set_content("Request body too large", "text/plain");
        return true;
    };
    // Every request the library can parse passes here before its body is read.
    svr->set_pre_routing_handler([this, refuseHost, refuseLength, adjustRequest](
                                     const httplib::Request& req, httplib::Response& res) {
        adjustRequest(req);
        if (refuseHost(res) || refuseLength(req, res))
            return httplib::Server::HandlerResponse::Handled;
        if (!isGetHeadPost(req.method)) {
            onOther_(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        onGetHeadPost_(req, res);
    });
    // POST bodies are read here, whatever their framing or compression, and never beyond the
    // limit; form fields are parsed up to the same limit.
    svr->Post(".*", [this, maxBody](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        auto& request = const_cast<httplib::Request&>(req);
        bool tooLarge = false;
        size_t seen = 0;
        auto receive = [&](const char* data, size_t n) {
            if (n > maxBody - seen) {
                tooLarge = true;
                return false;
            }
            seen += n;
            if (!req.is_multipart_form_data())
                request.body.append(data, n);
            return true;
        };
        const bool read = req.is_multipart_form_data()
                              ? reader([](const httplib::MultipartFormData&) { return true; },
                                       receive)
                              : reader(receive);
        if (tooLarge) {
            res = httplib::Response();
            res.status = 413;
            res.set_content("Request body too large", "text/plain");
            return;
        }
        if (!read) {
            res = httplib::Response();
            res.status = 400;
            res.set_content("Could not read the request body", "text/plain");
            return;
        }
        tBodyPending = false;
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
            httplib::detail::parse_query_text(request.body, request.params);
        onGetHeadPost_(req, res);
    });
    // Methods the library does not know never reach routing; they end here. The handler also
    // sees every reply with an error status, which it leaves alone.
    httplib::Server::HandlerWithResponse onError =
        [this, refuseHost, adjustRequest](const httplib::Request& req, httplib::Response& res) {
            if (req.method.empty() || isKnownMethod(req.method))
                return httplib::Server::HandlerResponse::Unhandled;
            adjustRequest(req);
            res = httplib::Response();
            if (!refuseHost(res))
                onOther_(req, res);
            return httplib::Server::HandlerResponse::Handled;
        };
    svr->set_error_handler(onError);
    return svr;
}

bool TMavHttpServer::Active() const {
    return !slots_.empty();
}

void TMavHttpServer::Activate(int port) {
    if (Active())
        return;
    stopping_ = false;
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto slot = std::make_unique<TSlot>();
        slot->host = host;
        slot->port = port;
        slot->listener = makeListener();
        if (!slot->listener->bindAlone(host, port)) {
            const int error = errno;
            if (slot->host == "::1" && noIpv6Loopback(error))
                continue;
            // Either address held by another program would be its page for the browser's
            // "localhost": the agent serves both or neither.
            for (auto& bound : slots_)
                bound->listener->closeUnused();
            slots_.clear();
            throw std::runtime_error("Could not bind to " + addressText(host, port) + ": " +
                                     std::strerror(error));
        }
        slots_.push_back(std::move(slot));
    }
    for (auto& s : slots_) {
        TSlot* slot = s.get();
        slot->thread = std::thread([this, slot] {
            for (;;) {
                slot->listener->listen_after_bind();
                if (stopping_)
                    break;
                log("HTTP listener on " + slot->host + " port " + std::to_string(slot->port) +
                    " stopped; starting it again");
                while (!stopping_ && !slot->listener->bindAlone(slot->host, slot->port))
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (stopping_)
                    break;
            }
            slot->finished = true;
        });
    }
    // stop() does nothing to a listener whose loop has not started yet, and Deactivate() would
    // then wait for ever: wait until every loop runs, however slowly its thread gets going.
    for (auto& s : slots_)
        while (!s->listener->is_running() && !s->finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TMavHttpServer::Deactivate() {
    if (!Active())
        return;
    stopping_ = true;
    for (auto& s : slots_)
        s->listener->stop();
    {
        // Connections still reading or writing end now; handlers that run finish on their own.
        std::lock_guard<std::mutex> lock(socketsMutex_);
        for (int sock : liveSockets_)
            ::shutdown(sock, SHUT_RDWR);
    }
    for (auto& s : slots_) {
        // A loop between a restart's bind and its accept loop misses the first stop().
        while (!s->finished) {
            s->listener->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s->thread.join();
    }
    slots_.clear();
}
