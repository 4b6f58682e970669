// The search page the agent serves itself: "/" redirects to "/app/", and paths under "/app/"
// are the page's files, built into the program. Every other path is left to the route table.
#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// Answers the request when its path belongs to the page and returns true; false otherwise.
// Page replies carry a strict Content-Security-Policy, X-Content-Type-Options: nosniff and
// Referrer-Policy: no-referrer.
bool ServeWebApp(const httplib::Request& request, httplib::Response& response);

// The Content-Type of one of the page's files, from its name.
const char* WebAppContentType(const std::string& fileName);
