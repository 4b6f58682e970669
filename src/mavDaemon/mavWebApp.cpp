/*
 * Answers "/" with a redirect to "/app/" and any "/app" path with a 404, returning false for every
 * other path so the caller's routes answer.
 */
#include "mavWebApp.h"

#include <httplib.h>

#include <string>

bool ServeWebApp(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    if (path == "/") {
        response.status = 302;
        response.set_header("Location", "/app/");
        return true;
    }
    // rfind with position 0 matches only at the start, so this is a prefix test for "/app/".
    if (path != "/app" && path.rfind("/app/", 0) != 0)
        return false;
    response.status = 404;
    response.set_content("Not found", "text/plain");
    return true;
}
