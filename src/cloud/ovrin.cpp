/*
 * A client for a signed HTTP API, run through libcurl. post and get take the recursive lock, have
 * signRequest store the authentication headers among the custom header lines, and then sendRequest
 * copies those lines into the request and drives one reused easy handle through a private multi
 * handle until the answer ends, a time-out passes or abortRequests wakes it. A 2xx answer comes
 * back as UTF-8 text; anything else gives "", with lastResponseCode_ holding the status, or 0 when
 * no answer came. The agent operations fill {agent} and {feather} in their paths from the profile
 * that tokenSignIn stores. abortRequests takes no lock, so it can interrupt a request held under
 * it.
 */
#include "ovrin.h"

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "mavDateFormat.h"
#include "mavSecretMask.h"
#include "mavUtils.h"
#include "mavText.h"
#include "ovJson.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sent on every request unless a custom header of the same name replaces it in setCustomHeaders.
const char kContentType[] = "application/json; charset=utf-8";
const char kCancelled[] = "Request cancelled: the agent is closing";
// An answer is a profile, a feed, an item or a short status: far below this.
constexpr size_t kMaxAnswerBytes = 64u << 20;
// The longest a request sleeps between looks at its time-outs.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

// True when line starts with name followed at once by a colon, compared without ASCII case:
// "ApiKey:1" matches "apikey", but "apiKeyX:1" does not, because line[6] is 'X'.
bool sameName(const std::string& line, const std::string& name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           AsciiLower(line.substr(0, name.size())) == AsciiLower(name);
}

// The next search starts after the inserted text, so a replacement that contains what is not
// expanded again: "{agent}" replaced by "{agent}x" stops after one pass.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// A JSON string literal for a value put into a hand-built body: plain values come out as they
// are, quotation marks, backslashes and control characters escaped.
std::string jsonText(const std::string& value) {
    std::string out;
    AppendJsonString(out, value, TJsonStyle::Local);
    return out;
}

// The local date and time, counted in seconds as if it were UTC.
int64_t localWallClockTimeStamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t seconds = system_clock::to_time_t(now);
    const int ms =
        static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    tm local{};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0. The second is capped at 59 because tm_sec can be
    // 60 in a leap second. The milliseconds come from the same system clock reading as the
    // seconds.
    const double dateTime =
        EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, std::min(local.tm_sec, 59), ms);
    return DateTimeToUXTimeStamp(dateTime);
}

// The body as UTF-8: Latin-1 answers are converted, every other one is taken as it is.
std::string decodeBody(const std::string& contentType, const std::string& body) {
    // Lowered so that "Charset=ISO-8859-1" matches too.
    const std::string type = AsciiLower(contentType);
    if (type.find("charset=iso-8859-1") == std::string::npos &&
        type.find("charset=latin1") == std::string::npos)
        return body;
    std::string out;
    for (unsigned char c : body) {
        // Each Latin-1 byte is the code point of the same value; above 0x7f it takes two UTF-8
        // bytes: 0xE9 gives 0xC0|0x03 = 0xC3 and 0x80|0x29 = 0xA9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// The log text for a failed transfer. connected tells a time-out before the connection was up (the
// connect time-out) from one after it.
std::string failureText(CURLcode code, bool connected) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Could not establish connection";
        case CURLE_OPERATION_TIMEDOUT:
            return connected ? "Failed to read connection" : "Connection timed out";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return "Failed to read connection";
        case CURLE_SEND_ERROR:
            return "Failed to write connection";
        case CURLE_SSL_CONNECT_ERROR:
            return "SSL connection failed";
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return "SSL certificates could not be loaded";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "SSL server verification failed";
        // onBody refuses the data once the answer would pass kMaxAnswerBytes, which libcurl
        // reports as this code.
        case CURLE_WRITE_ERROR:
            return "The answer is too large";
        default:
            return std::string("Request failed: ") + curl_easy_strerror(code);
    }
}

// A header line for libcurl: "name: value", or "name;" for an empty value (libcurl reads
// "name:" as "do not send this line").
std::string curlHeaderLine(const std::string& name, const std::string& value) {
    return value.empty() ? name + ";" : name + ": " + value;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

// One easy handle kept for the client's life, run through a multi handle of its own: the multi
// handle keeps the open connections between requests, and its wait can be woken from another
// thread, which is how abortRequests ends a request at once in any phase.
struct TOvrin::TTransport {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // libcurl's built-in certificate store, used unless SSL_CERT_FILE or SSL_CERT_DIR names
    // another, as OpenSSL's own clients do.
    std::string defaultCaFile, defaultCaPath;
    // Registered with CURLOPT_ERRORBUFFER, so it lives as long as the easy handle; it is emptied
    // before each request.
    char errorText[CURL_ERROR_SIZE] = {};

    // The request under way.
    std::string answer;
    // The last line starting with "HTTP/", kept only to be logged.
    std::string statusLine;
    bool connected = false;  // the connection is up (new or reused); the read time-out runs
    // Set by every callback; the read time-out is measured from it.
    Clock::time_point lastActivity;
    // The upload count onProgress saw last, so that only progress in sending counts as activity.
    curl_off_t sentBytes = 0;

    TTransport() {
        static std::once_flag global;
        // curl_global_init must run before the first handle and only once; call_once keeps that
        // true across clients and threads.
        std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy)
            throw std::runtime_error("Cannot start the HTTP client");
        // The defaults are read before any option is set. CURLOPT_CAINFO and CURLOPT_CAPATH, once
        // set, stay on the reused handle, so each request sets them again from these when the
        // environment names none.
        char* path = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path)
            defaultCaFile = path;
        path = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path)
            defaultCaPath = path;

        // No signals for time-outs, which libcurl needs when the program has several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // Keeps a proxy's answer to CONNECT away from onHeader, so that it is not taken as the
        // server's status line.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TTransport::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TTransport::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        // libcurl calls this once the connection is up (new or reused), just before the request
        // goes out; from then on the read time-out counts.
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TTransport::onConnected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TTransport::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        // Without this, libcurl never calls onProgress.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    ~TTransport() {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<TTransport*>(self);
        t->lastActivity = Clock::now();
        // Checked before appending, so answer never grows past 64 MiB.
        if (t->answer.size() + size * count > kMaxAnswerBytes)
            return 0;  // ends the request with CURLE_WRITE_ERROR
        t->answer.append(data, size * count);
        return size * count;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<TTransport*>(self);
        t->lastActivity = Clock::now();
        std::string line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new answer begins (after a "100 Continue" too): its status line.
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            t->statusLine = line;
            // Only the body of the last answer is kept.
            t->answer.clear();
        }
        return size * count;
    }

    static int onConnected(void* self, char*, char*, int, int) {
        auto* t = static_cast<TTransport*>(self);
        t->connected = true;
        t->lastActivity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl calls this often, even when no data moves; only a change in the upload count counts
    // as activity, so a connection that has gone silent still reaches the read time-out.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
        auto* t = static_cast<TTransport*>(self);
        if (sent != t->sentBytes) {
            t->sentBytes = sent;
            t->lastActivity = Clock::now();
        }
        return 0;
    }
};

// The transport is built first and throws when libcurl cannot start. The client keeps the address
// of credentials, so they must outlive it.
TOvrin::TOvrin(TMavCredentials& credentials, TLogMsgDelegate logMsg)
    : transport_(std::make_unique<TTransport>()),
      credentials_(&credentials),
      logMsg_(std::move(logMsg)) {
    setHost(credentials.nimboHost, credentials.nimboPort);
}

TOvrin::~TOvrin() = default;

void TOvrin::setCredentials(TMavCredentials& credentials) {
    auto guard = lock();
    credentials_ = &credentials;
    setHost(credentials.nimboHost, credentials.nimboPort);
}

void TOvrin::setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read) {
    auto guard = lock();
    connectTimeout_ = connect;
    readTimeout_ = read;
}

// Takes no lock, so it can run while sendRequest holds the lock on another thread. Once set, the
// flag makes sendRequest return "" before sending anything.
void TOvrin::abortRequests() {
    aborted_ = true;
    // Ends the wait of a request under way; a request that starts later sees the flag first.
    curl_multi_wakeup(transport_->multi);
}

// Recursive because locked methods call each other: post locks, then signRequest, putHeader and
// makeSignature lock again on the same thread.
std::unique_lock<std::recursive_mutex> TOvrin::lock() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
}

// The API secret and the access token are masked in every line before it reaches the delegate.
void TOvrin::log(const std::string& line) const {
    if (logMsg_)
        logMsg_(MaskSecretValues(line, {credentials_->apiSecret, credentials_->accessToken}));
}

void TOvrin::setHost(const std::string& host, int32_t port) {
    auto guard = lock();
    if (port == 443)
        baseUrl_ = "https://" + host + "/api";
    else if (port == 80)
        baseUrl_ = "http://" + host + "/api";
    else
        baseUrl_ = "http://" + host + ":" + std::to_string(port) + "/api";
}

std::string TOvrin::baseUrl() const {
    auto guard = lock();
    return baseUrl_;
}

std::string TOvrin::getEndpoint(const std::string& path) const {
    return baseUrl() + path;
}

// Each "name=value" replaces every "{name}" in the URL, split at the first '='; a pair without '='
// is skipped. For example, "/feed/{agent}/{feather}" with "agent=7" and "feather=ab" gives the
// base URL followed by "/feed/7/ab".
std::string TOvrin::getEndpoint(const std::string& path,
                                const std::vector<std::string>& pairs) const {
    std::string url = getEndpoint(path);
    for (const std::string& pair : pairs) {
        const size_t equals = pair.find('=');
        if (equals == std::string::npos)
            continue;
        replaceAll(url, "{" + pair.substr(0, equals) + "}", pair.substr(equals + 1));
    }
    return url;
}

std::string TOvrin::getEndpoint(const std::string& path, const std::string& agentId,
                                const std::string& feather) const {
    return getEndpoint(path, {"agent=" + agentId, "feather=" + feather});
}

std::string TOvrin::getEndpoint(const std::string& path, const TOvAgent& agent) const {
    return getEndpoint(path, agent.id, agent.feather);
}

// Throws before taking the lock when the name is empty or holds CR, LF, NUL, a colon, a space or a
// tab, or when the value holds CR, LF or NUL, so no header can split into two lines. Otherwise it
// stores "name:value" in place of the line with the same name (ignoring ASCII case) or appends it.
void TOvrin::putHeader(const std::string& name, const std::string& value) {
    const auto breaksLine = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() ||
        std::any_of(name.begin(), name.end(),
                    [&](char c) { return breaksLine(c) || c == ':' || c == ' ' || c == '\t'; }) ||
        std::any_of(value.begin(), value.end(), breaksLine))
        throw std::runtime_error("Invalid header line for " + jsonText(name));
    auto guard = lock();
    const std::string line = name + ":" + value;
    auto found = std::find_if(customHeaders_.begin(), customHeaders_.end(),
                              [&](const std::string& l) { return sameName(l, name); });
    if (found != customHeaders_.end())
        *found = line;
    else
        customHeaders_.push_back(line);
}

std::vector<std::string> TOvrin::customHeaders() const {
    auto guard = lock();
    return customHeaders_;
}

// Every request header whose name matches a stored line is removed first, so the stored lines
// replace defaults such as Content-Type. The stored lines are then appended and logged, with
// secrets masked. The value is everything after the first colon, untrimmed.
void TOvrin::setCustomHeaders(THeaderLines& request) {
    auto guard = lock();
    for (const std::string& line : customHeaders_) {
        const std::string name = line.substr(0, line.find(':'));
        request.erase(std::remove_if(request.begin(), request.end(),
                                     [&](const auto& header) {
                                         return AsciiLower(header.first) == AsciiLower(name);
                                     }),
                      request.end());
    }
    for (const std::string& line : customHeaders_) {
        const size_t colon = line.find(':');
        request.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        log("Header: " + line);
    }
}

// One timestamp feeds both the timeStamp header and the signature, so the two agree. The lines
// stay among the custom headers until the next signing overwrites them.
void TOvrin::signRequest(const std::string& authVersion, const std::string& method,
                         const std::string& url, const std::string& body) {
    auto guard = lock();
    putHeader("apiKey", credentials_->apiKey);
    putHeader("nimboId", credentials_->nimboId);
    const int64_t t = localWallClockTimeStamp();
    putHeader("timeStamp", std::to_string(t));
    putHeader("signature", makeSignature(authVersion, method, url, body, t));
    putHeader("authVersion", authVersion);
}

// Version "1.1" leaves the body out of the input; any other version puts it between nimboId and
// the time. For a GET of URL U by nimboId N at t = 42, the input is "GET" + U + N + "42".
std::string TOvrin::makeSignatureInput(const std::string& authVersion, const std::string& method,
                                       const std::string& url, const std::string& body,
                                       int64_t t) const {
    auto guard = lock();
    if (authVersion == "1.1")
        return AsciiUpper(method) + url + credentials_->nimboId + std::to_string(t);
    return AsciiUpper(method) + url + credentials_->nimboId + body + std::to_string(t);
}

// Input and output go through log, which masks the secret. The hash takes apiSecret as its second
// argument.
std::string TOvrin::makeSignature(const std::string& authVersion, const std::string& method,
                                  const std::string& url, const std::string& body, int64_t t) {
    auto guard = lock();
    const std::string input = makeSignatureInput(authVersion, method, url, body, t);
    log("Signing request:");
    log("Input: \"" + input + "\"");
    const std::string signature = MakeSHA1Hash(input, credentials_->apiSecret);
    log("Output: \"" + signature + "\"");
    return signature;
}

// Signs with version "1.1", so the body is not part of the signature. Only post logs the URL.
std::string TOvrin::post(const std::string& url, const std::string& body) {
    auto guard = lock();
    log("POST " + url);
    signRequest("1.1", "POST", url, body);
    return sendRequest("POST", url, body);
}

std::string TOvrin::get(const std::string& url) {
    auto guard = lock();
    signRequest("1.1", "GET", url, "");
    return sendRequest("GET", url, "");
}

std::string TOvrin::sendRequest(const std::string& method, const std::string& url,
                                const std::string& body) {
    const bool isPost = method == "POST";
    // Checked before any header is built or the handle is touched.
    if (aborted_) {
        lastResponseCode_ = 0;
        if (isPost)
            log(kCancelled);
        return "";
    }
    // Defaults that a custom line of the same name can replace.
    THeaderLines headers{{"Content-Type", kContentType}, {"Accept-Charset", "utf-8"}};
    setCustomHeaders(headers);

    TTransport& t = *transport_;
    CURL* easy = t.easy;
    // Owns the libcurl header list and frees it on every exit, a throw included. The handle keeps
    // a pointer to the list until CURLOPT_HTTPHEADER is reset after the loop.
    struct TLines {
        curl_slist* first = nullptr;
        ~TLines() { curl_slist_free_all(first); }
        void append(const std::string& line) {
            curl_slist* longer = curl_slist_append(first, line.c_str());
            if (!longer)
                throw std::runtime_error("Out of memory for the request's header lines");
            first = longer;
        }
    } lines;
    for (const auto& [name, value] : headers)
        lines.append(curlHeaderLine(name, value));
    // The body goes out with the head, without waiting for a "100 Continue".
    lines.append("Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    if (isPost) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // The size is set before the data, so libcurl sends exactly body.size() bytes, NUL bytes
        // included, rather than measuring the text up to its first NUL.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else {
        // Turns a reused handle back from a previous POST.
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.first);
    // The connect time-out is left to libcurl; the read time-out is kept by the loop below.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
    // Read on every request, so a changed variable takes effect without a new client; an empty
    // variable counts as unset.
    const std::string caFile = environment("SSL_CERT_FILE");
    const std::string caPath = environment("SSL_CERT_DIR");
    curl_easy_setopt(easy, CURLOPT_CAINFO,
                     !caFile.empty()           ? caFile.c_str()
                     : t.defaultCaFile.empty() ? nullptr
                                               : t.defaultCaFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH,
                     !caPath.empty()           ? caPath.c_str()
                     : t.defaultCaPath.empty() ? nullptr
                                               : t.defaultCaPath.c_str());
    // The transport is reused and its callbacks add to this state, so it is reset for each
    // request.
    t.answer.clear();
    t.statusLine.clear();
    t.connected = false;
    t.sentBytes = 0;
    t.errorText[0] = '\0';
    t.lastActivity = Clock::now();

    // Why the loop stopped; Done also covers a transfer that ended with an error code.
    enum class TEnd { Done, Cancelled, ReadTimeOut } end = TEnd::Done;
    CURLcode code = CURLE_OK;
    if (curl_multi_add_handle(t.multi, easy) != CURLM_OK)
        throw std::runtime_error("Cannot start the request");
    for (;;) {
        int running = 0;
        curl_multi_perform(t.multi, &running);
        bool finished = false;
        int queued = 0;
        // Every queued message is read; only the end of this client's handle ends the loop.
        while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                code = message->data.result;
                finished = true;
            }
        }
        if (finished)
            break;
        // Checked after the end of the transfer, so an answer that is complete wins over a late
        // abort.
        if (aborted_) {
            end = TEnd::Cancelled;
            break;
        }
        auto wait = kLongestWait;
        // The read time-out applies only once connected. With a read time-out of 5000 ms and 4200
        // ms idle, the wait is min(1000, 800) = 800, and the poll gets 801 ms, so the next look
        // finds the time-out reached.
        if (t.connected) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                    t.lastActivity);
            if (idle >= readTimeout_) {
                end = TEnd::ReadTimeOut;
                break;
            }
            wait = std::min(wait, readTimeout_ - idle);
        }
        // Wakes for the connection, libcurl's own timers (the connect time-out) and
        // abortRequests.
        curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait.count()) + 1, nullptr);
    }
    // A request left unfinished closes its connection here; a finished one stays open for the
    // next request.
    curl_multi_remove_handle(t.multi, easy);
    // The header lines and the body go with this call.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

    // An HTTP error status still ends the transfer with CURLE_OK; it is sorted out by the status
    // below.
    if (end == TEnd::Done && code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // Set to the status of any answer, 2xx or not.
        lastResponseCode_ = static_cast<int32_t>(status);
        if (status >= 200 && status < 300) {
            if (isPost) {
                log("=== RESPONSE");
                log(t.statusLine);
                log("===");
            }
            char* type = nullptr;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
            // The content type is null when the answer has no such header.
            std::string text = decodeBody(type ? type : "", t.answer);
            t.answer.clear();
            return text;
        }
        if (isPost)
            log(t.statusLine);
        t.answer.clear();
        return "";
    }
    lastResponseCode_ = 0;
    t.answer.clear();
    if (isPost) {
        // An abort that comes as the transfer fails is logged as a cancellation.
        if (end == TEnd::Cancelled || aborted_)
            log(kCancelled);
        else if (end == TEnd::ReadTimeOut)
            log("Failed to read connection");
        else if (code == CURLE_URL_MALFORMAT)
            log("Invalid URL " + url);
        else
            log(failureText(code, t.connected));
    }
    return "";
}

// Throws; the agent operations that call this do not catch it.
const TOvAgent& TOvrin::requireAgent() const {
    if (!agent_)
        throw std::runtime_error("No agent profile: not signed in to Nimbo");
    return *agent_;
}

// The body is built by hand with escaped values. An empty answer (a failure or a non-2xx status)
// gives nullptr. A profile that cannot be built from the answer throws, which is logged and also
// gives nullptr. Only on success are the credentials' agentId and feather updated and agent_
// replaced.
std::shared_ptr<TOvAgent> TOvrin::tokenSignIn(const std::string& agentId,
                                              const std::string& token) {
    auto guard = lock();
    try {
        const std::string body =
            "{ \"agentId\": " + jsonText(agentId) + ", \"token\" : " + jsonText(token) + "}";
        const std::string answer = post(getEndpoint("/agent/token/signin"), body);
        if (answer.empty())
            return nullptr;
        auto profile = std::make_shared<TOvAgent>(answer);
        credentials_->agentId = profile->id;
        credentials_->feather = profile->feather;
        agent_ = profile;
        return profile;
    } catch (const std::exception& e) {
        log(std::string("tokenSignIn(): ") + e.what());
        return nullptr;
    }
}

// Needs exactly 200, not any 2xx. The profile is returned to the caller and is not stored as
// agent_.
std::unique_ptr<TOvAgent> TOvrin::getAgentProfile(const std::string& agentId,
                                                  const std::string& feather) {
    auto guard = lock();
    const std::string answer = get(getEndpoint("/agent/{agent}/{feather}", agentId, feather));
    if (lastResponseCode_ != 200)
        return nullptr;
    return std::make_unique<TOvAgent>(answer);
}

// Returns the status, 0 when no answer came; feed.id is read from the answer whatever the status.
int32_t TOvrin::saveFeed(TOvFeed& feed) {
    auto guard = lock();
    const std::string answer =
        post(getEndpoint("/feed/{agent}/{feather}", requireAgent()), feed.asJson());
    const int32_t status = lastResponseCode_;
    feed.id = TOvFeed(answer).id;
    return status;
}

// The id is taken from the answer only on a 2xx status.
int32_t TOvrin::saveContentItem(TOvContentItem& item) {
    auto guard = lock();
    const std::string answer =
        post(getEndpoint("/content/post/{agent}/{feather}", requireAgent()), item.asJson());
    const int32_t status = lastResponseCode_;
    if (status >= 200 && status < 300)
        item.id = TOvContentItem(answer).id;
    return status;
}

// The items' JSON is joined into one array. message is "" when the answer is empty, is not JSON or
// has no convertible "message" member.
int32_t TOvrin::importContentItems(const std::vector<TOvContentItem>& items, std::string& message) {
    auto guard = lock();
    const std::string url = getEndpoint("/content/import/{agent}/{feather}", requireAgent());
    std::string body = "{\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            body += ',';
        body += items[i].asJson();
    }
    body += "]}";
    const std::string answer = post(url, body);
    const int32_t status = lastResponseCode_;
    message = JsonTryString(JsonParseLenient(answer), "message").value_or("");
    return status;
}

// Each guid is lowered, prefixed with "x" and escaped: "AB12" becomes "xab12" in quotes. The
// answer is dropped; only the status is returned.
int32_t TOvrin::deleteItems(const std::vector<std::string>& guids) {
    auto guard = lock();
    const std::string url = getEndpoint("/content/delete/{agent}/{feather}", requireAgent());
    std::string body = "{\"urlList\":[";
    for (size_t i = 0; i < guids.size(); ++i) {
        if (i > 0)
            body += ',';
        body += jsonText("x" + AsciiLower(guids[i]));
    }
    body += "]}";
    post(url, body);
    return lastResponseCode_;
}

// Posts the text as it is to /test and logs both what was sent and what came back.
std::string TOvrin::sendTest(const std::string& text) {
    auto guard = lock();
    const std::string url = getEndpoint("/test");
    log("--- SENDING THIS ------------");
    log(text);
    log("-----------------------------");
    const std::string answer = post(url, text);
    log("--- RECEIVED THIS -----------");
    log(answer);
    log("-----------------------------");
    return answer;
}

// A shared copy: a holder keeps the profile alive after releaseAgent.
std::shared_ptr<TOvAgent> TOvrin::agent() const {
    auto guard = lock();
    return agent_;
}

void TOvrin::releaseAgent() {
    auto guard = lock();
    agent_.reset();
}
