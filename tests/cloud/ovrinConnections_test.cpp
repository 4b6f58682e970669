/*
 * Tests how TOvrin ends requests that stall and how it behaves when many threads share one client.
 * Most tests use the OvrinWithSim fixture and add delays with sim.fault. OvrinUnaccepted builds a
 * raw loopback listener whose queue is already full, so the client's connect is left waiting.
 * OvrinScripted runs a small httplib server; before each call, the test sets the next status, body
 * and content type with script(). The timing checks depend on setTimeouts being called before the
 * request, and on abortRequests arriving from a second thread while sendTest is blocked.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cloud/ovrinFixture.h"

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Time-outs, aborts and one request at a time.

// Sends a test request that another thread aborts while it waits (as the agent's close does);
// the request answers nothing. How long the request took.
std::chrono::steady_clock::duration sendAbortedWhileWaiting(TOvrin& ov, const std::string& text) {
    const auto started = std::chrono::steady_clock::now();
    // The 300 ms sleep lets sendTest reach its blocking wait before the abort. Callers compare the
    // returned duration with 3 s, far below the 20 s waits they set up, so a quick return can only
    // come from the abort.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ov.abortRequests();
    });
    EXPECT_EQ(ov.sendTest(text), "");
    // The aborter is joined before the clock is read again, so the thread never outlives the
    // client it refers to.
    aborter.join();
    return std::chrono::steady_clock::now() - started;
}

// The connect limit is 1000 ms and the read limit 300 ms, against a 5000 ms delay, so the read
// gives up first: the text is empty, the code is 0 and the log names the read failure. The
// follow-up request on the same path is then expected to get its answer.
TEST_F(OvrinWithSim, AStalledServiceEndsInTheReadTimeOut) {
    ov.setTimeouts(std::chrono::milliseconds(1000), std::chrono::milliseconds(300));
    sim.fault({{"path", "/api/test"}, {"delayMs", 5000}});
    EXPECT_EQ(ov.sendTest("late"), "");
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_TRUE(log.contains("Failed to read connection"));
    // The next request is answered as usual.
    EXPECT_EQ(ov.sendTest("on time"), "on time");
}

// The agent is closing: a request waiting for its answer ends at once, and nothing later is sent.
TEST_F(OvrinWithSim, AbortEndsTheRunningRequestAndRefusesLaterOnes) {
    // A 20 s delay keeps the request waiting far longer than the 3 s bound, so only the abort can
    // end it in time.
    sim.fault({{"path", "/api/test"}, {"delayMs", 20000}});
    EXPECT_LT(sendAbortedWhileWaiting(ov, "waiting"), std::chrono::seconds(3));
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_TRUE(log.contains("Request cancelled: the agent is closing"));
    sim.onlyRequest();

    // After an abort, a plain post and a sign-in are both expected to fail with no response code.
    EXPECT_EQ(ov.sendTest("after"), "");
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_FALSE(ov.tokenSignIn("agent-1", "token-QRS-1"));
    EXPECT_EQ(sim.simGet("requests").size(), 1u);
}

// A service that takes no connection (its backlog full): a request waits in its connect.
class OvrinUnaccepted : public ::testing::Test {
  protected:
    // Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back. A
    // backlog of 0 plus eight queued connects that are never accepted leave the client's own
    // connect waiting, as the tests below expect.
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ASSERT_EQ(::listen(listener_, 0), 0);
        // Fill the queue of connections the service never accepts.
        for (int i = 0; i < 8; ++i) {
            // Each socket is non-blocking so its connect returns at once instead of stalling
            // SetUp. The result is ignored because only the queued attempt matters.
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            queued_.push_back(s);
        }
        // The pause lets the queued handshakes settle before a test connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        credentials_.nimboHost = "127.0.0.1";
        // sin_port is in network byte order, hence ntohs.
        credentials_.nimboPort = ntohs(address.sin_port);
    }
    void TearDown() override {
        // Closing the queued sockets and the listener releases every descriptor SetUp opened.
        // listener_ keeps -1 if socket() failed.
        for (int s : queued_)
            ::close(s);
        if (listener_ >= 0)
            ::close(listener_);
    }

    int listener_ = -1;
    std::vector<int> queued_;
    TMavCredentials credentials_;
    LogCapture log_;
};

// The abort ends the wait of a connect.
TEST_F(OvrinUnaccepted, AbortEndsAConnectThatWaits) {
    // Both time-outs are 20 s, so only the abort can end the wait within 3 s.
    TOvrin ov(credentials_, log_.delegate());
    ov.setTimeouts(std::chrono::seconds(20), std::chrono::seconds(20));
    EXPECT_LT(sendAbortedWhileWaiting(ov, "x"), std::chrono::seconds(3));
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_TRUE(log_.contains("Request cancelled: the agent is closing"));
}

// The connect time-out ends the wait, as a request that got no answer.
TEST_F(OvrinUnaccepted, AConnectEndsInTheConnectTimeOut) {
    TOvrin ov(credentials_, log_.delegate());
    // A 300 ms connect limit with a 20 s read limit: the log must name the connect time-out and
    // not the read failure, which shows the connect stage is the one that gave up.
    ov.setTimeouts(std::chrono::milliseconds(300), std::chrono::seconds(20));
    EXPECT_EQ(ov.sendTest("x"), "");
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_TRUE(log_.contains("Connection timed out"));
    EXPECT_FALSE(log_.contains("Failed to read connection"));
}

// Eight threads each run twelve rounds of a test post and an item save on one client. 8 × 12 = 96
// saves, so the sim must hold 96 items. Any echo that differs from its own text, or any save not
// answered 201, counts in wrong.
TEST_F(OvrinWithSim, OperationsFromManyThreadsRunOneAtATime) {
    signIn();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 12; ++n) {
                const std::string text = "thread " + std::to_string(t) + " #" + std::to_string(n);
                if (ov.sendTest(text) != text)
                    ++wrong;
                // t*100+n keeps every url distinct because n stays below 100; for example, thread
                // 3 round 7 gives x307.
                TOvContentItem item = makeItem("x" + std::to_string(t * 100 + n), text);
                // The header is put every round, so these calls run alongside other threads'
                // requests as well.
                ov.putHeader("skypeHandle", "alice");
                if (ov.saveContentItem(item) != 201)
                    ++wrong;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(sim.simGet("items").size(), 96u);
}

// ---------------------------------------------------------------------------------------------
// Against a server of the test's own, for answers nimbo-sim does not give.

class ScriptedServer {
  public:
    // One handler serves any GET or POST path. The server binds a random loopback port and listens
    // on its own thread. The loop waits for is_running so that no test connects before the server
    // is listening.
    ScriptedServer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
        });
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
        });
        // bind_to_any_port returns the port it chose, which the fixture passes into the
        // credentials.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop makes listen_after_bind return, which lets the join finish.
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }
    // Sets the answer for every following request until the next call. The mutex keeps the server
    // thread from reading these fields while the test writes them.
    void script(int status, std::string body, std::string contentType = "application/json") {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        contentType_ = std::move(contentType);
    }
    // The HTTP version of the most recent request, for example "HTTP/1.1".
    std::string lastVersion() {
        std::lock_guard<std::mutex> lock(mutex_);
        return version_;
    }
    int port() const { return port_; }

  private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        version_ = req.version;
        res.status = status_;
        res.set_content(body_, contentType_.c_str());
    }

    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    int status_ = 200;
    // Until script is called, requests get status 200 with an empty text/plain body.
    std::string body_, contentType_ = "text/plain";
    std::string version_;
    int port_ = 0;
};

class OvrinScripted : public ::testing::Test {
  protected:
    // server is declared before credentials and ov, so it is built first and its port is known
    // when the credentials are made. ov gets no log delegate.
    OvrinScripted() : credentials(AliceCredentials(server.port())), ov(credentials, nullptr) {}

    // A complete profile answer. Later scripts replace it, so tests call this before scripting
    // their own answer.
    void signIn() {
        server.script(200, R"({"id":"agent-1","email":"e","feather":"f","firstName":"A",
                             "lastName":"L","ownedFeeds":[]})");
        ASSERT_TRUE(ov.tokenSignIn("agent-1", "t"));
    }

    ScriptedServer server;
    TMavCredentials credentials;
    TOvrin ov;
};

// A 201 answer copies its id into the item, and the request goes out as HTTP/1.1. For the same
// call, a 200 answer is expected to throw and a 403 to return its status. In both cases the item
// keeps id 7.
TEST_F(OvrinScripted, ItemTakesTheIdOfA2xxAnswer) {
    signIn();
    TOvContentItem item = makeItem("x1", "hi");
    server.script(201, R"({"url":"x1","id":"7"})");
    EXPECT_EQ(ov.saveContentItem(item), 201);
    EXPECT_EQ(item.id, "7");
    EXPECT_EQ(server.lastVersion(), "HTTP/1.1");

    server.script(200, R"({"id":"8"})");
    EXPECT_THROW(ov.saveContentItem(item), std::runtime_error);
    EXPECT_EQ(item.id, "7");
    server.script(403, R"({"url":"x1","id":"9"})");
    EXPECT_EQ(ov.saveContentItem(item), 403);
    EXPECT_EQ(item.id, "7");
}

// Each answer is missing profile fields or is not JSON. The sign-in gives no profile, the profile
// held from signIn() stays, and its feather stays in the credentials.
TEST_F(OvrinScripted, SignInAnswerThatIsNoProfileGivesNone) {
    signIn();
    auto held = ov.agent();
    for (const char* answer : {"{}", "not json", R"({"id":"x","email":"e"})"}) {
        server.script(200, answer);
        EXPECT_FALSE(ov.tokenSignIn("agent-1", "t")) << answer;
        EXPECT_EQ(ov.agent(), held);
    }
    EXPECT_EQ(credentials.feather, "f");
}

// A 200 with an incomplete profile throws, while a 500 gives an empty result instead.
TEST_F(OvrinScripted, ProfileAnswerThatIsNoProfileFails) {
    server.script(200, R"({"id":"agent-1"})");
    EXPECT_THROW(ov.getAgentProfile("agent-1", "f"), std::runtime_error);
    server.script(500, "");
    EXPECT_FALSE(ov.getAgentProfile("agent-1", "f"));
}

// A body in ISO-8859-1 is expected back as the UTF-8 form of the same text. A body already in
// UTF-8 comes back unchanged.
TEST_F(OvrinScripted, AnswerTextIsDecodedWithItsCharacterSet) {
    server.script(200, "caf\xe9", "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(ov.sendTest("x"), "caf\xc3\xa9");
    server.script(200, "caf\xc3\xa9", "text/plain; charset=utf-8");
    EXPECT_EQ(ov.sendTest("x"), "caf\xc3\xa9");
}

}  // namespace
