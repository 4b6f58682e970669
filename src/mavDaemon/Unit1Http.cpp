// Request routing and the conventions every handler shares: CORS and JSON headers, JSONP
// wrapping, the request body, the pre-flight answer and the error replies.
#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include "Unit1.h"
#include "mavHttpServer.h"
#include "mavRequestChecks.h"
#include "mavUtils.h"
#include "mavWebApp.h"

namespace {

// ASCII letters only: the lengths must match, then each byte pair is compared after tolower.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Query and form parameters, looked up without regard to letter case.
std::string paramValue(const httplib::Request& request, const std::string& name) {
    // The first parameter whose name matches wins. A missing parameter and an empty one both give
    // "".
    for (const auto& [key, value] : request.params)
        if (iequals(key, name))
            return value;
    return "";
}

// Allows letters, digits and _ $ . [ ], so "cb.list[0]" passes and "alert(1)" fails on its
// parentheses. An empty name passes, but callbackName never returns one.
bool isValidCallbackName(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.' ||
               c == '[' || c == ']';
    });
}

// The values of a request header as the client sent them: from the raw head when the listener
// kept it, else from the parsed headers (which the library has percent-decoded).
std::vector<std::string> headerValues(const httplib::Request& request, const char* name) {
    // The raw head keeps values as sent, including repeated headers and percent signs the parsed
    // form would have decoded.
    const std::string_view head = TMavHttpServer::CurrentRequestHead();
    if (!head.empty())
        return RawHeaderValues(head, name);
    std::vector<std::string> values;
    for (size_t i = 0, n = request.get_header_value_count(name); i < n; ++i)
        values.push_back(request.get_header_value(name, i));
    return values;
}

// What the request says about the page that sent it; two values of one header name no origin
// the agent can trust.
TOriginPolicy::TClaim originClaim(const httplib::Request& request) {
    // Gives nullopt when the header is absent, its value when it appears once, and "" when it
    // appears more than once.
    auto single = [&](const char* name) -> std::optional<std::string> {
        auto values = headerValues(request, name);
        if (values.empty())
            return std::nullopt;
        return values.size() == 1 ? values[0] : std::string();
    };
    auto origin = single("Origin");
    // A repeated Origin gives a browser claim with no origin at all. A single empty Origin still
    // goes to ClaimOf, which is why the count is taken again.
    if (origin && origin->empty() && headerValues(request, "Origin").size() > 1)
        return {true, ""};
    return TOriginPolicy::ClaimOf(origin, single("Referer"), single("Sec-Fetch-Site"));
}

// The callback a JSONP reply is wrapped in.
std::string callbackName(const httplib::Request& request) {
    // A missing or empty callback parameter falls back to JSONP_CALLBACK.
    std::string callback = paramValue(request, "callback");
    return callback.empty() ? JSONP_CALLBACK : callback;
}

}  // namespace

// Built once on first use. The last field says whether the route answers in JSONP. FindRoute takes
// the first match in this order. A Contains entry matches anywhere in the path, so
// "/a/skype/chat/new/x" reaches HandleGet_SkypeNewChat. "/action/backup" has no handler and is
// answered with a bare 200.
const std::vector<TForm1::TRoute>& TForm1::RouteTable() {
    using R = TRoute;
    static const std::vector<TRoute> routes = {
        {R::Exact, "/test", &TForm1::HandlePost_Test, false},
        {R::Exact, "/hello", &TForm1::HandlePost_Hello, false},
        {R::Exact, "/hello.json", &TForm1::HandlePost_Hello, false},
        {R::Exact, "/hello.jsonp", &TForm1::HandlePost_Hello, true},
        {R::Exact, "/nimbo/credentials.json", &TForm1::HandlePost_Credentials, false},
        {R::Exact, "/nimbo/credentials.jsonp", &TForm1::HandlePost_Credentials, true},
        {R::Exact, "/skype/message/delete", &TForm1::HandlePost_SkypeMessageDelete, false},
        {R::Exact, "/skype/message/delete.json", &TForm1::HandlePost_SkypeMessageDelete, false},
        {R::Exact, "/skype/message/delete.jsonp", &TForm1::HandlePost_SkypeMessageDelete, true},
        {R::Exact, "/skype/message/search.json", &TForm1::HandlePost_SkypeMessageSearch, false},
        {R::Exact, "/skype/message/search.jsonp", &TForm1::HandlePost_SkypeMessageSearch, true},
        {R::Exact, "/action/backup", nullptr, false},
        {R::Exact, "/db/closeall", &TForm1::HandleGet_DbCloseAll, false},
        {R::Exact, "/db/closeall.jsonp", &TForm1::HandleGet_DbCloseAll, true},
        {R::Exact, "/info", &TForm1::HandleGet_Info, false},
        {R::Exact, "/info.json", &TForm1::HandleGet_Info, false},
        {R::Exact, "/info.jsonp", &TForm1::HandleGet_Info, true},
        {R::Exact, "/prepare", &TForm1::HandleGet_Prepare, false},
        {R::Exact, "/prepare.json", &TForm1::HandleGet_Prepare, false},
        {R::Exact, "/prepare.jsonp", &TForm1::HandleGet_Prepare, true},
        {R::Exact, "/prepare2", &TForm1::HandleGet_Prepare2, false},
        {R::Exact, "/prepare2.json", &TForm1::HandleGet_Prepare2, false},
        {R::Exact, "/sync/stop", &TForm1::HandleGet_NimboImportStop, false},
        {R::Exact, "/sync/start", &TForm1::HandleGet_NimboImportStart, false},
        {R::Exact, "/skype/status", &TForm1::HandleGet_SkypeStatus, false},
        {R::Exact, "/skype/status.json", &TForm1::HandleGet_SkypeStatus, false},
        {R::Exact, "/skype/attachstatus", &TForm1::HandleGet_SkypeStatusTxt, false},
        {R::Exact, "/skype/status.jsonp", &TForm1::HandleGet_SkypeStatus, true},
        {R::Exact, "/skype/stop", &TForm1::HandleGet_SkypeStop, false},
        {R::Exact, "/skype/stop.json", &TForm1::HandleGet_SkypeStop, false},
        {R::Exact, "/skype/stop.jsonp", &TForm1::HandleGet_SkypeStop, true},
        {R::Exact, "/skype/start", &TForm1::HandleGet_SkypeStart, false},
        {R::Exact, "/skype/start.json", &TForm1::HandleGet_SkypeStart, false},
        {R::Exact, "/skype/start.jsonp", &TForm1::HandleGet_SkypeStart, true},
        {R::Exact, "/skype/call/plovik.support", &TForm1::HandleGet_SkypeCallSupport, false},
        {R::Contains, "/skype/chat/new/", &TForm1::HandleGet_SkypeNewChat, false},
        {R::Contains, "/skype/chat/open/", &TForm1::HandleGet_SkypeConversationOpen, false},
        {R::Exact, "/bye", &TForm1::HandleGet_Bye, false},
        {R::Exact, "/bye.json", &TForm1::HandleGet_Bye, false},
        {R::Exact, "/bye.jsonp", &TForm1::HandleGet_Bye, true},
        {R::Exact, "/log", &TForm1::HandleGet_Log, false},
        {R::Exact, "/log.jsonp", &TForm1::HandleGet_Log, true},
    };
    return routes;
}

// A linear scan that returns the first match, or nullptr so the caller answers "Unknown command".
const TForm1::TRoute* TForm1::FindRoute(const std::string& path) {
    for (const TRoute& r : RouteTable()) {
        bool match =
            r.match == TRoute::Exact ? path == r.path : path.find(r.path) != std::string::npos;
        if (match)
            return &r;
    }
    return nullptr;
}

// An unset or empty variable gives DEFAULT_VENDOR_URL.
std::string TForm1::VendorUrl() {
    const char* url = std::getenv("PLOVIK_VENDOR_URL");
    return url && *url ? url : DEFAULT_VENDOR_URL;
}

// Requests with no browser claim are always admitted. The policy pointer is copied under
// stateMutex_, so it may be swapped while this request still uses its copy; with no policy, every
// browser request is refused. A refusal replaces the whole response with a 403 and logs the origin
// cut to MAX_ECHO_BYTES.
bool TForm1::AdmitOrigin(const httplib::Request& request, httplib::Response& response) {
    const TOriginPolicy::TClaim claim = originClaim(request);
    if (!claim.browser)
        return true;
    std::shared_ptr<const TOriginPolicy> policy;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        policy = originPolicy_;
    }
    if (policy && policy->admits(claim))
        return true;
    LogStr("Origin not allowed: " +
           (claim.origin.empty() ? std::string("(unknown)") : CutText(claim.origin, MAX_ECHO_BYTES)));
    response = httplib::Response();
    response.status = 403;
    response.set_content("Origin not allowed", "text/plain");
    return false;
}

// Acts only when the reply already has Allow-Origin. With exactly one Origin value, the "*" is
// narrowed to that origin, and a pre-flight that asks for private network access is granted it.
// Vary: Origin is set either way, so caches keep replies for different origins apart.
void TForm1::NameAllowedOrigin(const httplib::Request& request, httplib::Response& response) {
    if (!response.has_header("Access-Control-Allow-Origin"))
        return;
    // Admitted already: an Origin the request carries is an allowed one.
    const auto origin = headerValues(request, "Origin");
    if (origin.size() == 1) {
        response.headers.erase("Access-Control-Allow-Origin");  // set_header adds a second one
        response.set_header("Access-Control-Allow-Origin", origin[0]);
        if (request.method == "OPTIONS" &&
            !headerValues(request, "Access-Control-Request-Private-Network").empty())
            response.set_header("Access-Control-Allow-Private-Network", "true");
    }
    response.headers.erase("Vary");
    response.set_header("Vary", "Origin");
}

// The whole value must be a decimal number from 1 to 65535: "8080x", "0" and "70000" all give
// DEFAULT_HTTP_PORT.
int TForm1::HttpPort() {
    if (const char* p = std::getenv("PLOVIK_HTTP_PORT")) {
        char* end = nullptr;
        long port = std::strtol(p, &end, 10);
        if (end != p && *end == '\0' && port > 0 && port < 65536)
            return static_cast<int>(port);
    }
    return DEFAULT_HTTP_PORT;
}

// Turns any std::exception from work into a logged 500 whose body is the message. Other exception
// types pass through to the caller.
void TForm1::RunHandler(const char* name, httplib::Response& response,
                        const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        LogStr(std::string(name) + "(): " + e.what());
        response.body = e.what();
        response.status = 500;
    }
}

void TForm1::IdHTTPServer1Connect() {
    LogStr("Client connected");
}

// Order of checks: the page's own files first, with no origin check; then the origin; then the
// route. On the early returns (file served, origin refused, bad callback), NameAllowedOrigin is
// not called.
void TForm1::IdHTTPServer1CommandGet(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    LogStr("HTTP request " + path);
    try {
        // The page's own files hold no data: any site may link to them.
        if (ServeWebApp(request, response) || !AdmitOrigin(request, response))
            return;
        const TRoute* route = FindRoute(path);
        if (!route) {
            HandleGet_UnknownCommand(request, response);
        } else if (route->handler) {
            // The callback is checked before the handler runs, so a bad name costs no work.
            if (route->returnJsonP && !isValidCallbackName(callbackName(request))) {
                response.status = 400;
                response.body = "Invalid callback name";
                return;
            }
            // 200 is set before the call so a handler that sets no status succeeds, and one that
            // sets a status overrides it.
            response.status = 200;
            (this->*(route->handler))(request, route->returnJsonP, response);
        } else {
            response.status = 200;
        }
        NameAllowedOrigin(request, response);
    } catch (const std::exception& e) {
        LogStr("IdHTTPServer1CommandGet()  " + path + ": " + e.what());
        response.body = e.what();
        response.status = 500;
    } catch (...) {
        LogStr("IdHTTPServer1CommandGet()  " + path + ": unknown error");
        response.body = "unknown error";
        response.status = 500;
    }
}

// After the origin check, every request routed here is answered as a CORS pre-flight, whatever its
// method.
void TForm1::IdHTTPServer1CommandOther(const httplib::Request& request,
                                       httplib::Response& response) {
    try {
        if (!AdmitOrigin(request, response))
            return;
        HandleOptions(request, response);
        NameAllowedOrigin(request, response);
    } catch (const std::exception& e) {
        LogStr("IdHTTPServer1CommandOther(): " + std::string(e.what()));
        response.body = e.what();
        response.status = 500;
    } catch (...) {
        LogStr("IdHTTPServer1CommandOther(): unknown error");
        response.body = "unknown error";
        response.status = 500;
    }
}

void TForm1::HandleOptions(const httplib::Request& request, httplib::Response& response) {
    // The "*" here is narrowed to the request's single Origin by NameAllowedOrigin afterwards.
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Access-Control-Allow-Methods", "GET,OPTIONS,POST,PUT");
    try {
        response.set_header("Access-Control-Allow-Headers",
                            request.get_header_value("Access-Control-Request-Headers"));
        response.status = 200;
        response.body = "OK";
    } catch (const std::exception& e) {
        LogStr("HandleOptions(): " + std::string(e.what()));
        response.body = e.what();
        response.status = 500;
    }
}

void TForm1::HandleGet_UnknownCommand(const httplib::Request& request,
                                      httplib::Response& response) {
    response.status = 400;
    // The echoed path is cut to 1024 bytes so a long path cannot grow the reply without limit.
    response.body = "Unknown command " + CutText(request.path, 1024);
}

// Existing Allow-Origin and Content-Type headers are kept; each is added only when missing. Errors
// are only logged.
void TForm1::SetResponseHeaders(httplib::Response& response, bool json) {
    try {
        if (!response.has_header("Access-Control-Allow-Origin"))
            response.set_header("Access-Control-Allow-Origin", "*");
        if (json && !response.has_header("Content-Type"))
            response.set_header("Content-Type", "application/json");
    } catch (const std::exception& e) {
        LogStr("SetResponseHeaders(): " + std::string(e.what()));
    }
}

// Throws on a bad callback name, so RunHandler or the router turns it into a 500.
std::string TForm1::MakeJsonP(const httplib::Request& request, const std::string& json) {
    const std::string callback = callbackName(request);
    if (!isValidCallbackName(callback))
        throw std::runtime_error("Invalid callback name");
    return callback + "(" + json + ");";
}

std::string TForm1::GetRequestBody(const httplib::Request& request, bool fromUrl) {
    return std::string(RequestJsonText(request, fromUrl));
}

// With fromUrl, the JSON comes from the "data" parameter (any letter case); an empty view means
// there was none. The view points into the request and is valid only while the request lives;
// GetRequestBody copies it.
std::string_view TForm1::RequestJsonText(const httplib::Request& request, bool fromUrl) {
    if (!fromUrl)
        return request.body;
    for (const auto& [key, value] : request.params)
        if (iequals(key, "data"))
            return value;
    return {};
}

// The JSONP wrapper is prepared before streaming starts, so a bad callback throws before anything
// is sent. A Content-Type set earlier by the handler is kept. Messages from the producer are
// logged under the handler's name, and 200 is set once the reply is handed to ServeStreamedReply.
void TForm1::ServeJsonAnswer(const httplib::Request& request, bool returnJsonP,
                             httplib::Response& response, const char* name,
                             TReplyProducer produce) {
    std::string prefix, suffix;
    if (returnJsonP) {
        const std::string callback = callbackName(request);
        if (!isValidCallbackName(callback))
            throw std::runtime_error("Invalid callback name");
        prefix = callback + "(";
        suffix = ");";
    }
    std::string contentType = response.get_header_value("Content-Type");
    if (contentType.empty())
        contentType = "application/json";
    ServeStreamedReply(response, contentType, std::move(prefix), std::move(suffix),
                       std::move(produce), [this, name](const std::string& message) {
                           LogStr(std::string(name) + "(): " + message);
                       });
    response.status = 200;
}
