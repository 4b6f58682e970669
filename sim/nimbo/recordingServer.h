// An HTTP server on the loopback address that serves each connection on a thread of its own,
// keeps connections alive between requests (up to MAX_REQUESTS_PER_CONNECTION requests, closed
// after IDLE_TIMEOUT_SECONDS without one, and not kept at all while MAX_KEPT_CONNECTIONS are
// open), remembers each request's header lines in the order they arrived (the library keeps
// them sorted by name), and can drop a connection without answering.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nimbo {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The connection whose request the calling thread is serving.
class Connection {
  public:
    virtual ~Connection() = default;
    // Name and value of each header line of the request being served, in the order received.
    virtual HeaderLines headerLines() const = 0;
    // The connection's number, counted from 1 in the order the server accepted them.
    virtual uint64_t number() const = 0;
    // Nothing more is written: the client sees the connection close without an answer.
    virtual void drop() = 0;
};

// The connection served on this thread; nullptr outside a request handler.
Connection* currentConnection();

class RecordingServer : public httplib::Server {
  public:
    static constexpr size_t MAX_REQUESTS_PER_CONNECTION = 1000;
    static constexpr int IDLE_TIMEOUT_SECONDS = 5;
    static constexpr int MAX_KEPT_CONNECTIONS = 64;

    RecordingServer();
    ~RecordingServer() override;
    // Binds 127.0.0.1 on port (0: any free port) with a full listen backlog; returns the port.
    // Throws when the port cannot be bound.
    int bindLoopback(int port);
    // Accepts connections until stop().
    void run();
    // Stops accepting, ends the waits of kept connections for their next request and returns
    // once every connection has ended.
    void stop();

  private:
    bool process_and_close_socket(socket_t sock) override;

    int stopPipe_[2] = {-1, -1};  // readable once stop() was called
    std::atomic<uint64_t> accepted_{0};
    std::atomic<int> open_{0};
};

}  // namespace nimbo
