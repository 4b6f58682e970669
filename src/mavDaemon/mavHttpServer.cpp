#include "mavHttpServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>

namespace {

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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

// Runs every accepted connection on a thread of its own; shutdown() joins them all.
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    explicit ThreadPerConnection(std::function<void()> onConnect)
        : onConnect_(std::move(onConnect)) {}

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reapFinished();
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        w->thread = std::thread([this, w, fn = std::move(fn)] {
            try {
                if (onConnect_)
                    onConnect_();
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

    std::function<void()> onConnect_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace

class TMavHttpServer::Listener : public httplib::Server {
  public:
    // The library's backlog of 5 stalls bursts of connections; widen it after binding.
    bool bindWithBacklog(const std::string& host, int port) {
        if (!bind_to_port(host, port))
            return false;
        ::listen(svr_sock_, SOMAXCONN);
        return true;
    }
    // Runs the accept loop on the calling thread until stop().
    void run() {
        listen_after_bind();
        ended = true;
    }
    // Set once the accept loop has returned.
    std::atomic<bool> ended{false};
};

TMavHttpServer::TMavHttpServer(ConnectHandler onConnect, Handler onGetHeadPost, Handler onOther)
    : onConnect_(std::move(onConnect)),
      onGetHeadPost_(std::move(onGetHeadPost)),
      onOther_(std::move(onOther)) {}

TMavHttpServer::~TMavHttpServer() {
    Deactivate();
}

bool TMavHttpServer::IsAllowedHost(const std::string& hostHeader) {
    std::string host = hostHeader;
    if (host.empty())
        return true;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos)
            return false;
        std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        return host.substr(0, close + 1) == "[::1]";
    }
    auto colon = host.find(':');
    if (colon != std::string::npos)
        host.resize(colon);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    if (host == "127.0.0.1" || iequals(host, "localhost"))
        return true;
    const std::string suffix = ".localhost";
    return host.size() > suffix.size() && iequals(host.substr(host.size() - suffix.size()), suffix);
}

std::unique_ptr<TMavHttpServer::Listener> TMavHttpServer::makeListener() {
    auto svr = std::make_unique<Listener>();
    svr->new_task_queue = [this] { return new ThreadPerConnection(onConnect_); };
    svr->set_keep_alive_max_count(1);
    svr->set_payload_max_length(kMaxBodyBytes);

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
    };
    auto refuseHost = [](const httplib::Request& req, httplib::Response& res) {
        if (IsAllowedHost(req.get_header_value("Host")))
            return false;
        res.status = 403;
        res.set_content("Host not allowed", "text/plain");
        return true;
    };
    // Every request the library can parse passes here before its body is read.
    svr->set_pre_routing_handler(
        [this, refuseHost, adjustRequest](const httplib::Request& req, httplib::Response& res) {
            adjustRequest(req);
            if (refuseHost(req, res))
                return httplib::Server::HandlerResponse::Handled;
            if (!isGetHeadPost(req.method)) {
                onOther_(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        onGetHeadPost_(req, res);
    };
    svr->Get(".*", serve);
    svr->Post(".*", serve);
    // Methods the library does not know never reach routing; they end here. The handler also
    // sees every reply with an error status, which it leaves alone.
    httplib::Server::HandlerWithResponse onError =
        [this, refuseHost, adjustRequest](const httplib::Request& req, httplib::Response& res) {
            adjustRequest(req);
            if (req.method.empty() || isKnownMethod(req.method))
                return httplib::Server::HandlerResponse::Unhandled;
            res = httplib::Response();
            if (!refuseHost(req, res))
                onOther_(req, res);
            return httplib::Server::HandlerResponse::Handled;
        };
    svr->set_error_handler(onError);
    return svr;
}

void TMavHttpServer::Activate(int port) {
    if (Active())
        return;
    auto v4 = makeListener();
    if (!v4->bindWithBacklog("127.0.0.1", port))
        throw std::runtime_error("Could not bind to 127.0.0.1:" + std::to_string(port));
    listeners_.push_back(std::move(v4));
    auto v6 = makeListener();
    if (v6->bindWithBacklog("::1", port))
        listeners_.push_back(std::move(v6));
    for (auto& l : listeners_) {
        Listener* svr = l.get();
        threads_.emplace_back([svr] { svr->run(); });
    }
    // stop() does nothing to a listener whose loop has not started yet, and Deactivate() would
    // then wait for ever: wait until every loop runs, however slowly its thread gets going.
    for (auto& l : listeners_)
        while (!l->is_running() && !l->ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TMavHttpServer::Deactivate() {
    for (auto& l : listeners_)
        l->stop();
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
    listeners_.clear();
}
