// Request routing and the conventions every handler shares: CORS and JSON headers, JSONP
// wrapping, the request body, the pre-flight answer and the error replies.
#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include "agentWindow.h"
#include "mavHttpServer.h"
#include "mavRequestChecks.h"
#include "mavUtils.h"
#include "mavWebApp.h"

namespace {

// Case-insensitive equality, byte by byte: sizes must match first, and each char goes through
// unsigned char before std::tolower so bytes above 127 stay valid arguments.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Query and form parameters, looked up without regard to letter case.
std::string paramValue(const httplib::Request& request, const std::string& name) {
    // Returns the first key in request.params order that matches, so with both "Callback" and
    // "callback" present only one is seen. An absent parameter and an empty one both give "".
    for (const auto& [key, value] : request.params)
        if (iequals(key, name))
            return value;
    return "";
}

// Allows only letters, digits and _ $ . [ ], so the name cannot close the call or inject script
// into the JSONP reply. An empty name passes, because all_of on an empty range is true;
// callbackName never hands one over.
bool isValidCallbackName(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.' ||
               c == '[' || c == ']';
    });
}

// The values of a request header as the client sent them: from the raw head when the listener
// kept it, else from the parsed headers (which the library has percent-decoded).
std::vector<std::string> headerValues(const httplib::Request& request, const char* name) {
    // The raw head is read first because the parsed values are percent-decoded and would differ
    // from the bytes the browser sent.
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
    // A second lookup tells duplicates apart from one empty "Origin:" line. Example: two Origin
    // headers make single() give "", the recount gives 2, and the request is claimed as a browser
    // with no origin. One empty Origin header has a count of 1 and goes on to ClaimOf.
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

// Built once on first use; C++ makes this static initialisation thread-safe. Order matters because
// FindRoute takes the first match. Contains entries match anywhere in the path, so they sit after
// the exact ones. A null handler, as for "/action/backup", is answered 200 with an empty body. The
// last field marks the JSONP form.
const std::vector<TAgentWindow::TRoute>& TAgentWindow::RouteTable() {
    using R = TRoute;
    static const std::vector<TRoute> routes = {
        {R::Exact, "/test", &TAgentWindow::HandlePost_Test, false},
        {R::Exact, "/hello", &TAgentWindow::HandlePost_Hello, false},
        {R::Exact, "/hello.json", &TAgentWindow::HandlePost_Hello, false},
        {R::Exact, "/hello.jsonp", &TAgentWindow::HandlePost_Hello, true},
        {R::Exact, "/nimbo/credentials.json", &TAgentWindow::HandlePost_Credentials, false},
        {R::Exact, "/nimbo/credentials.jsonp", &TAgentWindow::HandlePost_Credentials, true},
        {R::Exact, "/skype/message/delete", &TAgentWindow::HandlePost_SkypeMessageDelete, false},
        {R::Exact, "/skype/message/delete.json", &TAgentWindow::HandlePost_SkypeMessageDelete, false},
        {R::Exact, "/skype/message/delete.jsonp", &TAgentWindow::HandlePost_SkypeMessageDelete, true},
        {R::Exact, "/skype/message/search.json", &TAgentWindow::HandlePost_SkypeMessageSearch, false},
        {R::Exact, "/skype/message/search.jsonp", &TAgentWindow::HandlePost_SkypeMessageSearch, true},
        {R::Exact, "/action/backup", nullptr, false},
        {R::Exact, "/db/closeall", &TAgentWindow::HandleGet_DbCloseAll, false},
        {R::Exact, "/db/closeall.jsonp", &TAgentWindow::HandleGet_DbCloseAll, true},
        {R::Exact, "/info", &TAgentWindow::HandleGet_Info, false},
        {R::Exact, "/info.json", &TAgentWindow::HandleGet_Info, false},
        {R::Exact, "/info.jsonp", &TAgentWindow::HandleGet_Info, true},
        {R::Exact, "/prepare", &TAgentWindow::HandleGet_Prepare, false},
        {R::Exact, "/prepare.json", &TAgentWindow::HandleGet_Prepare, false},
        {R::Exact, "/prepare.jsonp", &TAgentWindow::HandleGet_Prepare, true},
        {R::Exact, "/prepare2", &TAgentWindow::HandleGet_PrepareParticipants, false},
        {R::Exact, "/prepare2.json", &TAgentWindow::HandleGet_PrepareParticipants, false},
        {R::Exact, "/sync/stop", &TAgentWindow::HandleGet_NimboImportStop, false},
        {R::Exact, "/sync/start", &TAgentWindow::HandleGet_NimboImportStart, false},
        {R::Exact, "/skype/status", &TAgentWindow::HandleGet_SkypeStatus, false},
        {R::Exact, "/skype/status.json", &TAgentWindow::HandleGet_SkypeStatus, false},
        {R::Exact, "/skype/attachstatus", &TAgentWindow::HandleGet_SkypeStatusTxt, false},
        {R::Exact, "/skype/status.jsonp", &TAgentWindow::HandleGet_SkypeStatus, true},
        {R::Exact, "/skype/stop", &TAgentWindow::HandleGet_SkypeStop, false},
        {R::Exact, "/skype/stop.json", &TAgentWindow::HandleGet_SkypeStop, false},
        {R::Exact, "/skype/stop.jsonp", &TAgentWindow::HandleGet_SkypeStop, true},
        {R::Exact, "/skype/start", &TAgentWindow::HandleGet_SkypeStart, false},
        {R::Exact, "/skype/start.json", &TAgentWindow::HandleGet_SkypeStart, false},
        {R::Exact, "/skype/start.jsonp", &TAgentWindow::HandleGet_SkypeStart, true},
        {R::Exact, "/skype/call/plovik.support", &TAgentWindow::HandleGet_SkypeCallSupport, false},
        {R::Contains, "/skype/chat/new/", &TAgentWindow::HandleGet_SkypeNewChat, false},
        {R::Contains, "/skype/chat/open/", &TAgentWindow::HandleGet_SkypeConversationOpen, false},
        {R::Exact, "/bye", &TAgentWindow::HandleGet_Bye, false},
        {R::Exact, "/bye.json", &TAgentWindow::HandleGet_Bye, false},
        {R::Exact, "/bye.jsonp", &TAgentWindow::HandleGet_Bye, true},
        {R::Exact, "/log", &TAgentWindow::HandleGet_Log, false},
        {R::Exact, "/log.jsonp", &TAgentWindow::HandleGet_Log, true},
    };
    return routes;
}

// Linear scan, first match wins. Example: "/a/skype/chat/open/x" has no exact entry and reaches
// the "/skype/chat/open/" entry. The pointer refers into the static table and stays valid for the
// whole run.
const TAgentWindow::TRoute* TAgentWindow::FindRoute(const std::string& path) {
    for (const TRoute& r : RouteTable()) {
        bool match =
            r.match == TRoute::Exact ? path == r.path : path.find(r.path) != std::string::npos;
        if (match)
            return &r;
    }
    return nullptr;
}

// The environment is read on each call; an unset or empty PLOVIK_VENDOR_URL gives
// DEFAULT_VENDOR_URL.
std::string TAgentWindow::VendorUrl() {
    const char* url = std::getenv("PLOVIK_VENDOR_URL");
    return url && *url ? url : DEFAULT_VENDOR_URL;
}

// Only requests claimed as coming from a browser are checked; other callers pass without any
// policy.
bool TAgentWindow::AdmitOrigin(const httplib::Request& request, httplib::Response& response) {
    const TOriginPolicy::TClaim claim = originClaim(request);
    if (!claim.browser)
        return true;
    std::shared_ptr<const TOriginPolicy> policy;
    {
        // The policy is copied as a shared_ptr under the lock, so another thread can replace
        // originPolicy_ while this check keeps using its snapshot.
        std::lock_guard<std::mutex> lock(stateMutex_);
        policy = originPolicy_;
    }
    // With no policy set, every browser request is refused.
    if (policy && policy->admits(claim))
        return true;
    LogStr("Origin not allowed: " +
           (claim.origin.empty() ? std::string("(unknown)") : CutText(claim.origin, MAX_ECHO_BYTES)));
    // Resets the whole response so no header set earlier survives on the refusal.
    response = httplib::Response();
    response.status = 403;
    response.set_content("Origin not allowed", "text/plain");
    return false;
}

// Acts only when a handler has set Access-Control-Allow-Origin. That is normally the "*" from
// SetResponseHeaders or HandleOptions, which it narrows to the one admitted origin.
void TAgentWindow::NameAllowedOrigin(const httplib::Request& request, httplib::Response& response) {
    if (!response.has_header("Access-Control-Allow-Origin"))
        return;
    // Admitted already: an Origin the request carries is an allowed one.
    const auto origin = headerValues(request, "Origin");
    // With zero or several Origin values the header set earlier is left as it is.
    if (origin.size() == 1) {
        response.headers.erase("Access-Control-Allow-Origin");  // set_header adds a second one
        response.set_header("Access-Control-Allow-Origin", origin[0]);
        if (request.method == "OPTIONS" &&
            !headerValues(request, "Access-Control-Request-Private-Network").empty())
            response.set_header("Access-Control-Allow-Private-Network", "true");
    }
    // The reply now depends on Origin, so Vary is replaced by a single "Origin" entry whenever the
    // allow header is present.
    response.headers.erase("Vary");
    response.set_header("Vary", "Origin");
}

int TAgentWindow::HttpPort() {
    // Strict parse: "8080x" fails the end check, "" fails end != p, and "0" or "70000" fail the
    // range, so each falls back to DEFAULT_HTTP_PORT. strtol does accept leading spaces and a
    // sign, so " +8080" gives 8080.
    if (const char* p = std::getenv("PLOVIK_HTTP_PORT")) {
        char* end = nullptr;
        long port = std::strtol(p, &end, 10);
        if (end != p && *end == '\0' && port > 0 && port < 65536)
            return static_cast<int>(port);
    }
    return DEFAULT_HTTP_PORT;
}

void TAgentWindow::RunHandler(const char* name, httplib::Response& response,
                        const std::function<void()>& work) {
    // Only std::exception is caught here. On failure the body becomes the message with status 500,
    // and headers already set stay. Any other throw reaches the catch (...) in RouteRequest.
    try {
        work();
    } catch (const std::exception& e) {
        LogStr(std::string(name) + "(): " + e.what());
        response.body = e.what();
        response.status = 500;
    }
}

void TAgentWindow::ConnectionOpened() {
    LogStr("Client connected");
}

void TAgentWindow::RouteRequest(const httplib::Request& request, httplib::Response& response) {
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
            // The callback is checked before the handler runs, so a request with a bad name fails
            // with 400 before any work such as a delete starts.
            if (route->returnJsonP && !isValidCallbackName(callbackName(request))) {
                response.status = 400;
                response.body = "Invalid callback name";
                return;
            }
            // Set before the call so a handler that never sets a status answers 200.
            response.status = 200;
            (this->*(route->handler))(request, route->returnJsonP, response);
        } else {
            response.status = 200;
        }
        // Runs after the handler so it sees the headers the handler set. The early returns and the
        // error paths skip it.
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

void TAgentWindow::RouteOtherMethod(const httplib::Request& request,
                                       httplib::Response& response) {
    try {
        // Every request routed here gets the origin check and then the pre-flight answer, whatever
        // its method.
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

void TAgentWindow::HandleOptions(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Access-Control-Allow-Methods", "GET,OPTIONS,POST,PUT");
    try {
        // Echoes whatever headers the browser asked to send; httplib's default value of "" is used
        // when the request names none.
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

void TAgentWindow::HandleGet_UnknownCommand(const httplib::Request& request,
                                      httplib::Response& response) {
    response.status = 400;
    // The echoed path is cut to 1024 bytes so the error body stays small.
    response.body = "Unknown command " + CutText(request.path, 1024);
}

void TAgentWindow::SetResponseHeaders(httplib::Response& response, bool json) {
    try {
        // Existing values win, so a narrower origin or a handler's own content type set earlier is
        // not overwritten.
        if (!response.has_header("Access-Control-Allow-Origin"))
            response.set_header("Access-Control-Allow-Origin", "*");
        if (json && !response.has_header("Content-Type"))
            response.set_header("Content-Type", "application/json");
    } catch (const std::exception& e) {
        LogStr("SetResponseHeaders(): " + std::string(e.what()));
    }
}

std::string TAgentWindow::MakeJsonP(const httplib::Request& request, const std::string& json) {
    const std::string callback = callbackName(request);
    // Checked here as well because handlers call this directly. Example: callback "cb" with json
    // {"a":1} gives cb({"a":1});
    if (!isValidCallbackName(callback))
        throw std::runtime_error("Invalid callback name");
    return callback + "(" + json + ");";
}

std::string TAgentWindow::GetRequestBody(const httplib::Request& request, bool fromUrl) {
    // Copies the text; the view from RequestJsonText would point into the request.
    return std::string(RequestJsonText(request, fromUrl));
}

// The view points into the request's body or params and is valid only while the request lives. The
// "data" key matches in any letter case, and a missing one gives an empty view.
std::string_view TAgentWindow::RequestJsonText(const httplib::Request& request, bool fromUrl) {
    if (!fromUrl)
        return request.body;
    for (const auto& [key, value] : request.params)
        if (iequals(key, "data"))
            return value;
    return {};
}

void TAgentWindow::ServeJsonAnswer(const httplib::Request& request, bool returnJsonP,
                             httplib::Response& response, const char* name,
                             TReplyProducer produce) {
    // The JSONP wrapper is passed as a prefix and suffix around the streamed payload, so the
    // answer is never built as one string.
    std::string prefix, suffix;
    if (returnJsonP) {
        const std::string callback = callbackName(request);
        // Throws before anything is streamed, so a bad name still ends as a 500 from RunHandler.
        if (!isValidCallbackName(callback))
            throw std::runtime_error("Invalid callback name");
        prefix = callback + "(";
        suffix = ");";
    }
    // A content type the handler set is kept; otherwise JSON is assumed.
    std::string contentType = response.get_header_value("Content-Type");
    if (contentType.empty())
        contentType = "application/json";
    ServeStreamedReply(response, contentType, std::move(prefix), std::move(suffix),
                       std::move(produce), [this, name](const std::string& message) {
                           LogStr(std::string(name) + "(): " + message);
                       });
    response.status = 200;
}
