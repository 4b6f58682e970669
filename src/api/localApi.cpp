/*
 * Builds the agent's local HTTP API. The constructor fills the route table once from the service
 * views and then creates the listener, whose GET, HEAD and POST requests reach RouteRequest and
 * whose other methods reach RouteOtherMethod. RouteRequest serves the web app's files first. It
 * then runs the origin check with the policy fetched anew for each request, finds the route,
 * checks navigation and the JSONP callback name, and calls the handler. Exceptions from any of
 * these steps become 500 replies that carry the error text.
 */
#include "localApi.h"

#include <httplib.h>

#include "agentCore.h"
#include "mavHttpServer.h"
#include "mavUtils.h"
#include "mavWebApp.h"
#include "navigationCheck.h"
#include "originCheck.h"

void TRouteTable::add(TRoute::Effect effect, TRoute::Match match, std::string path,
                      THandler handler, bool returnJsonP) {
    TRoute route;
    route.effect = effect;
    route.match = match;
    route.path = std::move(path);
    route.handler = std::move(handler);
    route.returnJsonP = returnJsonP;
    routes_.push_back(std::move(route));
}

// Routes are tried in the order they were added, and the first match wins. A route that is not
// Exact matches when its path appears anywhere in the request path, so "/a/b" matches "/x/a/b/c"
// as well.
const TRoute* TRouteTable::find(const std::string& path) const {
    for (const TRoute& r : routes_) {
        const bool match = r.match == TRoute::Exact ? path == r.path
                                                    : path.find(r.path) != std::string::npos;
        if (match)
            return &r;
    }
    return nullptr;
}

TLocalApi::TLocalApi(TApiServices services,
                     std::function<std::shared_ptr<const TOriginPolicy>()> policy,
                     TLogMsgDelegate log)
    : policy_(std::move(policy)), log_(std::move(log)), replies_(log_) {
    // Because find() returns the first match, the order of these calls decides which route wins
    // when paths overlap.
    AddCloudRoutes(routes_, services.cloud, replies_);
    AddDeleteRoutes(routes_, services.deletes, replies_);
    AddSearchRoutes(routes_, services.search, replies_);
    AddStatusRoutes(routes_, services.status, replies_);
    AddChatRoutes(routes_, services.chat, replies_);
    AddBrowseRoutes(routes_, services.browse, replies_);
    AddExportRoutes(routes_, services.browse, replies_);
    // The lambdas capture this, so the listener must not outlive this object.
    listener_ = std::make_unique<TMavHttpServer>(
        [this] { replies_.Log("Client connected"); },
        [this](const httplib::Request& rq, httplib::Response& rs) { RouteRequest(rq, rs); },
        [this](const httplib::Request& rq, httplib::Response& rs) { RouteOtherMethod(rq, rs); },
        log_);
}

TLocalApi::~TLocalApi() {
    // This stops the listener's threads while the routes and replies their handlers use still
    // exist.
    Deactivate();
}

void TLocalApi::Activate(int port) {
    listener_->Activate(port);
}

void TLocalApi::Deactivate() {
    listener_->Deactivate();
}

std::string TLocalApi::ServeText(const std::string& request) {
    return listener_->ServeText(request);
}

void TLocalApi::RouteRequest(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    replies_.Log("HTTP request " + path);
    try {
        // The page's own files hold no data: any site may link to them.
        if (ServeWebApp(request, response) ||
            !AdmitOrigin(policy_().get(), request, response, log_))
            return;
        const TRoute* route = routes_.find(path);
        // An unknown path skips the navigation check and falls through to the 400 below.
        if (route && !AdmitNavigation(route->effect, request, response, log_))
            return;
        if (!route) {
            response.status = 400;
            // The echoed path is cut to 1024 characters, so a long path cannot make a long reply.
            response.body = "Unknown command " + CutText(request.path, 1024);
        } else if (route->handler) {
            // A bad callback name on a JSONP route gives a 400, and the handler never runs.
            if (route->returnJsonP &&
                !TReplies::IsValidCallbackName(TReplies::CallbackName(request))) {
                response.status = 400;
                response.body = "Invalid callback name";
                return;
            }
            // Sets 200 in advance; the handler may overwrite it.
            response.status = 200;
            route->handler(request, route->returnJsonP, response);
        } else {
            response.status = 200;
        }
        // This is reached only on normal completion, never after an early return or a 500.
        NameAllowedOrigin(request, response);
    } catch (const std::exception& e) {
        replies_.Log("IdHTTPServer1CommandGet()  " + path + ": " + e.what());
        response.body = e.what();
        response.status = 500;
    } catch (...) {
        replies_.Log("IdHTTPServer1CommandGet()  " + path + ": unknown error");
        response.body = "unknown error";
        response.status = 500;
    }
}

void TLocalApi::RouteOtherMethod(const httplib::Request& request, httplib::Response& response) {
    try {
        if (!AdmitOrigin(policy_().get(), request, response, log_))
            return;
        HandleOptions(request, response);
        NameAllowedOrigin(request, response);
    } catch (const std::exception& e) {
        replies_.Log("IdHTTPServer1CommandOther(): " + std::string(e.what()));
        response.body = e.what();
        response.status = 500;
    } catch (...) {
        replies_.Log("IdHTTPServer1CommandOther(): unknown error");
        response.body = "unknown error";
        response.status = 500;
    }
}

void TLocalApi::HandleOptions(const httplib::Request& request, httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
    response.set_header("Access-Control-Allow-Methods", "GET,OPTIONS,POST,PUT");
    try {
        // This echoes whatever headers the pre-flight asked for.
        response.set_header("Access-Control-Allow-Headers",
                            request.get_header_value("Access-Control-Request-Headers"));
        response.status = 200;
        response.body = "OK";
    } catch (const std::exception& e) {
        replies_.Log("HandleOptions(): " + std::string(e.what()));
        response.body = e.what();
        response.status = 500;
    }
}

std::unique_ptr<TLocalApi> MakeLocalApi(TAgentCore& core) {
    // The same core serves as all six views and is held by reference, so it must outlive the
    // returned API.
    return std::make_unique<TLocalApi>(
        TApiServices{core, core, core, core, core, core}, [&core] { return core.OriginPolicy(); },
        [&core](const std::string& message) { core.LogStr(message); });
}
