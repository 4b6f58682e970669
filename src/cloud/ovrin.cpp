#include "ovrin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "mavDateFormat.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {

const char kContentType[] = "application/json; charset=utf-8";
const char kSecretMask[] = "********";

std::string asciiLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string asciiUpper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

bool sameName(const std::string& line, const std::string& name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           asciiLower(line.substr(0, name.size())) == asciiLower(name);
}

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
    const double dateTime =
        EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, std::min(local.tm_sec, 59), ms);
    return DateTimeToUXTimeStamp(dateTime);
}

// The body as UTF-8: Latin-1 answers are converted, every other one is taken as it is.
std::string decodeBody(const httplib::Response& response) {
    const std::string type = asciiLower(response.get_header_value("Content-Type"));
    if (type.find("charset=iso-8859-1") == std::string::npos &&
        type.find("charset=latin1") == std::string::npos)
        return response.body;
    std::string out;
    for (unsigned char c : response.body) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string failureText(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "Could not establish connection";
        case httplib::Error::ConnectionTimeout:
            return "Connection timed out";
        case httplib::Error::Read:
            return "Failed to read connection";
        case httplib::Error::Write:
            return "Failed to write connection";
        case httplib::Error::SSLConnection:
            return "SSL connection failed";
        case httplib::Error::SSLLoadingCerts:
            return "SSL certificates could not be loaded";
        case httplib::Error::SSLServerVerification:
            return "SSL server verification failed";
        default:
            return "Request failed: " + httplib::to_string(error);
    }
}

}  // namespace

TOvrin::TOvrin(TMavCredentials& credentials, TLogMsgDelegate logMsg)
    : credentials_(&credentials), logMsg_(std::move(logMsg)) {
    setHost(credentials.nimboHost, credentials.nimboPort);
}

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

void TOvrin::abortRequests() {
    std::lock_guard<std::mutex> guard(abortMutex_);
    aborted_ = true;
    // Also wakes a connect still waiting for the other side.
    if (inFlightSocket_ >= 0)
        ::shutdown(inFlightSocket_, SHUT_RDWR);
}

std::unique_lock<std::recursive_mutex> TOvrin::lock() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
}

void TOvrin::log(const std::string& line) const {
    if (!logMsg_)
        return;
    std::string masked = line;
    for (const std::string* secret : {&credentials_->apiSecret, &credentials_->accessToken})
        if (!secret->empty())
            replaceAll(masked, *secret, kSecretMask);
    logMsg_(masked);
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

void TOvrin::setCustomHeaders(httplib::Headers& request) {
    auto guard = lock();
    for (const std::string& line : customHeaders_)
        request.erase(line.substr(0, line.find(':')));
    for (const std::string& line : customHeaders_) {
        const size_t colon = line.find(':');
        request.emplace(line.substr(0, colon), line.substr(colon + 1));
        log("Header: " + line);
    }
}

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

std::string TOvrin::makeSignatureInput(const std::string& authVersion, const std::string& method,
                                       const std::string& url, const std::string& body,
                                       int64_t t) const {
    auto guard = lock();
    if (authVersion == "1.1")
        return asciiUpper(method) + url + credentials_->nimboId + std::to_string(t);
    return asciiUpper(method) + url + credentials_->nimboId + body + std::to_string(t);
}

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
    const size_t scheme = url.find("://");
    const size_t pathStart =
        scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    const std::string origin = url.substr(0, pathStart);
    const std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);

    // A fresh client, so nothing is kept alive between requests.
    httplib::Client client(origin);
    client.set_connection_timeout(connectTimeout_);
    client.set_read_timeout(readTimeout_);
    client.set_write_timeout(readTimeout_);
    client.set_keep_alive(false);
    client.enable_server_certificate_verification(true);
    {
        std::lock_guard<std::mutex> guard(abortMutex_);
        if (aborted_) {
            lastResponseCode_ = 0;
            if (isPost)
                log("Request cancelled: the agent is closing");
            return "";
        }
    }
    // Called for each socket the client makes, before it connects.
    client.set_socket_options([this](socket_t sock) {
        std::lock_guard<std::mutex> guard(abortMutex_);
        if (inFlightSocket_ >= 0)
            ::close(inFlightSocket_);
        inFlightSocket_ = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
        if (aborted_)
            ::shutdown(sock, SHUT_RDWR);
    });
    struct TForgetSocket {
        TOvrin& self;
        ~TForgetSocket() {
            std::lock_guard<std::mutex> guard(self.abortMutex_);
            if (self.inFlightSocket_ >= 0)
                ::close(self.inFlightSocket_);
            self.inFlightSocket_ = -1;
        }
    } forgetSocket{*this};

    httplib::Headers headers{{"Accept-Charset", "utf-8"}};
    if (!isPost)
        headers.emplace("Content-Type", kContentType);
    setCustomHeaders(headers);

    httplib::Result result =
        isPost ? client.Post(path, headers, body, kContentType) : client.Get(path, headers);
    if (!result) {
        lastResponseCode_ = 0;
        bool aborted;
        {
            std::lock_guard<std::mutex> guard(abortMutex_);
            aborted = aborted_;
        }
        if (isPost)
            log(aborted             ? std::string("Request cancelled: the agent is closing")
                : client.is_valid() ? failureText(result.error())
                                    : "Invalid URL " + url);
        return "";
    }
    const httplib::Response& response = *result;
    lastResponseCode_ = response.status;
    const std::string statusLine =
        response.version + " " + std::to_string(response.status) + " " + response.reason;
    if (response.status >= 200 && response.status < 300) {
        if (isPost) {
            log("=== RESPONSE");
            log(statusLine);
            log("===");
        }
        return decodeBody(response);
    }
    if (isPost)
        log(statusLine);
    return "";
}

const TOvAgent& TOvrin::requireAgent() const {
    if (!agent_)
        throw std::runtime_error("No agent profile: not signed in to Nimbo");
    return *agent_;
}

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

std::unique_ptr<TOvAgent> TOvrin::getAgentProfile(const std::string& agentId,
                                                  const std::string& feather) {
    auto guard = lock();
    const std::string answer = get(getEndpoint("/agent/{agent}/{feather}", agentId, feather));
    if (lastResponseCode_ != 200)
        return nullptr;
    return std::make_unique<TOvAgent>(answer);
}

int32_t TOvrin::saveFeed(TOvFeed& feed) {
    auto guard = lock();
    const std::string answer =
        post(getEndpoint("/feed/{agent}/{feather}", requireAgent()), feed.asJson());
    const int32_t status = lastResponseCode_;
    feed.id = TOvFeed(answer).id;
    return status;
}

int32_t TOvrin::saveContentItem(TOvContentItem& item) {
    auto guard = lock();
    const std::string answer =
        post(getEndpoint("/content/post/{agent}/{feather}", requireAgent()), item.asJson());
    const int32_t status = lastResponseCode_;
    if (status >= 200 && status < 300)
        item.id = TOvContentItem(answer).id;
    return status;
}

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

int32_t TOvrin::deleteItems(const std::vector<std::string>& guids) {
    auto guard = lock();
    const std::string url = getEndpoint("/content/delete/{agent}/{feather}", requireAgent());
    std::string body = "{\"urlList\":[";
    for (size_t i = 0; i < guids.size(); ++i) {
        if (i > 0)
            body += ',';
        body += jsonText("x" + asciiLower(guids[i]));
    }
    body += "]}";
    post(url, body);
    return lastResponseCode_;
}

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

std::shared_ptr<TOvAgent> TOvrin::agent() const {
    auto guard = lock();
    return agent_;
}

void TOvrin::releaseAgent() {
    auto guard = lock();
    agent_.reset();
}
