// An HTTP server on the loopback address that serves each connection on a thread of its own,
// answers one request per connection, remembers the request's header lines in the order they
// arrived (the library keeps them sorted by name), and can drop a connection without answering.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbo {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The connection whose request the calling thread is serving.
class Connection {
  public:
    virtual ~Connection() = default;
    // Name and value of each header line, in the order received.
    virtual HeaderLines headerLines() const = 0;
    // Nothing more is written: the client sees the connection close without an answer.
    virtual void drop() = 0;
};

// The connection served on this thread; nullptr outside a request handler.
Connection* currentConnection();

class RecordingServer : public httplib::Server {
  public:
    RecordingServer();
    // Binds 127.0.0.1 on port (0: any free port) with a full listen backlog; returns the port.
    // Throws when the port cannot be bound.
    int bindLoopback(int port);
    // Accepts connections until stop().
    void run();

  private:
    bool process_and_close_socket(socket_t sock) override;
};

}  // namespace nimbo
