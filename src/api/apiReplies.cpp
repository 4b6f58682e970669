/*
 * Carries out the reply conventions that every route shares. Parameters are looked up without
 * regard to letter case. A JSONP callback comes from the "callback" parameter and must consist of
 * allowed characters before JSON is wrapped in it. A handler's exceptions become status 500.
 * ServeJsonAnswer builds the JSONP prefix and suffix before anything else, so a bad callback
 * throws before any byte is streamed. It then hands the producer to ServeStreamedReply together
 * with a logger that tags later errors with the route name.
 */
#include "apiReplies.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

// Sizes are compared first, so std::equal never reads past the end of b; tolower is given unsigned
// char values so that bytes above 127 are defined.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Query and form parameters, looked up without regard to letter case.
std::string paramValue(const httplib::Request& request, const std::string& name) {
    // When a name appears in several letter cases, the first match in the params order is used.
    for (const auto& [key, value] : request.params)
        if (iequals(key, name))
            return value;
    return "";
}

}  // namespace

void TReplies::Log(const std::string& message) const {
    if (log_)
        log_(message);
}

// An empty name passes all_of, but CallbackName never returns one because an empty parameter falls
// back to mCallback.
bool TReplies::IsValidCallbackName(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.' ||
               c == '[' || c == ']';
    });
}

std::string TReplies::CallbackName(const httplib::Request& request) {
    std::string callback = paramValue(request, "callback");
    return callback.empty() ? JSONP_CALLBACK : callback;
}

void TReplies::RunHandler(const char* name, httplib::Response& response,
                          const std::function<void()>& work) const {
    try {
        work();
    } catch (const std::exception& e) {
        Log(std::string(name) + "(): " + e.what());
        response.body = e.what();
        response.status = 500;
    }
}

void TReplies::SetResponseHeaders(httplib::Response& response, bool json) const {
    try {
        // Headers already present are left as they are, so a route may set its own origin or
        // content type before calling this.
        if (!response.has_header("Access-Control-Allow-Origin"))
            response.set_header("Access-Control-Allow-Origin", "*");
        if (json && !response.has_header("Content-Type"))
            response.set_header("Content-Type", "application/json");
    } catch (const std::exception& e) {
        Log("SetResponseHeaders(): " + std::string(e.what()));
    }
}

// callback=cb gives cb({...}); for example, a name containing "(" or a space throws instead.
std::string TReplies::MakeJsonP(const httplib::Request& request, const std::string& json) const {
    const std::string callback = CallbackName(request);
    if (!IsValidCallbackName(callback))
        throw std::runtime_error("Invalid callback name");
    return callback + "(" + json + ");";
}

std::string TReplies::GetRequestBody(const httplib::Request& request, bool fromUrl) const {
    return std::string(RequestJsonText(request, fromUrl));
}

// The view points into the request's body or params and must not outlive the request; a JSONP
// request without a data parameter gives an empty view.
std::string_view TReplies::RequestJsonText(const httplib::Request& request, bool fromUrl) {
    if (!fromUrl)
        return request.body;
    for (const auto& [key, value] : request.params)
        if (iequals(key, "data"))
            return value;
    return {};
}

void TReplies::ServeJsonAnswer(const httplib::Request& request, bool returnJsonP,
                               httplib::Response& response, const char* name,
                               TReplyProducer produce) const {
    std::string prefix, suffix;
    if (returnJsonP) {
        const std::string callback = CallbackName(request);
        if (!IsValidCallbackName(callback))
            throw std::runtime_error("Invalid callback name");
        prefix = callback + "(";
        suffix = ");";
    }
    // A content type set earlier, for example by SetResponseHeaders, is kept; otherwise the answer
    // is labelled as JSON.
    std::string contentType = response.get_header_value("Content-Type");
    if (contentType.empty())
        contentType = "application/json";
    ServeStreamedReply(response, contentType, std::move(prefix), std::move(suffix),
                       std::move(produce), [log = log_, name](const std::string& message) {
                           if (log)
                               log(std::string(name) + "(): " + message);
                       });
    // The status is set only after ServeStreamedReply returns, so an exception thrown there leaves
    // it untouched here.
    response.status = 200;
}
