#include "originCheck.h"

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "mavHttpServer.h"
#include "mavUtils.h"

namespace {

// Most bytes of an origin that the log repeats.
constexpr size_t kEchoBytes = 200;

constexpr auto headerValues = &TMavHttpServer::HeaderValuesAsSent;

// What the request says about the page that sent it; two values of one header name no origin
// the agent can trust.
TOriginPolicy::TClaim originClaim(const httplib::Request& request) {
    auto single = [&](const char* name) -> std::optional<std::string> {
        auto values = headerValues(request, name);
        if (values.empty())
            return std::nullopt;
        return values.size() == 1 ? values[0] : std::string();
    };
    auto origin = single("Origin");
    if (origin && origin->empty() && headerValues(request, "Origin").size() > 1)
        return {true, ""};
    return TOriginPolicy::ClaimOf(origin, single("Referer"), single("Sec-Fetch-Site"));
}

}  // namespace

bool AdmitOrigin(const TOriginPolicy* policy, const httplib::Request& request,
                 httplib::Response& response, const TLogMsgDelegate& log) {
    const TOriginPolicy::TClaim claim = originClaim(request);
    if (!claim.browser)
        return true;
    if (policy && policy->admits(claim))
        return true;
    if (log)
        log("Origin not allowed: " + (claim.origin.empty() ? std::string("(unknown)")
                                                           : CutText(claim.origin, kEchoBytes)));
    response = httplib::Response();
    response.status = 403;
    response.set_content("Origin not allowed", "text/plain");
    return false;
}

void NameAllowedOrigin(const httplib::Request& request, httplib::Response& response) {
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
