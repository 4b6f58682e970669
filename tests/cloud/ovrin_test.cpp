#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "cloud/nimboSimFixture.h"
#include "ovJson.h"
#include "ovrin.h"
#include "testSupport.h"

namespace {

using nlohmann::json;

// Checks lines against patterns (regular expressions), one for one.
void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i << ": " << lines[i] << "\n  expected: " << patterns[i];
}

std::string hmacSha1(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    char hex[3];
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string headerValue(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name)
            return h[1];
    return "<none>";
}

TMavCredentials aliceCredentials(int port) {
    TMavCredentials c;
    c.nimboHost = "127.0.0.1";
    c.nimboPort = port;
    c.apiKey = "key-1";
    c.apiSecret = "secret-XYZ-1";
    c.nimboId = "N-1";
    c.accessToken = "token-QRS-1";
    return c;
}

TOvContentItem makeItem(const std::string& url, const std::string& content) {
    TOvContentItem item;
    item.url = url;
    item.content = content;
    item.owner = "agent-1";
    item.author = std::make_unique<TOvAuthor>();
    item.author->name = "Bob";
    return item;
}

// ---------------------------------------------------------------------------------------------
// URLs, header list, signature: no service needed.

TEST(OvrinUrls, BaseUrlFollowsThePort) {
    const std::pair<int32_t, std::string> table[] = {
        {80, "http://h/api"},   {8080, "http://h:8080/api"}, {0, "http://h:0/api"},
        {443, "https://h/api"}, {81, "http://h:81/api"},
    };
    for (const auto& [port, expected] : table) {
        TMavCredentials c;
        c.nimboHost = "h";
        c.nimboPort = port;
        TOvrin ov(c, nullptr);
        EXPECT_EQ(ov.getEndpoint(""), expected) << port;
        EXPECT_EQ(ov.getEndpoint("/test"), expected + "/test") << port;
    }
    // New credentials bring their own host.
    TMavCredentials first, second;
    first.nimboHost = "one";
    first.nimboPort = 80;
    second.nimboHost = "two";
    second.nimboPort = 9000;
    TOvrin ov(first, nullptr);
    ov.setCredentials(second);
    EXPECT_EQ(ov.baseUrl(), "http://two:9000/api");
}

TEST(OvrinUrls, PlaceholdersAreFilledFromPairs) {
    TMavCredentials c;
    c.nimboHost = "h";
    c.nimboPort = 80;
    TOvrin ov(c, nullptr);
    EXPECT_EQ(ov.getEndpoint("/content/post/{agent}/{feather}", "A 1", "F"),
              "http://h/api/content/post/A 1/F");
    EXPECT_EQ(ov.getEndpoint("/x/{agent}/{other}/{agent}", std::vector<std::string>{"agent=a=b"}),
              "http://h/api/x/a=b/{other}/a=b");
    EXPECT_EQ(ov.getEndpoint("/x/{Agent}", std::vector<std::string>{"agent=a"}),
              "http://h/api/x/{Agent}");
    TOvAgent agent;
    agent.id = "agent-1";
    agent.feather = "feather-1";
    EXPECT_EQ(ov.getEndpoint("/feed/{agent}/{feather}", agent),
              "http://h/api/feed/agent-1/feather-1");
}

TEST(OvrinHeaders, PutKeepsPlacesAndReplacesWithoutRegardToCase) {
    TMavCredentials c;
    TOvrin ov(c, nullptr);
    ov.putHeader("skypeHandle", "alice");
    ov.putHeader("X-One", "1");
    ov.putHeader("SkypeHandle", "bob");
    ov.putHeader("x-one", "");
    EXPECT_EQ(ov.customHeaders(), (std::vector<std::string>{"SkypeHandle:bob", "x-one:"}));

    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"skypeHandle", "a\r\nX-Evil: 1"},
                                                          {"skypeHandle", "a\nb"},
                                                          {"skypeHandle", std::string("a\0b", 3)},
                                                          {"Bad Name", "v"},
                                                          {"bad:name", "v"},
                                                          {"", "v"}}) {
        EXPECT_THROW(ov.putHeader(name, value), std::runtime_error) << name << "=" << value;
    }
    EXPECT_EQ(ov.customHeaders(), (std::vector<std::string>{"SkypeHandle:bob", "x-one:"}));
}

TEST(OvrinHeaders, SigningPutsItsLinesFirstThenLaterNamesFollow) {
    TMavCredentials c;
    c.apiKey = "K";
    c.nimboId = "N";
    c.apiSecret = "S";
    TOvrin ov(c, nullptr);
    ov.signRequest("1.1", "POST", "http://h/api/test", "");
    ov.putHeader("skypeHandle", "alice");
    ov.signRequest("1.1", "GET", "http://h/api/x", "");
    const auto lines = ov.customHeaders();
    ASSERT_EQ(lines.size(), 6u);
    const std::string names[] = {"apiKey:K",   "nimboId:N",       "timeStamp:",
                                 "signature:", "authVersion:1.1", "skypeHandle:alice"};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(names[i], 0), 0u) << lines[i];

    // The request gets the list's lines, in the list's order, in place of any of the same
    // names; each is logged.
    LogCapture log;
    TOvrin logged(c, log.delegate());
    logged.putHeader("skypeHandle", "carol");
    logged.putHeader("apiKey", "K2");
    TOvrin::THeaderLines request{{"APIKEY", "old"}, {"Accept", "text/plain"}, {"zeta", "z"}};
    logged.setCustomHeaders(request);
    EXPECT_EQ(
        request,
        (TOvrin::THeaderLines{
            {"Accept", "text/plain"}, {"zeta", "z"}, {"skypeHandle", "carol"}, {"apiKey", "K2"}}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Header: skypeHandle:carol", "Header: apiKey:K2"}));
}

TEST(OvrinSignature, InputIsMethodUrlAccountAndTimeStamp) {
    TMavCredentials c;
    c.nimboId = "N";
    c.apiSecret = "the secret";
    LogCapture log;
    TOvrin ov(c, log.delegate());
    EXPECT_EQ(ov.makeSignatureInput("1.1", "POST", "http://h:81/api/test", "the body", 5),
              "POSThttp://h:81/api/testN5");
    EXPECT_EQ(ov.makeSignatureInput("1.1", "get", "http://h/api/agent/a/f", "", 1700000000),
              "GEThttp://h/api/agent/a/fN1700000000");
    EXPECT_EQ(ov.makeSignatureInput("1.0", "post", "http://h:81/api/test", "the body", 5),
              "POSThttp://h:81/api/testNthe body5");

    const std::string expected = hmacSha1("the secret", "POSThttp://h:81/api/testN5");
    EXPECT_EQ(ov.makeSignature("1.1", "POST", "http://h:81/api/test", "ignored", 5), expected);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Signing request:", "Input: \"POSThttp://h:81/api/testN5\"",
                                        "Output: \"" + expected + "\""}));
}

// The local wall-clock time counted as if it were UTC.
TEST(OvrinSignature, TimeStampIsLocalTimeAsIfUtc) {
    for (const auto& [zone, offset] : std::vector<std::pair<std::string, int64_t>>{
             {"UTC0", 0}, {"XYZ-3", 3 * 3600}, {"XYZ+5:30", -(5 * 3600 + 1800)}}) {
        ScopedEnv tz("TZ", zone);
        tzset();
        TMavCredentials c;
        TOvrin ov(c, nullptr);
        const int64_t before = ::time(nullptr);
        ov.signRequest("1.1", "GET", "http://h/api", "");
        const int64_t after = ::time(nullptr);
        const std::string line = ov.customHeaders()[2];
        ASSERT_EQ(line.rfind("timeStamp:", 0), 0u);
        const int64_t stamp = std::stoll(line.substr(10));
        EXPECT_GE(stamp, before + offset) << zone;
        EXPECT_LE(stamp, after + offset + 1) << zone;
    }
    tzset();
}

TEST(OvrinTransport, TimeOutsDefaultToTenAndThirtySeconds) {
    EXPECT_EQ(TOvrin::DEFAULT_CONNECT_TIMEOUT, std::chrono::seconds(10));
    EXPECT_EQ(TOvrin::DEFAULT_READ_TIMEOUT, std::chrono::seconds(30));
}

// ---------------------------------------------------------------------------------------------
// Against nimbo-sim.

class OvrinWithSim : public ::testing::Test {
  protected:
    OvrinWithSim() : credentials(aliceCredentials(sim.port())), ov(credentials, log.delegate()) {}

    void signIn() {
        ASSERT_TRUE(ov.tokenSignIn("agent-1", "token-QRS-1"));
        sim.onlyRequest();
        log.clear();
    }

    NimboSim sim;
    LogCapture log;
    TMavCredentials credentials;
    TOvrin ov;
};

TEST_F(OvrinWithSim, PostIsSignedSentAndLogged) {
    EXPECT_EQ(ov.lastResponseCode(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(sim.port()) + "/api/test";
    EXPECT_EQ(ov.sendTest("caf\xc3\xa9 {\"a\":1}"), "caf\xc3\xa9 {\"a\":1}");
    EXPECT_EQ(ov.lastResponseCode(), 200);
    expectLines(log.lines(), {
                                 "--- SENDING THIS ------------",
                                 "caf\xc3\xa9 \\{\"a\":1\\}",
                                 "-----------------------------",
                                 "POST " + url,
                                 "Signing request:",
                                 "Input: \"POST" + url + "N-1[0-9]+\"",
                                 "Output: \"[0-9a-f]{40}\"",
                                 "Header: apiKey:key-1",
                                 "Header: nimboId:N-1",
                                 "Header: timeStamp:[0-9]+",
                                 "Header: signature:[0-9a-f]{40}",
                                 "Header: authVersion:1.1",
                                 "=== RESPONSE",
                                 "HTTP/1.1 200 OK",
                                 "===",
                                 "--- RECEIVED THIS -----------",
                                 "caf\xc3\xa9 \\{\"a\":1\\}",
                                 "-----------------------------",
                             });
    json request = sim.onlyRequest();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/api/test");
    EXPECT_EQ(request["body"], "caf\xc3\xa9 {\"a\":1}");
    EXPECT_EQ(headerValue(request, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(headerValue(request, "Accept-Charset"), "utf-8");
    const std::string stamp = headerValue(request, "timeStamp");
    EXPECT_EQ(headerValue(request, "signature"),
              hmacSha1("secret-XYZ-1", "POST" + url + "N-1" + stamp));
}

// The names of a request's header lines that the client puts, in the order they came.
std::vector<std::string> signingLineNames(const json& request) {
    static const std::set<std::string> ours = {"apiKey",    "nimboId",     "timeStamp",
                                               "signature", "authVersion", "skypeHandle"};
    std::vector<std::string> names;
    for (const auto& h : request["headers"])
        if (ours.count(h[0]))
            names.push_back(h[0]);
    return names;
}

// The service receives the signing lines in the order the signing puts them, later names after
// them, whatever their alphabetical order; every request of the client shares one connection.
TEST_F(OvrinWithSim, TheServiceGetsTheLinesInTheirOrderOverOneKeptConnection) {
    signIn();
    ov.putHeader("skypeHandle", "alice");
    TOvContentItem item = makeItem("x0a1b", "hello");
    EXPECT_EQ(ov.saveContentItem(item), 201);
    ASSERT_TRUE(ov.getAgentProfile("agent-1", "feather-1"));
    EXPECT_EQ(ov.sendTest("third"), "third");
    const json requests = sim.simGet("requests");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(
        signingLineNames(requests[0]),
        (std::vector<std::string>{"apiKey", "nimboId", "timeStamp", "signature", "authVersion"}));
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(signingLineNames(requests[i]),
                  (std::vector<std::string>{"apiKey", "nimboId", "timeStamp", "signature",
                                            "authVersion", "skypeHandle"}))
            << requests[i]["path"];
        EXPECT_EQ(requests[i]["connection"], requests[0]["connection"]) << requests[i]["path"];
    }
    // Another client has a connection of its own.
    TOvrin other(credentials, nullptr);
    EXPECT_EQ(other.sendTest("other"), "other");
    EXPECT_NE(sim.simGet("requests").back()["connection"], requests[0]["connection"]);
}

TEST_F(OvrinWithSim, GetLogsOnlyItsSigningAndHeaders) {
    signIn();
    ASSERT_TRUE(ov.getAgentProfile("agent-1", "feather-1"));
    json request = sim.onlyRequest();
    ASSERT_FALSE(ov.getAgentProfile("agent-1", "wrong"));
    EXPECT_EQ(ov.lastResponseCode(), 404);
    for (const std::string& line : log.lines()) {
        EXPECT_TRUE(line.rfind("Signing request:", 0) == 0 || line.rfind("Input: ", 0) == 0 ||
                    line.rfind("Output: ", 0) == 0 || line.rfind("Header: ", 0) == 0)
            << line;
    }
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/api/agent/agent-1/feather-1");
    EXPECT_EQ(headerValue(request, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(headerValue(request, "Accept-Charset"), "utf-8");
}

TEST_F(OvrinWithSim, TokenSignInHoldsTheProfileAndFillsTheCredentials) {
    auto profile = ov.tokenSignIn("agent-1", "token-QRS-1");
    ASSERT_TRUE(profile);
    EXPECT_EQ(ov.lastResponseCode(), 200);
    EXPECT_EQ(profile->email, "alice@example.org");
    EXPECT_EQ(profile->customJSON["allowedSkypeAccounts"], json::array({"alice"}));
    EXPECT_EQ(ov.agent(), profile);
    EXPECT_EQ(credentials.agentId, "agent-1");
    EXPECT_EQ(credentials.feather, "feather-1");
    EXPECT_EQ(sim.onlyRequest()["body"], R"({ "agentId": "agent-1", "token" : "token-QRS-1"})");

    // Refused: none, and the profile held before stays, also for the caller that kept it.
    credentials.agentId = credentials.feather = "";
    EXPECT_FALSE(ov.tokenSignIn("agent-1", "wrong token"));
    EXPECT_EQ(ov.lastResponseCode(), 403);
    EXPECT_EQ(ov.agent(), profile);
    EXPECT_EQ(credentials.agentId + credentials.feather, "");
    sim.onlyRequest();

    // A new sign-in replaces the held profile; one kept by a caller stays valid.
    auto second = ov.tokenSignIn("agent-1", "token-QRS-1");
    ASSERT_TRUE(second);
    EXPECT_NE(second, profile);
    EXPECT_EQ(profile->email, "alice@example.org");
    ov.releaseAgent();
    EXPECT_FALSE(ov.agent());
    EXPECT_EQ(second->id, "agent-1");
}

TEST_F(OvrinWithSim, SignInBodyEscapesItsValues) {
    EXPECT_FALSE(ov.tokenSignIn("a\"b\\c", "t/1\n"));
    const std::string body = sim.onlyRequest()["body"];
    EXPECT_EQ(body, "{ \"agentId\": \"a\\\"b\\\\c\", \"token\" : \"t/1\\n\"}");
    json parsed = json::parse(body);
    EXPECT_EQ(parsed["agentId"], "a\"b\\c");
    EXPECT_EQ(parsed["token"], "t/1\n");
}

TEST_F(OvrinWithSim, ContentOperationsNeedAProfileAndSendNothingWithout) {
    TOvFeed feed;
    feed.uri = "chat";
    TOvContentItem item = makeItem("x01", "hi");
    std::vector<TOvContentItem> items;
    std::string message;
    EXPECT_THROW(ov.saveFeed(feed), std::runtime_error);
    EXPECT_THROW(ov.saveContentItem(item), std::runtime_error);
    EXPECT_THROW(ov.importContentItems(items, message), std::runtime_error);
    EXPECT_THROW(ov.deleteItems({"0A"}), std::runtime_error);
    EXPECT_EQ(sim.simGet("requests"), json::array());
}

TEST_F(OvrinWithSim, SaveFeedTakesTheIdOfTheAnswer) {
    signIn();
    TOvFeed feed;
    feed.nimboId = "N-1";
    feed.uri = "#alice/$bob;01";
    feed.title = "Bob";
    feed.privacy = 1;
    feed.owner = "agent-1";
    feed.feedType = "static";
    EXPECT_EQ(ov.saveFeed(feed), 201);
    EXPECT_FALSE(feed.id.empty());
    json request = sim.onlyRequest();
    EXPECT_EQ(request["path"], "/api/feed/agent-1/feather-1");
    EXPECT_EQ(request["body"], [&] {
        TOvFeed sent = feed;
        sent.id = "";
        return sent.asJson();
    }());
    EXPECT_EQ(sim.simGet("feeds")[0]["id"], feed.id);

    // An answer without "uri" fails, an empty one included.
    sim.fault({{"path", "/api/feed"}, {"status", 500}});
    const std::string before = feed.id;
    try {
        ov.saveFeed(feed);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Feed.uri missing");
    }
    EXPECT_EQ(ov.lastResponseCode(), 500);
    EXPECT_EQ(feed.id, before);
}

TEST_F(OvrinWithSim, SaveContentItemTakesTheIdOnlyWhenStored) {
    signIn();
    ov.putHeader("skypeHandle", "alice");
    TOvContentItem item = makeItem("x0a1b", "hello \xc3\xa9");
    EXPECT_EQ(ov.saveContentItem(item), 201);
    EXPECT_FALSE(item.id.empty());
    json request = sim.onlyRequest();
    EXPECT_EQ(request["path"], "/api/content/post/agent-1/feather-1");
    EXPECT_EQ(request["body"], makeItem("x0a1b", "hello \xc3\xa9").asJson());
    EXPECT_EQ(headerValue(request, "skypeHandle"), "alice");

    ov.putHeader("skypeHandle", "mallory");
    TOvContentItem refused = makeItem("x0a1c", "no");
    refused.id = "before";
    EXPECT_EQ(ov.saveContentItem(refused), 403);
    EXPECT_EQ(refused.id, "before");
    EXPECT_EQ(sim.simGet("items").size(), 1u);
}

TEST_F(OvrinWithSim, ImportSendsTheItemsAndReadsTheMessage) {
    signIn();
    std::vector<TOvContentItem> items;
    items.push_back(makeItem("x01", "one"));
    items.push_back(makeItem("x02", "two"));
    std::string message = "left over";
    EXPECT_EQ(ov.importContentItems(items, message), 202);
    EXPECT_EQ(message, "");
    json request = sim.onlyRequest();
    EXPECT_EQ(request["path"], "/api/content/import/agent-1/feather-1");
    EXPECT_EQ(request["body"], "{\"items\":[" + items[0].asJson() + "," + items[1].asJson() + "]}");
    EXPECT_EQ(sim.simGet("items").size(), 2u);

    sim.fault({{"path", "/api/content/import"}, {"message", "Slow down"}});
    EXPECT_EQ(ov.importContentItems({}, message), 202);
    EXPECT_EQ(message, "Slow down");
    EXPECT_EQ(sim.onlyRequest()["body"], "{\"items\":[]}");

    // Refused: the status, and no message from an empty answer.
    sim.fault({{"path", "/api/content/import"}, {"status", 500}, {"message", "Quota"}});
    EXPECT_EQ(ov.importContentItems(items, message), 500);
    EXPECT_EQ(message, "");
}

TEST_F(OvrinWithSim, DeleteSendsUrlsOfTheGuids) {
    signIn();
    std::vector<TOvContentItem> items;
    for (const char* url : {"x0a1b", "x00ff", "x1234"})
        items.push_back(makeItem(url, url));
    std::string message;
    ASSERT_EQ(ov.importContentItems(items, message), 202);
    sim.onlyRequest();

    EXPECT_EQ(ov.deleteItems({"0A1B", "00ff"}), 200);
    EXPECT_EQ(sim.onlyRequest()["body"], "{\"urlList\":[\"x0a1b\",\"x00ff\"]}");
    json left = sim.simGet("items");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["url"], "x1234");

    EXPECT_EQ(ov.deleteItems({}), 200);
    EXPECT_EQ(sim.onlyRequest()["body"], "{\"urlList\":[]}");
    // Whatever a GUID text holds, the body stays JSON.
    EXPECT_EQ(ov.deleteItems({"a\"b"}), 200);
    EXPECT_EQ(json::parse(std::string(sim.onlyRequest()["body"]))["urlList"][0], "xa\"b");
}

// What a POST gives for each kind of answer.
TEST_F(OvrinWithSim, StatusAndTextOfEveryKindOfAnswer) {
    struct Case {
        json fault;  // null: none
        int32_t status;
        std::string text;
        std::vector<std::string> logTail;
    };
    const Case cases[] = {
        {nullptr, 200, "ping", {"=== RESPONSE", "HTTP/1.1 200 OK", "==="}},
        {{{"status", 201}}, 201, "", {"=== RESPONSE", "HTTP/1.1 201 Created", "==="}},
        {{{"status", 403}}, 403, "", {"HTTP/1.1 403 Forbidden"}},
        {{{"status", 500}, {"message", "boom"}}, 500, "", {"HTTP/1.1 500 Internal Server Error"}},
        // Every attempt dropped: a request on a kept connection is sent once more on a new one.
        {{{"drop", true}, {"times", -1}}, 0, "", {"Failed to read connection"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        if (!c.fault.is_null()) {
            json fault = c.fault;
            fault["path"] = "/api/test";
            sim.fault(fault);
        }
        log.clear();
        EXPECT_EQ(ov.post(ov.getEndpoint("/test"), "ping"), c.text);
        EXPECT_EQ(ov.lastResponseCode(), c.status);
        auto lines = log.lines();
        ASSERT_GE(lines.size(), c.logTail.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - c.logTail.size(), lines.end()), c.logTail);
    }

    sim.reset();

    // Nothing listens: no answer, and 0 again after a status.
    TMavCredentials nowhere = aliceCredentials(freeTcpPort());
    TOvrin unreachable(nowhere, log.delegate());
    log.clear();
    EXPECT_EQ(unreachable.sendTest("x"), "");
    EXPECT_EQ(unreachable.lastResponseCode(), 0);
    EXPECT_TRUE(log.contains("Could not establish connection"));
    EXPECT_EQ(ov.sendTest("y"), "y");
    ov.setCredentials(nowhere);
    ov.sendTest("y");
    EXPECT_EQ(ov.lastResponseCode(), 0);
}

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
    sim.fault({{"path", "/api/test"}, {"delayMs", 20000}});
    const auto started = std::chrono::steady_clock::now();
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ov.abortRequests();
    });
    EXPECT_EQ(ov.sendTest("waiting"), "");
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_TRUE(log.contains("Request cancelled: the agent is closing"));
    sim.onlyRequest();

    EXPECT_EQ(ov.sendTest("after"), "");
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_FALSE(ov.tokenSignIn("agent-1", "token-QRS-1"));
    EXPECT_EQ(sim.simGet("requests").size(), 1u);
}

// A service that takes no connection (its backlog full): a request waits in its connect.
class OvrinUnaccepted : public ::testing::Test {
  protected:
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
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            queued_.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        credentials_.nimboHost = "127.0.0.1";
        credentials_.nimboPort = ntohs(address.sin_port);
    }
    void TearDown() override {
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
    TOvrin ov(credentials_, log_.delegate());
    ov.setTimeouts(std::chrono::seconds(20), std::chrono::seconds(20));
    const auto started = std::chrono::steady_clock::now();
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ov.abortRequests();
    });
    EXPECT_EQ(ov.sendTest("x"), "");
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_TRUE(log_.contains("Request cancelled: the agent is closing"));
}

// The connect time-out ends the wait, as a request that got no answer.
TEST_F(OvrinUnaccepted, AConnectEndsInTheConnectTimeOut) {
    TOvrin ov(credentials_, log_.delegate());
    ov.setTimeouts(std::chrono::milliseconds(300), std::chrono::seconds(20));
    EXPECT_EQ(ov.sendTest("x"), "");
    EXPECT_EQ(ov.lastResponseCode(), 0);
    EXPECT_TRUE(log_.contains("Connection timed out"));
    EXPECT_FALSE(log_.contains("Failed to read connection"));
}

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
                TOvContentItem item = makeItem("x" + std::to_string(t * 100 + n), text);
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

TEST_F(OvrinWithSim, SecretsNeverReachTheLog) {
    ASSERT_TRUE(ov.tokenSignIn("agent-1", "token-QRS-1"));
    EXPECT_FALSE(ov.tokenSignIn("agent-1", "token-QRS-1-but-wrong"));
    ov.sendTest("my secret is secret-XYZ-1 and my token token-QRS-1");
    ov.getAgentProfile("agent-1", "feather-1");
    sim.fault({{"path", "/api/test"}, {"status", 500}});
    ov.sendTest("again secret-XYZ-1");
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("secret-XYZ-1"), std::string::npos) << line;
        EXPECT_EQ(line.find("token-QRS-1"), std::string::npos) << line;
    }
    EXPECT_TRUE(log.contains("my secret is ******** and my token ********"));
}

// A short secret is masked where it is a value, and rewrites nothing else of the log.
TEST(OvrinSecrets, OneLetterSecretsMaskTheirValuesOnly) {
    NimboSim sim(R"([{"nimboId": "N-1", "apiKey": "key-1", "apiSecret": "s", "agentId": "agent-1",
                      "accessToken": "t", "feather": "feather-1", "email": "e@example.org",
                      "firstName": "A", "lastName": "L", "allowedSkypeAccounts": ["s"]}])");
    TMavCredentials credentials = aliceCredentials(sim.port());
    credentials.apiSecret = "s";
    credentials.accessToken = "t";
    LogCapture log;
    TOvrin ov(credentials, log.delegate());
    ASSERT_TRUE(ov.tokenSignIn("agent-1", "t"));
    ov.putHeader("skypeHandle", "s");
    EXPECT_EQ(ov.sendTest(R"({"apiSecret":"s","accessToken":"t","text":"status test"})"),
              R"({"apiSecret":"s","accessToken":"t","text":"status test"})");
    const std::string url = "http://127.0.0.1:" + std::to_string(sim.port()) + "/api";
    expectLines(log.lines(),
                {
                    "POST " + url + "/agent/token/signin",
                    "Signing request:",
                    "Input: \"POST" + url + "/agent/token/signinN-1[0-9]+\"",
                    "Output: \"[0-9a-f]{40}\"",
                    "Header: apiKey:key-1",
                    "Header: nimboId:N-1",
                    "Header: timeStamp:[0-9]+",
                    "Header: signature:[0-9a-f]{40}",
                    "Header: authVersion:1.1",
                    "=== RESPONSE",
                    "HTTP/1.1 200 OK",
                    "===",
                    "--- SENDING THIS ------------",
                    R"(\{"apiSecret":"\*{8}","accessToken":"\*{8}","text":"status test"\})",
                    "-----------------------------",
                    "POST " + url + "/test",
                    "Signing request:",
                    "Input: \"POST" + url + "/testN-1[0-9]+\"",
                    "Output: \"[0-9a-f]{40}\"",
                    "Header: apiKey:key-1",
                    "Header: nimboId:N-1",
                    "Header: timeStamp:[0-9]+",
                    "Header: signature:[0-9a-f]{40}",
                    "Header: authVersion:1.1",
                    "Header: skypeHandle:\\*{8}",
                    "=== RESPONSE",
                    "HTTP/1.1 200 OK",
                    "===",
                    "--- RECEIVED THIS -----------",
                    R"(\{"apiSecret":"\*{8}","accessToken":"\*{8}","text":"status test"\})",
                    "-----------------------------",
                });
}

// ---------------------------------------------------------------------------------------------
// Against a server of the test's own, for answers nimbo-sim does not give.

class ScriptedServer {
  public:
    ScriptedServer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
        });
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedServer() {
        server_.stop();
        thread_.join();
    }
    void script(int status, std::string body, std::string contentType = "application/json") {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        contentType_ = std::move(contentType);
    }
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
    std::string body_, contentType_ = "text/plain";
    std::string version_;
    int port_ = 0;
};

class OvrinScripted : public ::testing::Test {
  protected:
    OvrinScripted() : credentials(aliceCredentials(server.port())), ov(credentials, nullptr) {}

    void signIn() {
        server.script(200, R"({"id":"agent-1","email":"e","feather":"f","firstName":"A",
                             "lastName":"L","ownedFeeds":[]})");
        ASSERT_TRUE(ov.tokenSignIn("agent-1", "t"));
    }

    ScriptedServer server;
    TMavCredentials credentials;
    TOvrin ov;
};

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

TEST_F(OvrinScripted, ProfileAnswerThatIsNoProfileFails) {
    server.script(200, R"({"id":"agent-1"})");
    EXPECT_THROW(ov.getAgentProfile("agent-1", "f"), std::runtime_error);
    server.script(500, "");
    EXPECT_FALSE(ov.getAgentProfile("agent-1", "f"));
}

TEST_F(OvrinScripted, AnswerTextIsDecodedWithItsCharacterSet) {
    server.script(200, "caf\xe9", "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(ov.sendTest("x"), "caf\xc3\xa9");
    server.script(200, "caf\xc3\xa9", "text/plain; charset=utf-8");
    EXPECT_EQ(ov.sendTest("x"), "caf\xc3\xa9");
}

// ---------------------------------------------------------------------------------------------
// The user's proxy settings.

// A proxy that forwards nothing: it records each request's head, in the order its lines came,
// and answers "via proxy" (a CONNECT for a tunnel is refused with 403).
class RecordingProxy {
  public:
    RecordingProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingProxy() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Each request's head: the request line, then the header lines.
    std::vector<std::vector<std::string>> heads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) != 1)
                    break;
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            std::vector<std::string> lines;
            for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos && end > at;
                 at = end + 2)
                lines.push_back(head.substr(at, end - at));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(lines);
            }
            const std::string answer =
                head.rfind("CONNECT ", 0) == 0
                    ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                      "9\r\nConnection: close\r\n\r\nvia proxy";
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> heads_;
};

// The names of a head's header lines, in order.
std::vector<std::string> headerNames(const std::vector<std::string>& head) {
    std::vector<std::string> names;
    for (size_t i = 1; i < head.size(); ++i)
        names.push_back(head[i].substr(0, head[i].find(':')));
    return names;
}

TEST_F(OvrinWithSim, RequestsGoThroughTheProxyTheEnvironmentNames) {
    RecordingProxy proxy;
    const std::string url = "http://127.0.0.1:" + std::to_string(sim.port()) + "/api/test";
    {
        ScopedEnv http("http_proxy", proxy.url());
        ScopedEnv none("no_proxy", std::nullopt);
        ScopedEnv noneUpper("NO_PROXY", std::nullopt);
        EXPECT_EQ(ov.sendTest("hello"), "via proxy");
        EXPECT_EQ(ov.lastResponseCode(), 200);
    }
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0][0], "POST " + url + " HTTP/1.1");
    // The proxy, too, gets the lines in the signing's order.
    std::vector<std::string> names = headerNames(heads[0]);
    const std::vector<std::string> signing = {"apiKey", "nimboId", "timeStamp", "signature",
                                              "authVersion"};
    auto first = std::find(names.begin(), names.end(), "apiKey");
    ASSERT_LE(first + 5, names.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 5), signing);
    EXPECT_EQ(sim.simGet("requests"), json::array());

    // A host that no_proxy names is reached directly.
    for (const char* noProxy : {"127.0.0.1", "*"}) {
        ScopedEnv http("http_proxy", proxy.url());
        ScopedEnv bypass("no_proxy", std::string(noProxy));
        EXPECT_EQ(ov.sendTest("direct"), "direct") << noProxy;
    }
    EXPECT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(sim.simGet("requests").size(), 2u);
}

// HTTPS goes through the proxy of https_proxy, in a tunnel the proxy opens (here it refuses).
TEST(OvrinProxy, HttpsGoesThroughTheHttpsProxy) {
    RecordingProxy proxy;
    ScopedEnv https("https_proxy", proxy.url());
    ScopedEnv none("no_proxy", std::nullopt);
    ScopedEnv noneUpper("NO_PROXY", std::nullopt);
    TMavCredentials c;
    c.nimboHost = "localhost";
    c.nimboPort = 443;
    LogCapture log;
    TOvrin ov(c, log.delegate());
    EXPECT_EQ(ov.sendTest("x"), "");
    EXPECT_EQ(ov.lastResponseCode(), 0);
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0][0], "CONNECT localhost:443 HTTP/1.1");
}

// ---------------------------------------------------------------------------------------------
// Port 443: HTTPS, with the certificate checked.

struct SelfSignedCertificate {
    SelfSignedCertificate() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSignedCertificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(size));
        BIO_free(bio);
        return out;
    }
    EVP_PKEY* key;
    X509* cert;
};

TEST(OvrinHttps, Port443SpeaksTlsAndChecksTheCertificate) {
    SelfSignedCertificate certificate;
    httplib::SSLServer server(certificate.cert, certificate.key);
    std::atomic<int> served{0};
    server.Post("/api/test", [&](const httplib::Request& req, httplib::Response& res) {
        ++served;
        res.set_content(req.body, "text/plain");
    });
    if (!server.bind_to_port("127.0.0.1", 443))
        GTEST_SKIP() << "port 443 cannot be bound here";
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    TestDir dir;
    writeFile(dir / "trusted.pem", certificate.pem());
    writeFile(dir / "other.pem", SelfSignedCertificate().pem());
    makeDirs(dir / "nocerts");
    TMavCredentials c;
    c.nimboHost = "localhost";
    c.nimboPort = 443;
    LogCapture log;
    auto ov = std::make_unique<TOvrin>(c, log.delegate());
    {
        // Signed over the https URL.
        ScopedEnv file("SSL_CERT_FILE", dir / "trusted.pem");
        ScopedEnv folder("SSL_CERT_DIR", dir / "nocerts");
        EXPECT_EQ(ov->sendTest("over tls"), "over tls");
        EXPECT_EQ(ov->lastResponseCode(), 200);
        EXPECT_TRUE(log.contains("POST https://localhost/api/test"));
    }
    {
        ScopedEnv file("SSL_CERT_FILE", dir / "other.pem");
        ScopedEnv folder("SSL_CERT_DIR", dir / "nocerts");
        EXPECT_EQ(ov->sendTest("refused"), "");
        EXPECT_EQ(ov->lastResponseCode(), 0);
        EXPECT_TRUE(log.contains("SSL server verification failed"));
    }
    EXPECT_EQ(served, 1);
    ov.reset();  // its kept connection would hold the server's stop
    server.stop();
    serving.join();
}

}  // namespace
