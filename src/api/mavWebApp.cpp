/*
 * Serves the search page from files built into the program's Qt resources under ":/app/".
 * ServeWebApp claims "/", "/app" and paths starting with "/app/". The first two get a redirect;
 * the rest get a file, a 404 or a 405. Any other path returns false and is left to the route
 * table. A requested name must pass isPlainRelativePath before it is joined to the resource root,
 * and WebAppContentType picks the reply's type from the name's ending. setPageHeaders runs ahead
 * of every answer ServeWebApp gives.
 */
#include "mavWebApp.h"

#include <httplib.h>

#include <QFile>
#include <QFileInfo>
#include <string>
#include <string_view>

namespace {

// The trailing slash makes the prefix test below match only paths inside the page: "/app" alone is
// caught by the redirect, and "/apps" goes to the route table.
constexpr std::string_view kAppPrefix = "/app/";
// A checked name is appended to this root, so "/app/css/main.css" reads the resource
// ":/app/css/main.css".
const char kResourceRoot[] = ":/app/";

// The page's scripts and styles are files of the agent's own origin only; nothing inline runs.
const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

void setPageHeaders(httplib::Response& response) {
    response.set_header("Content-Security-Policy", kContentSecurityPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-cache");
}

void notFound(httplib::Response& response) {
    response.status = 404;
    response.set_content("Not found", "text/plain; charset=utf-8");
}

// The size test comes first so the subtraction cannot wrap around when the suffix is longer than
// the text.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A file name under /app/ that names a file of the page and nothing else: plain segments
// only, so no "..", ".", empty segment, backslash or control character can reach other
// resources or the disk.
bool isPlainRelativePath(std::string_view name) {
    if (name.empty())
        return false;
    size_t start = 0;
    // The bound is inclusive so the last segment is checked too. A name ending in "/" leaves start
    // equal to the size and yields an empty segment, which is rejected: "css/" fails, while
    // "css/a.css" passes.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        for (char c : segment) {
            unsigned char u = static_cast<unsigned char>(c);
            // Bytes at 0x80 and above pass, so UTF-8 names are accepted.
            if (u < 0x20 || u == 0x7f || c == '\\' || c == ':')
                return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

const char* WebAppContentType(const std::string& fileName) {
    struct Type {
        std::string_view extension;
        const char* contentType;
    };
    static const Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Types are matched by ending, in table order, and letter case counts: "a.min.js" is
    // JavaScript, while "A.JS" falls through to application/octet-stream.
    for (const Type& t : types)
        if (endsWith(fileName, t.extension))
            return t.contentType;
    return "application/octet-stream";
}

bool ServeWebApp(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    if (path == "/" || path == "/app") {
        setPageHeaders(response);
        response.status = 302;
        response.set_header("Location", "/app/");
        return true;
    }
    if (path.rfind(kAppPrefix, 0) != 0)
        return false;

    setPageHeaders(response);
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("Method not allowed", "text/plain; charset=utf-8");
        return true;
    }
    std::string name = path.substr(kAppPrefix.size());
    // A request for "/app/" itself is answered with the page's index file.
    if (name.empty())
        name = "index.html";
    if (!isPlainRelativePath(name)) {
        notFound(response);
        return true;
    }
    const QString resource = QString::fromUtf8(kResourceRoot) + QString::fromUtf8(name);
    QFile file(resource);
    // The isFile test keeps a resource folder such as "/app/css" from being answered as a file;
    // either failure gives 404.
    if (!QFileInfo(resource).isFile() || !file.open(QIODevice::ReadOnly)) {
        notFound(response);
        return true;
    }
    const QByteArray content = file.readAll();
    response.status = 200;
    response.set_content(std::string(content.constData(), static_cast<size_t>(content.size())),
                         WebAppContentType(name));
    return true;
}
