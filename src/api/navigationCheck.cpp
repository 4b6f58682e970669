/*
 * Decides whether a request a browser marks as a navigation may reach a route. AdmitNavigation
 * lets every Reads route through. For any other route it reads Sec-Fetch-Mode and Sec-Fetch-Dest
 * as sent and refuses a navigation with 403.
 */
#include "navigationCheck.h"

#include <httplib.h>

#include <algorithm>
#include <string_view>

#include "mavHttpServer.h"
#include "mavText.h"
#include "mavUtils.h"

namespace {

// Most bytes of a path that the log repeats.
constexpr size_t kPathEchoBytes = 200;

bool namesOneOf(const std::vector<std::string>& values,
                std::initializer_list<std::string_view> names) {
    return std::any_of(values.begin(), values.end(), [&](const std::string& value) {
        // Each value is trimmed and lowercased before the comparison, so " Navigate" matches
        // "navigate".
        const std::string token = AsciiLower(std::string(TrimBlanks(value)));
        return std::find(names.begin(), names.end(), token) != names.end();
    });
}

}  // namespace

bool IsNavigation(const std::vector<std::string>& modes, const std::vector<std::string>& dests) {
    return namesOneOf(modes, {"navigate", "nested-navigate"}) ||
           namesOneOf(dests, {"document", "iframe", "frame", "fencedframe", "embed", "object"});
}

bool AdmitNavigation(TRoute::Effect effect, const httplib::Request& request,
                     httplib::Response& response, const TLogMsgDelegate& log) {
    if (effect == TRoute::Reads ||
        !IsNavigation(TMavHttpServer::HeaderValuesAsSent(request, "Sec-Fetch-Mode"),
                      TMavHttpServer::HeaderValuesAsSent(request, "Sec-Fetch-Dest")))
        return true;
    if (log)
        log(std::string(kNavigationNotAllowed) + ": " + CutText(request.path, kPathEchoBytes));
    // The response is replaced whole, so nothing set on it by an earlier step reaches the refused
    // client.
    response = httplib::Response();
    response.status = 403;
    response.set_content(kNavigationNotAllowed, "text/plain");
    return false;
}
