// Replies too long to hold whole: made on a worker thread while the listener sends them.
//
// What the worker writes waits in a buffer of bounded size. A reply that ends within the
// buffer is sent like any other, whole and with its length; a longer one is sent as it comes,
// chunked, the worker waiting whenever the client has not yet taken what is buffered. The
// memory a reply holds is then the buffer, however long the reply.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "mavDelegates.h"

namespace httplib {
struct Response;
}

struct TStreamedReplyLimits {
    // Written but not yet sent; a reply that ends within it is sent whole.
    size_t bufferBytes = 256u << 10;
    // Most bytes handed to the library at once (it copies each write twice to frame it).
    size_t writeBytes = 64u << 10;
    // Longest wait of the worker for the client to take what is buffered; after it the reply
    // is given up as failed.
    std::chrono::milliseconds stall{10000};
};

// Writes the reply into the sink it is given; throws to fail it.
using TReplyProducer = std::function<void(const TTextSink& sink)>;

// Answers response with prefix, what produce writes, and suffix; produce runs on a thread of
// its own. An error produce throws before anything is sent is thrown here, so the caller
// answers it like any other. One thrown later is handed to lateError, and the connection ends
// without the reply's last chunk, so that the client cannot take a cut reply for a whole one.
// The response owns the worker: it waits for it when it goes.
void ServeStreamedReply(httplib::Response& response, const std::string& contentType,
                        std::string prefix, std::string suffix, TReplyProducer produce,
                        std::function<void(const std::string&)> lateError,
                        TStreamedReplyLimits limits = {});
