// The conventions every route shares: the CORS and JSON headers, the JSONP wrapping, where a
// request's JSON is, an answer written out as it is made, and a handler's errors answered 500.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mavDelegates.h"
#include "mavStreamedReply.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

inline constexpr const char* JSONP_CALLBACK = "mCallback";

// A route's handler (the returnJsonP argument is ignored by routes without a JSONP form).
using THandler =
    std::function<void(const httplib::Request& request, bool returnJsonP, httplib::Response&)>;

class TReplies {
  public:
    explicit TReplies(TLogMsgDelegate log) : log_(std::move(log)) {}

    void Log(const std::string& message) const;
    // "Access-Control-Allow-Origin: *" and, with json, the JSON content type, unless set.
    void SetResponseHeaders(httplib::Response& response, bool json = true) const;
    // json wrapped in the request's callback ("mCallback" when it names none).
    std::string MakeJsonP(const httplib::Request& request, const std::string& json) const;
    std::string GetRequestBody(const httplib::Request& request, bool fromUrl) const;
    // The request's JSON without copying it: the body, or the "data" parameter of a JSONP
    // request; valid while the request is.
    static std::string_view RequestJsonText(const httplib::Request& request, bool fromUrl);
    // Runs a handler's work; an error is logged as "<name>(): <message>" and answered with
    // status 500 and the message as body, keeping the headers already added.
    void RunHandler(const char* name, httplib::Response& response,
                    const std::function<void()>& work) const;
    // Answers with the JSON that produce writes (in JSONP form on a JSONP route), status 200.
    // An answer too long to hold at once is sent as it is written (see mavStreamedReply.h);
    // an error before the first byte is thrown here, a later one logged as "<name>(): ...".
    void ServeJsonAnswer(const httplib::Request& request, bool returnJsonP,
                         httplib::Response& response, const char* name,
                         TReplyProducer produce) const;
    // The callback a JSONP reply is wrapped in, and whether it is a name a script may call.
    static std::string CallbackName(const httplib::Request& request);
    static bool IsValidCallbackName(const std::string& name);

  private:
    TLogMsgDelegate log_;
};
