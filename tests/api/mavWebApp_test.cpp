/*
 * Tests ServeWebApp and WebAppContentType directly, without a running server. Each case builds an
 * httplib::Request with only its method and path set, hands it to ServeWebApp, and checks whether
 * the path was claimed, plus the status, body and headers of the reply. Served page files are
 * compared byte for byte with the files under web/ in the source tree, which is found from this
 * file's own location. Every claimed reply, including redirects, 404 and 405, must carry the
 * headers that expectPageHeaders checks. Paths outside the root and /app must be left unclaimed,
 * with the response untouched.
 */
#include "mavWebApp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QDirIterator>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Three parent_path steps go from this file to tests/api, then to tests, then to the source root,
// so the test finds web/ and packaging/ wherever the build runs.
const fs::path kSourceRoot = fs::path(__FILE__).parent_path().parent_path().parent_path();

std::string readBytes(const fs::path& path) {
    // Binary mode keeps the comparison byte for byte, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Served {
    bool handled = false;
    httplib::Response response;
};

// handled records whether ServeWebApp took the request; false means the route table would get it
// next.
Served serve(const std::string& path, const std::string& method = "GET") {
    httplib::Request request;
    request.method = method;
    request.path = path;
    Served s;
    s.handled = ServeWebApp(request, s.response);
    return s;
}

void expectPageHeaders(const httplib::Response& response, const std::string& path) {
    SCOPED_TRACE(path);
    const std::string csp = response.get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    EXPECT_EQ(response.get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.get_header_value("Referrer-Policy"), "no-referrer");
    // The page is served from the agent's own origin only: no CORS header invites others in.
    EXPECT_FALSE(response.has_header("Access-Control-Allow-Origin"));
}

}  // namespace

TEST(WebApp, ServesEveryFileOfThePageByteForByteWithItsType) {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(kSourceRoot / "web")) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".html" || ext == ".css" || ext == ".js")
            files.emplace_back("/app/" + entry.path().filename().string(), entry.path());
    }
    ASSERT_GE(files.size(), 3u) << "the page's files are missing from " << kSourceRoot / "web";
    // "/app/" must serve index.html. The icon comes from packaging/, not web/, so the mapping is
    // not just a folder lookup.
    files.emplace_back("/app/", kSourceRoot / "web" / "index.html");
    files.emplace_back("/app/icon.svg", kSourceRoot / "packaging" / "plovik-chat-search.svg");

    for (const auto& [path, source] : files) {
        SCOPED_TRACE(path);
        Served s = serve(path);
        ASSERT_TRUE(s.handled);
        EXPECT_EQ(s.response.status, 200);
        EXPECT_EQ(s.response.body, readBytes(source));
        std::string name = source.filename().string();
        // The expected type comes from the source file's name, so for "/app/" it is the type of
        // index.html.
        EXPECT_EQ(s.response.get_header_value("Content-Type"), WebAppContentType(name));
        expectPageHeaders(s.response, path);
    }
}

TEST(WebApp, ContentTypesByExtension) {
    // Only the final extension counts: "archive.tar.gz" falls back to octet-stream. A bare name
    // "js" has no extension, so it is not taken as script.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"shot.png", "image/png"},
        {"data.json", "application/json"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"archive.tar.gz", "application/octet-stream"},
        {"js", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_STREQ(WebAppContentType(name), type) << name;
}

TEST(WebApp, RootAndBareAppRedirectToThePage) {
    for (const char* path : {"/", "/app"}) {
        Served s = serve(path);
        ASSERT_TRUE(s.handled) << path;
        EXPECT_EQ(s.response.status, 302) << path;
        EXPECT_EQ(s.response.get_header_value("Location"), "/app/") << path;
        expectPageHeaders(s.response, path);
    }
}

TEST(WebApp, OtherPathsAreLeftToTheRouteTable) {
    // "/application" and "/apps/..." show that the prefix must be exactly "/app" or "/app/".
    // "/APP/" shows that matching is case sensitive. "/x/app/..." shows that the prefix is
    // anchored at the start.
    for (const char* path :
         {"/info", "/log", "/application", "/apps/index.html", "/x/app/index.html", "/APP/", ""}) {
        Served s = serve(path);
        EXPECT_FALSE(s.handled) << path;
        // An unclaimed request must leave the response empty, so the route table starts from a
        // clean reply.
        EXPECT_TRUE(s.response.headers.empty()) << path;
        EXPECT_TRUE(s.response.body.empty()) << path;
    }
}

TEST(WebApp, UnknownFilesAndPathsLeavingTheFolderAreNotFound) {
    // Dot segments, doubled or trailing slashes, backslashes, a colon, case changes and an
    // absolute source path must all give the same 404. The NUL case is 20 characters long:
    // "/app/index.html" (15), the NUL, then ".png".
    const std::string paths[] = {
        "/app/missing.js",
        "/app/../CMakeLists.txt",
        "/app/../app/index.html",
        "/app/..",
        "/app/./index.html",
        "/app/.",
        "/app//index.html",
        "/app/index.html/",
        "/app/index.html/..",
        "/app/\\index.html",
        "/app/..\\index.html",
        "/app/:/app/index.html",
        std::string("/app/index.html\0.png", 20),
        "/app/index.html\n",
        "/app/INDEX.HTML",
        "/app/" + (kSourceRoot / "web" / "index.html").string(),
    };
    for (const std::string& path : paths) {
        Served s = serve(path);
        ASSERT_TRUE(s.handled) << path;
        EXPECT_EQ(s.response.status, 404) << path;
        EXPECT_TRUE(s.response.body == "Not found") << path;
        expectPageHeaders(s.response, path);
    }
}

TEST(WebApp, OtherResourcesOfTheProgramStayUnreachable) {
    // Any resource outside the page's folder (Qt brings its own) must not be served.
    std::vector<std::string> outside;
    QDirIterator it(":/", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // substr(2) drops the ":/" prefix, leaving a path such as "some/file". Each resource is
        // then tried both through "/app/../" and directly under "/app/".
        std::string path = it.next().toStdString();  // ":/some/file"
        if (path.rfind(":/app/", 0) != 0)
            outside.push_back(path.substr(2));
    }
    if (outside.empty())
        GTEST_SKIP() << "no resource outside /app/ in this build to try";
    for (const std::string& resource : outside) {
        for (const std::string& path : {"/app/../" + resource, "/app/" + resource}) {
            Served s = serve(path);
            ASSERT_TRUE(s.handled) << path;
            EXPECT_EQ(s.response.status, 404) << path;
        }
    }
}

TEST(WebApp, OnlyReadingMethodsAreServed) {
    // HEAD must be treated as a reading method just like GET.
    Served head = serve("/app/index.html", "HEAD");
    EXPECT_EQ(head.response.status, 200);

    for (const char* method : {"POST", "PUT", "DELETE"}) {
        Served s = serve("/app/index.html", method);
        ASSERT_TRUE(s.handled) << method;
        EXPECT_EQ(s.response.status, 405) << method;
        EXPECT_EQ(s.response.get_header_value("Allow"), "GET, HEAD") << method;
        // A refused method must not get the page body along with its 405.
        EXPECT_EQ(s.response.body.find("<html"), std::string::npos) << method;
        expectPageHeaders(s.response, method);
    }
}
