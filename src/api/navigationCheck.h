// The navigation check beside the origin check: a request a browser marks as a navigation (a
// link followed, an address opened from another program, a form sent, a frame loaded) reaches
// only routes that read. A link in a message or a mail is clicked by the user, not chosen, so
// whatever its Sec-Fetch-Site says ("none" and "same-origin" included), a navigation to a route
// that changes anything is refused with 403 "Navigation not allowed" and changes nothing.
#pragma once

#include <string>
#include <vector>

#include "apiRoutes.h"
#include "mavDelegates.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

inline constexpr const char* kNavigationNotAllowed = "Navigation not allowed";

// Whether the values of Sec-Fetch-Mode and Sec-Fetch-Dest (each header's values as sent) mark a
// navigation: a mode "navigate" (or the older "nested-navigate"), or a destination that is a
// document or a frame ("document", "iframe", "frame", "fencedframe", "embed", "object"). Values
// are read without the blanks around them and without regard to letter case; one such value
// among several is enough.
bool IsNavigation(const std::vector<std::string>& modes, const std::vector<std::string>& dests);

// False when the request was refused (response then holds the refusal, and log got
// "Navigation not allowed: <path>"): a navigation to a route that acts.
bool AdmitNavigation(TRoute::Effect effect, const httplib::Request& request,
                     httplib::Response& response, const TLogMsgDelegate& log);
