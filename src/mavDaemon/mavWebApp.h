// The search page the agent serves itself: "/" redirects to "/app/", and paths under "/app/"
// are the page's files, built into the program. Every other path is left to the route table.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// Answers the request when its path belongs to the page and returns true; false otherwise.
bool ServeWebApp(const httplib::Request& request, httplib::Response& response);
