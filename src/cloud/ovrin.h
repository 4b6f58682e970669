// The cloud service's REST client: endpoint URLs, the header lines sent with every request, the
// HMAC-SHA1 request signature, and one operation per API call. Every step goes to the log.
//
// Transport: libcurl, one handle per client, so the requests of a parcel (its feeds, then the
// import) share one kept-alive connection. Header lines go out in the order of the list. The
// user's proxy settings apply as libcurl reads them: http_proxy for http, https_proxy (or
// HTTPS_PROXY) for https, ALL_PROXY, and no_proxy (or NO_PROXY) for the hosts reached directly.
// A request that a kept connection loses before any byte of an answer (the service closed it
// meanwhile) is sent once more on a new connection, as libcurl does; the service keys what it
// stores by url and uri, so a repeated request stores nothing twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mavCredentials.h"
#include "mavDelegates.h"
#include "ovAgent.h"
#include "ovContentItem.h"
#include "ovFeed.h"

class TOvrin {
  public:
    // A request's header lines, name and value, in the order they are sent.
    using THeaderLines = std::vector<std::pair<std::string, std::string>>;

    static constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{10000};
    static constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT{30000};

    // credentials must outlive the client (or be replaced with setCredentials first).
    TOvrin(TMavCredentials& credentials, TLogMsgDelegate logMsg);
    ~TOvrin();
    TOvrin(const TOvrin&) = delete;
    TOvrin& operator=(const TOvrin&) = delete;

    // Works from another credentials record from now on; the base URL follows its host and port.
    void setCredentials(TMavCredentials& credentials);
    void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read);
    // The agent is closing: the request under way ends now (as one that got no answer, whether
    // it is connecting, sending or waiting for the answer) and every later one fails at once
    // without being sent. Any thread may call it; it does not wait for the operation's lock.
    void abortRequests();

    // The operations of one client run one at a time; a caller that needs several of them
    // together (a header line and the request it belongs to) holds this lock around them.
    std::unique_lock<std::recursive_mutex> lock() const;

    // URLs. "http://" + host, ":" + port unless it is 80, "/api". Port 443 is reached over
    // HTTPS ("https://" + host + "/api"), with the server's certificate checked against the
    // system's store.
    void setHost(const std::string& host, int32_t port);
    std::string baseUrl() const;
    std::string getEndpoint(const std::string& path) const;
    // Each pair "name=value" replaces every "{name}" in the URL; other placeholders stay.
    std::string getEndpoint(const std::string& path, const std::vector<std::string>& pairs) const;
    std::string getEndpoint(const std::string& path, const std::string& agentId,
                            const std::string& feather) const;
    std::string getEndpoint(const std::string& path, const TOvAgent& agent) const;

    // Header lines "name:value" sent with every request. A name already in the list (letter
    // case ignored) keeps its place and takes the new value. Throws for a name or value that
    // would break the request's header (line breaks, NUL; a colon or blank in the name).
    void putHeader(const std::string& name, const std::string& value);
    std::vector<std::string> customHeaders() const;
    // Removes the request's lines of those names (letter case ignored) and appends the list's
    // lines in the list's order, logging each.
    void setCustomHeaders(THeaderLines& request);

    // Signing: puts "apiKey", "nimboId", "timeStamp" (the local wall-clock time counted as if it
    // were UTC), "signature" and "authVersion".
    void signRequest(const std::string& authVersion, const std::string& method,
                     const std::string& url, const std::string& body);
    // "1.1": METHOD + url + nimboId + t; any other version puts the body before t.
    std::string makeSignatureInput(const std::string& authVersion, const std::string& method,
                                   const std::string& url, const std::string& body,
                                   int64_t t) const;
    // HMAC-SHA1 of the input keyed with apiSecret; logs the input and the output.
    std::string makeSignature(const std::string& authVersion, const std::string& method,
                              const std::string& url, const std::string& body, int64_t t);

    // One signed request, on the connection the previous one left open when the service kept it
    // alive. The answer's text for a 2xx status, else empty; lastResponseCode() tells the
    // status, 0 when no answer came. Nothing waits longer than the connect time-out for the
    // connection, nor longer than the read time-out for the next byte of the exchange.
    std::string post(const std::string& url, const std::string& body);
    std::string get(const std::string& url);

    // The API. The operations that work on the agent's content fail before sending anything
    // while no agent profile is held.
    // The signed-in profile, also held by the client; none when the sign-in failed (the held
    // profile then stays). The credentials take its id and feather.
    std::shared_ptr<TOvAgent> tokenSignIn(const std::string& agentId, const std::string& token);
    // None unless the service answers 200; throws when that answer is not a profile.
    std::unique_ptr<TOvAgent> getAgentProfile(const std::string& agentId,
                                              const std::string& feather);
    // The status; the feed takes the id of the answer. Throws "Feed.uri missing" when the
    // answer has no "uri" (also when it is empty).
    int32_t saveFeed(TOvFeed& feed);
    // The status; for a 2xx status the item takes the id of the answer (which must have "url").
    int32_t saveContentItem(TOvContentItem& item);
    // The status; message is the answer's "message", or empty.
    int32_t importContentItems(const std::vector<TOvContentItem>& items, std::string& message);
    // guids: bare hexadecimal GUID texts; each is sent as "x" + the text lower-cased.
    int32_t deleteItems(const std::vector<std::string>& guids);
    std::string sendTest(const std::string& text);

    int32_t lastResponseCode() const { return lastResponseCode_; }
    std::shared_ptr<TOvAgent> agent() const;
    void releaseAgent();

  private:
    struct TTransport;
    std::string sendRequest(const std::string& method, const std::string& url,
                            const std::string& body);
    const TOvAgent& requireAgent() const;
    void log(const std::string& line) const;

    mutable std::recursive_mutex mutex_;
    // The libcurl handles; abortRequests wakes the request's wait through them from any thread.
    std::unique_ptr<TTransport> transport_;
    std::atomic<bool> aborted_{false};
    TMavCredentials* credentials_;
    std::atomic<int32_t> lastResponseCode_{0};
    std::string baseUrl_;
    std::vector<std::string> customHeaders_;
    TLogMsgDelegate logMsg_;
    std::shared_ptr<TOvAgent> agent_;
    std::chrono::milliseconds connectTimeout_ = DEFAULT_CONNECT_TIMEOUT;
    std::chrono::milliseconds readTimeout_ = DEFAULT_READ_TIMEOUT;
};
