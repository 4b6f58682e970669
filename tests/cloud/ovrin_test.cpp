/*
 * Tests TOvrin's request-building helpers and then its operations against NimboSim. The helpers
 * are the base URL and placeholder filling, the custom header list, the signature input and
 * HMAC-SHA1 signature, and the time stamp. The operations are signed posts and gets with their log
 * lines, token sign-in and the held profile, saving feeds and content items, import and delete,
 * answer statuses, and masking of secrets in the log. hmacSha1 recomputes the signature separately
 * with OpenSSL so it can be compared with the client's header. headerValue reads a header from the
 * sim's record of a request, where each header is a [name, value] pair. Operations that need a
 * profile call signIn() first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <time.h>

#include <set>

#include "cloud/ovrinFixture.h"

namespace {

using nlohmann::json;

// Gives the lower-case hex of HMAC-SHA1. SHA-1 gives 20 bytes, so the result has 40 hex digits,
// matching the [0-9a-f]{40} patterns below. hex holds two digits plus the terminator.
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

// ---------------------------------------------------------------------------------------------
// URLs, header list, signature: no service needed.

TEST(OvrinUrls, BaseUrlFollowsThePort) {
    // Ports 80 and 443 are left out of the URL, and 443 switches to https. Every other port, 0
    // included, is written out.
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
    // setCredentials is expected to replace the host and port that baseUrl uses.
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
    // Positional values fill {agent} and then {feather} without URL escaping, so the space in "A
    // 1" stays. In the name=value form only the first "=" splits: agent=a=b puts a=b at every
    // {agent}. An unknown placeholder, or one with different case, stays as written.
    EXPECT_EQ(ov.getEndpoint("/content/post/{agent}/{feather}", "A 1", "F"),
              "http://h/api/content/post/A 1/F");
    EXPECT_EQ(ov.getEndpoint("/x/{agent}/{other}/{agent}", std::vector<std::string>{"agent=a=b"}),
              "http://h/api/x/a=b/{other}/a=b");
    EXPECT_EQ(ov.getEndpoint("/x/{Agent}", std::vector<std::string>{"agent=a"}),
              "http://h/api/x/{Agent}");
    // An agent fills the placeholders from its id and feather.
    TOvAgent agent;
    agent.id = "agent-1";
    agent.feather = "feather-1";
    EXPECT_EQ(ov.getEndpoint("/feed/{agent}/{feather}", agent),
              "http://h/api/feed/agent-1/feather-1");
}

// Putting a name that differs only in case keeps the line's place but takes the new spelling, and
// an empty value stays as "x-one:". A value with CR, LF or NUL, or a name with a space, a colon or
// nothing at all, is expected to throw and leave the list unchanged.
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

// Signing puts its five lines first, and a name added later follows them. A second signing
// replaces the five in place instead of appending, so six lines remain. Only prefixes are compared
// because the time stamp and signature vary.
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
    // setCustomHeaders drops request lines whose names match a list entry regardless of case (so
    // APIKEY goes). It keeps the rest in order, then appends the list's lines in list order and
    // logs each one.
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
    // Passing "ignored" as the body shows that version 1.1 signing does not depend on it. The log
    // records the input and output on separate lines.
    EXPECT_EQ(ov.makeSignature("1.1", "POST", "http://h:81/api/test", "ignored", 5), expected);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Signing request:", "Input: \"POSThttp://h:81/api/testN5\"",
                                        "Output: \"" + expected + "\""}));
}

// The local wall-clock time counted as if it were UTC.
TEST(OvrinSignature, TimeStampIsLocalTimeAsIfUtc) {
    // POSIX TZ offsets count west as positive. XYZ-3 is three hours east, so local time read as
    // UTC runs 3*3600 = 10800 s ahead of time(); XYZ+5:30 gives −19800. The extra second in the
    // upper bound covers a clock tick during signing.
    for (const auto& [zone, offset] : std::vector<std::pair<std::string, int64_t>>{
             {"UTC0", 0}, {"XYZ-3", 3 * 3600}, {"XYZ+5:30", -(5 * 3600 + 1800)}}) {
        ScopedEnv tz("TZ", zone);
        // tzset makes the C library read the TZ value that ScopedEnv just set. The second call,
        // after the loop, picks up the restored value.
        tzset();
        TMavCredentials c;
        TOvrin ov(c, nullptr);
        const int64_t before = ::time(nullptr);
        ov.signRequest("1.1", "GET", "http://h/api", "");
        const int64_t after = ::time(nullptr);
        // Index 2, because the signing puts timeStamp third.
        const std::string line = ov.customHeaders()[2];
        ASSERT_EQ(line.rfind("timeStamp:", 0), 0u);
        // "timeStamp:" is 10 characters, so the digits start at offset 10.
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

TEST_F(OvrinWithSim, PostIsSignedSentAndLogged) {
    // Before any request, the code is 0. A post's log is expected in this order: the body framed
    // by SENDING lines, then method and URL, the signing input and output, each signing header,
    // the status framed by RESPONSE lines, and the received body. The patterns are regular
    // expressions, so the braces in the body are escaped. The sim's record shows the body
    // unchanged and a signature that hmacSha1 reproduces using the stamp the sim received.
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
    // Keeps only the signing names and skypeHandle, in the order the sim recorded them.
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
    // requests[0] is the sign-in, sent before skypeHandle was put, so it carries only the five
    // signing lines; the three later requests add skypeHandle at the end. All four are expected to
    // share the sim's connection value.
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
    // A second client's request is expected to arrive on a different connection from the first
    // client's.
    EXPECT_EQ(other.sendTest("other"), "other");
    EXPECT_NE(sim.simGet("requests").back()["connection"], requests[0]["connection"]);
}

// After signIn cleared the log, both a successful get and a 404 get are expected to log only
// signing and header lines, with no body or response framing. The get still carries the JSON
// content type and the UTF-8 charset.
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

// Sign-in returns a shared profile that the client also holds as agent(). The test expects the
// fixture's own credentials object to receive the profile's agentId and feather.
TEST_F(OvrinWithSim, TokenSignInHoldsTheProfileAndFillsTheCredentials) {
    auto profile = ov.tokenSignIn("agent-1", "token-QRS-1");
    ASSERT_TRUE(profile);
    EXPECT_EQ(ov.lastResponseCode(), 200);
    EXPECT_EQ(profile->email, "alice@example.org");
    EXPECT_EQ(profile->customJSON["allowedSkypeAccounts"], json::array({"alice"}));
    EXPECT_EQ(ov.agent(), profile);
    EXPECT_EQ(credentials.agentId, "agent-1");
    EXPECT_EQ(credentials.feather, "feather-1");
    // The body is compared as exact text, including its uneven spacing.
    EXPECT_EQ(sim.onlyRequest()["body"], R"({ "agentId": "agent-1", "token" : "token-QRS-1"})");

    // Refused: none, and the profile held before stays, also for the caller that kept it.
    credentials.agentId = credentials.feather = "";
    // The fields are cleared first, to show that a refused sign-in writes nothing back into the
    // credentials.
    EXPECT_FALSE(ov.tokenSignIn("agent-1", "wrong token"));
    EXPECT_EQ(ov.lastResponseCode(), 403);
    EXPECT_EQ(ov.agent(), profile);
    EXPECT_EQ(credentials.agentId + credentials.feather, "");
    sim.onlyRequest();

    // A new sign-in replaces the held profile; one kept by a caller stays valid.
    auto second = ov.tokenSignIn("agent-1", "token-QRS-1");
    // A new sign-in makes a new profile object, and the earlier pointer can still be read.
    // releaseAgent empties agent() while second stays usable.
    ASSERT_TRUE(second);
    EXPECT_NE(second, profile);
    EXPECT_EQ(profile->email, "alice@example.org");
    ov.releaseAgent();
    EXPECT_FALSE(ov.agent());
    EXPECT_EQ(second->id, "agent-1");
}

// A quote, a backslash and a newline are expected to be escaped in the hand-built JSON body, so
// that parsing it gives back the original values.
TEST_F(OvrinWithSim, SignInBodyEscapesItsValues) {
    EXPECT_FALSE(ov.tokenSignIn("a\"b\\c", "t/1\n"));
    const std::string body = sim.onlyRequest()["body"];
    EXPECT_EQ(body, "{ \"agentId\": \"a\\\"b\\\\c\", \"token\" : \"t/1\\n\"}");
    json parsed = json::parse(body);
    EXPECT_EQ(parsed["agentId"], "a\"b\\c");
    EXPECT_EQ(parsed["token"], "t/1\n");
}

// Without signIn there is no profile, so every content operation is expected to throw before
// sending anything.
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

// The feed uri, with its #, $ and ; characters, goes into the JSON body unchanged. The body equals
// asJson with an empty id, because the id arrives only in the answer.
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
    // A status 500 with no uri in the answer is expected to throw "Feed.uri missing" and record
    // 500, while the feed keeps its id.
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

// A 201 fills the item's id, and the request carries the skypeHandle header. Under the second
// handle the sim answers 403: the item keeps "before" and the sim still holds one item.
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

// Import wraps the items' asJson texts in an items array and returns 202. The message is emptied
// when the answer has none and takes the sim's text when it is given. On a 500 the message ends
// empty even though the fault set one.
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

// Each GUID becomes a url by lower-casing it and adding an x in front: 0A1B gives x0a1b and 00ff
// gives x00ff, so only those two items are removed.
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
    // fault is sent to /api/test before the post. logTail is compared with the last lines of the
    // log only; a 2xx shows the full RESPONSE framing, while an error status ends on its status
    // line. Only the 200 case expects text back.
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

    // reset clears the faults before the connection-failure checks.
    sim.reset();

    // Nothing listens: no answer, and 0 again after a status.
    TMavCredentials nowhere = AliceCredentials(freeTcpPort());
    // freeTcpPort gives a port with nothing listening, so the connection fails and the code is 0.
    // ov, after a 200, is moved to that port with setCredentials; its code is expected to drop
    // back to 0 rather than keep 200.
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

// The secret and the token appear in bodies, in a failed sign-in and in an error answer. Every
// occurrence in any logged line is expected to become eight asterisks.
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
    // The sim's account uses a one-letter secret and a one-letter token. Masking is expected only
    // where such a value stands as a whole value, so the same letters inside words and URLs stay.
    // The sign-in logs no SENDING block, so its token-bearing body never reaches the log.
    NimboSim sim(R"([{"nimboId": "N-1", "apiKey": "key-1", "apiSecret": "s", "agentId": "agent-1",
                      "accessToken": "t", "feather": "feather-1", "email": "e@example.org",
                      "firstName": "A", "lastName": "L", "allowedSkypeAccounts": ["s"]}])");
    TMavCredentials credentials = AliceCredentials(sim.port());
    credentials.apiSecret = "s";
    credentials.accessToken = "t";
    LogCapture log;
    TOvrin ov(credentials, log.delegate());
    ASSERT_TRUE(ov.tokenSignIn("agent-1", "t"));
    // The handle equals the secret, so its header line is expected to show asterisks.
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

}  // namespace
