// The origin check of every request ahead of the routes: a request a browser sends from a
// page that may not use the agent is refused with 403 "Origin not allowed"; an admitted one gets
// its own origin named in the CORS answer.
#pragma once

#include <memory>

#include "mavDelegates.h"
#include "mavRequestChecks.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// False when the request was refused (response then holds the refusal).
bool AdmitOrigin(const TOriginPolicy* policy, const httplib::Request& request,
                 httplib::Response& response, const TLogMsgDelegate& log);
// Names the request's allowed Origin instead of "*" in an answer that carries the CORS header,
// and says that the answer varies by Origin.
void NameAllowedOrigin(const httplib::Request& request, httplib::Response& response);
