// Replies made on a worker while the listener sends them: whole when they fit the buffer,
// chunked when they do not, failures before the first byte answered as failures, later ones
// never passed off as a whole reply, and a worker that never outlives its client.
#include "mavStreamedReply.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mavHttpServer.h"
#include "testSupport.h"

namespace {

constexpr size_t kBuffer = 4096;

// n bytes of a pattern that shows where a piece went missing or came twice.
std::string patternOf(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; s.size() < n; ++i)
        s += std::to_string(i) + ',';
    s.resize(n);
    return s;
}

class StreamedReply : public ::testing::Test {
  protected:
    void SetUp() override {
        THttpLimits limits;
        limits.writeStall = std::chrono::seconds(2);
        server_ = std::make_unique<TMavHttpServer>(
            [] {},
            [this](const httplib::Request& req, httplib::Response& res) {
                res.set_header("Content-Type", "application/json");
                TReplyProducer produce;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    produce = produce_;
                }
                try {
                    ServeStreamedReply(
                        res, "application/json", req.has_param("jsonp") ? "cb(" : "",
                        req.has_param("jsonp") ? ");" : "", produce,
                        [this](const std::string& message) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            lateErrors_.push_back(message);
                        },
                        limits_);
                    res.status = 200;
                } catch (const std::exception& e) {
                    res.status = 500;
                    res.body = e.what();
                }
            },
            [](const httplib::Request&, httplib::Response& res) { res.status = 405; }, nullptr,
            limits);
        limits_.bufferBytes = kBuffer;
        limits_.stall = std::chrono::seconds(2);
        port_ = freeTcpPort();
        server_->Activate(port_);
    }
    void TearDown() override { server_.reset(); }

    // Writes text in pieces of 1000 bytes, then throws when told.
    void produceText(const std::string& text, const char* thenThrow = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        produce_ = [text, thenThrow](const TTextSink& sink) {
            for (size_t i = 0; i < text.size(); i += 1000)
                sink(std::string_view(text).substr(i, 1000));
            if (thenThrow)
                throw std::runtime_error(thenThrow);
        };
    }

    // Writes until the sink refuses, then says so.
    void produceEndlessly() {
        std::lock_guard<std::mutex> lock(mutex_);
        produce_ = [this](const TTextSink& sink) {
            const std::string piece(1000, 'x');
            try {
                for (;;)
                    sink(piece);
            } catch (...) {
                stopped_ = true;
                throw;
            }
        };
    }

    std::vector<std::string> lateErrors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lateErrors_;
    }

    std::unique_ptr<TMavHttpServer> server_;
    int port_ = 0;
    TStreamedReplyLimits limits_;  // set before the listener starts
    TReplyProducer produce_;        // under mutex_
    std::mutex mutex_;
    std::vector<std::string> lateErrors_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

TEST_F(StreamedReply, AReplyThatFitsIsSentWholeAndALongerOneAsItComes) {
    struct Case {
        size_t size;
        bool jsonp;
        bool chunked;
    };
    const Case cases[] = {
        {0, false, false},         {0, true, false},          {100, false, false},
        {kBuffer - 1, true, false}, {kBuffer * 10 + 7, false, true}, {kBuffer * 10 + 7, true, true},
        {kBuffer * 300, false, true},
    };
    httplib::Client client("127.0.0.1", port_);
    for (const Case& c : cases) {
        const std::string text = patternOf(c.size);
        produceText(text);
        auto r = client.Get(c.jsonp ? "/reply?jsonp=1" : "/reply");
        const std::string what = std::to_string(c.size) + (c.jsonp ? " jsonp" : "");
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->status, 200) << what;
        EXPECT_EQ(r->body, c.jsonp ? "cb(" + text + ");" : text) << what;
        EXPECT_EQ(r->get_header_value("Transfer-Encoding"), c.chunked ? "chunked" : "") << what;
        EXPECT_EQ(r->has_header("Content-Length"), !c.chunked) << what;
        EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u) << what;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << what;
    }
    EXPECT_TRUE(lateErrors().empty());
}

// Until the first byte is sent a failure is the caller's to answer; after it, the reply is cut
// off before its end, so that no client takes it for a whole one.
TEST_F(StreamedReply, FailuresBeforeTheFirstByteAreAnsweredAndLaterOnesCutTheReply) {
    httplib::Client client("127.0.0.1", port_);
    for (size_t before : {size_t(0), kBuffer / 2}) {
        produceText(patternOf(before), "no such account");
        auto r = client.Get("/reply");
        ASSERT_TRUE(r) << before;
        EXPECT_EQ(r->status, 500) << before;
        EXPECT_EQ(r->body, "no such account") << before;
    }
    EXPECT_TRUE(lateErrors().empty());

    produceText(patternOf(kBuffer * 20), "disk gone");
    auto cut = client.Get("/reply");
    EXPECT_FALSE(cut);
    ASSERT_TRUE(waitUntil([&] { return !lateErrors().empty(); }));
    EXPECT_EQ(lateErrors(), std::vector<std::string>{"disk gone"});
}

// A client that goes away, or one that stops reading, stops the worker: it never writes on
// for nobody, nor holds what it reads from (a database transaction) for ever.
TEST_F(StreamedReply, TheWorkerStopsWhenTheClientGoesOrStopsReading) {
    for (bool closeEarly : {true, false}) {
        stopped_ = false;
        produceEndlessly();
        const int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /reply HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        char head[256];
        ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);  // the reply has begun
        if (closeEarly)
            ::close(fd);
        EXPECT_TRUE(waitUntil([&] { return stopped_.load(); })) << closeEarly;
        if (!closeEarly)
            ::close(fd);
    }
    // A request whose answer has no body (HEAD) stops its worker too.
    stopped_ = false;
    produceEndlessly();
    httplib::Client client("127.0.0.1", port_);
    auto head = client.Head("/reply");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(waitUntil([&] { return stopped_.load(); }));
    server_->Deactivate();
}

// Closing the listener while replies are being sent ends them and their workers.
TEST_F(StreamedReply, DeactivatingTheListenerEndsRepliesUnderWay) {
    produceEndlessly();
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /reply HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char head[256];
    ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
    server_->Deactivate();  // returns only once every connection thread, and worker, has ended
    EXPECT_TRUE(stopped_);
    ::close(fd);
}
