// A request a browser marks as a navigation (a link clicked, an address opened from a mail, a
// frame) reaches only the routes that read: every route that acts refuses it before anything is
// done, whatever its Sec-Fetch-Site says. The page's fetch, the vendor page's JSONP scripts and
// programs without browser headers are served as before.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "localApi.h"
#include "mavRequestChecks.h"
#include "navigationCheck.h"
#include "recordingCore.h"

namespace {

TEST(NavigationCheck, ModesAndDestinationsOfNavigations) {
    struct Case {
        std::vector<std::string> modes, dests;
        bool navigation;
    };
    const Case cases[] = {
        {{"navigate"}, {"document"}, true},  // a link, a typed address, a form
        {{"navigate"}, {"iframe"}, true},
        {{"nested-navigate"}, {"iframe"}, true},  // older Chromium's frames
        {{"navigate"}, {}, true},
        {{}, {"document"}, true},
        {{}, {"frame"}, true},
        {{}, {"fencedframe"}, true},
        {{}, {"embed"}, true},
        {{}, {"object"}, true},
        {{" Navigate\t"}, {}, true},
        {{}, {"DOCUMENT"}, true},
        {{"cors", "navigate"}, {"empty"}, true},  // one line of two is enough
        {{"cors"}, {"empty"}, false},             // the page's fetch
        {{"no-cors"}, {"script"}, false},         // a JSONP script
        {{"no-cors"}, {"image"}, false},
        {{"same-origin"}, {"empty"}, false},
        {{"websocket"}, {"websocket"}, false},
        {{}, {}, false},  // a program without browser headers
        {{""}, {""}, false},
        {{"navigated"}, {"documents"}, false},
        {{"navigate-ish"}, {"iframe2"}, false},
    };
    for (const Case& c : cases) {
        const std::string what =
            ::testing::PrintToString(c.modes) + " " + ::testing::PrintToString(c.dests);
        EXPECT_EQ(IsNavigation(c.modes, c.dests), c.navigation) << what;
    }
}

// Every combination of what a browser says about a request, against a route that reads and one
// that acts: only a navigation to the one that acts is refused, the site it names aside.
TEST(NavigationCheck, OnlyNavigationsToRoutesThatActAreRefused) {
    struct Kind {
        const char* mode;
        const char* dest;
        bool navigation;
    };
    const Kind kinds[] = {
        {"navigate", "document", true}, {"navigate", "iframe", true}, {nullptr, "object", true},
        {"navigate", nullptr, true},    {"cors", "empty", false},     {"no-cors", "script", false},
        {nullptr, nullptr, false},
    };
    const char* sites[] = {nullptr, "none", "same-origin", "same-site", "cross-site"};
    for (const Kind& kind : kinds) {
        for (const char* site : sites) {
            for (const TRoute::Effect effect : {TRoute::Reads, TRoute::Acts}) {
                httplib::Request request;
                request.path = "/skype/message/delete.jsonp";
                if (kind.mode)
                    request.headers.emplace("Sec-Fetch-Mode", kind.mode);
                if (kind.dest)
                    request.headers.emplace("Sec-Fetch-Dest", kind.dest);
                if (site)
                    request.headers.emplace("Sec-Fetch-Site", site);
                httplib::Response response;
                std::vector<std::string> log;
                const bool admitted = AdmitNavigation(
                    effect, request, response, [&](const std::string& l) { log.push_back(l); });
                const bool refused = kind.navigation && effect == TRoute::Acts;
                const std::string what = std::string(kind.mode ? kind.mode : "-") + " " +
                                         (kind.dest ? kind.dest : "-") + " " + (site ? site : "-") +
                                         (effect == TRoute::Acts ? " acts" : " reads");
                EXPECT_EQ(admitted, !refused) << what;
                if (refused) {
                    EXPECT_EQ(response.status, 403) << what;
                    EXPECT_EQ(response.body, "Navigation not allowed") << what;
                    EXPECT_EQ(log,
                              std::vector<std::string>{
                                  "Navigation not allowed: /skype/message/delete.jsonp"})
                        << what;
                } else {
                    EXPECT_EQ(response.status, -1) << what;  // untouched
                    EXPECT_TRUE(log.empty()) << what;
                }
            }
        }
    }
}

// The routes that answer a navigation: the page may link to them, and an export's download is
// a link. Every other route acts.
const std::set<std::string> kReadingPaths = {
    "/info",
    "/info.json",
    "/info.jsonp",
    "/skype/status",
    "/skype/status.json",
    "/skype/status.jsonp",
    "/skype/attachstatus",
    "/log",
    "/log.jsonp",
    "/skype/message/search.json",
    "/skype/message/search.jsonp",
    "/skype/message/context.json",
    "/skype/message/context.jsonp",
    "/skype/chats.json",
    "/skype/chats.jsonp",
    "/skype/chat/messages.json",
    "/skype/chat/messages.jsonp",
    "/skype/message/export",
};

struct TAnswer {
    int status = 0;
    std::string body;
};

class NavigationRoutesTest : public ::testing::Test {
  protected:
    // A path that takes route (a "contains" route with a chat name after it).
    static std::string pathOf(const TRoute& route) {
        return route.match == TRoute::Contains ? route.path + "bob" : route.path;
    }

    // JSON that every route can act on: its own members for the routes that need them.
    static std::string bodyFor(const std::string& path) {
        if (path == "/skype/message/context.json" || path == "/skype/message/context.jsonp")
            return R"({"skypeId": "alice", "url": "x0a"})";
        if (path == "/skype/chat/messages.json" || path == "/skype/chat/messages.jsonp")
            return R"({"skypeId": "alice", "name": "#bob/$alice;1"})";
        if (path == "/skype/message/export")
            return R"({"skypeId": "alice", "format": "csv", "text": "hi"})";
        return R"({"skypeId": "alice", "text": "hi", "guidList": ["0A"],
                   "installationFolder": "/opt/plovik"})";
    }

    // Posts the route's JSON (also as "data" in the address) with the given header lines,
    // through the listener's checks, the origin check and the route table.
    TAnswer serve(const std::string& method, const std::string& path,
                  const std::string& headerLines) {
        const std::string body = bodyFor(path);
        std::string request = method + " " + path +
                              "?data=" + httplib::detail::encode_query_param(body) +
                              " HTTP/1.1\r\nHost: localhost:8028\r\n" + headerLines;
        if (method == "POST")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        else
            request += "\r\n";
        const std::string answer = api_.ServeText(request);
        TAnswer a;
        if (answer.size() > 12)
            a.status = std::stoi(answer.substr(9, 3));
        const size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos)
            a.body = answer.substr(end + 4);
        return a;
    }

    RecordingCore core_;
    std::vector<std::string> log_;
    TLocalApi api_{TApiServices{core_, core_, core_, core_, core_, core_},
                   [] {
                       return std::make_shared<const TOriginPolicy>(
                           8028, "https://www.plovik.example", std::vector<std::string>{});
                   },
                   [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(NavigationRoutesTest, RoutesThatActRefuseEveryNavigationAndDoNothing) {
    // A link in a message clicked on the agent's own page, the same address opened from a mail
    // program, a frame, and a link on the vendor's site.
    const char* navigations[] = {
        "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: same-origin\r\n"
        "Sec-Fetch-User: ?1\r\n",
        "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: none\r\n",
        "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\nSec-Fetch-Site: same-origin\r\n",
        "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: cross-site\r\n"
        "Referer: https://www.plovik.example/app\r\n",
    };
    size_t acting = 0;
    for (const TRoute& route : api_.Routes().routes()) {
        const std::string path = pathOf(route);
        const bool reads = kReadingPaths.count(path) > 0;
        EXPECT_EQ(route.effect, reads ? TRoute::Reads : TRoute::Acts) << path;
        if (reads)
            continue;
        ++acting;
        for (const char* method : {"GET", "POST"}) {
            for (const char* headers : navigations) {
                core_.calls.clear();
                const TAnswer a = serve(method, path, headers);
                EXPECT_EQ(a.status, 403) << method << " " << path << "\n" << headers;
                EXPECT_EQ(a.body, "Navigation not allowed") << method << " " << path;
                EXPECT_EQ(core_.calls, std::vector<std::string>{}) << method << " " << path;
                EXPECT_EQ(log_.back(), "Navigation not allowed: " + path);
            }
        }
    }
    EXPECT_GT(acting, 30u);
}

// The same requests as the page's fetch, the vendor page's JSONP script or a program sends
// them reach the core; navigations to routes that read are answered.
TEST_F(NavigationRoutesTest, OtherRequestsActAndReadingRoutesAnswerNavigations) {
    const char* notNavigations[] = {
        "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Site: same-origin\r\n"
        "Origin: http://localhost:8028\r\n",
        "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\nSec-Fetch-Site: cross-site\r\n"
        "Referer: https://www.plovik.example/app\r\n",
        "",
    };
    // Routes that act on nothing of the core.
    const std::set<std::string> idle = {"/action/backup", "/db/closeall", "/db/closeall.jsonp"};
    for (const TRoute& route : api_.Routes().routes()) {
        const std::string path = pathOf(route);
        const bool reads = kReadingPaths.count(path) > 0;
        for (const char* headers : notNavigations) {
            core_.calls.clear();
            const TAnswer a = serve("POST", path, headers);
            EXPECT_EQ(a.status, 200) << path << "\n" << headers << a.body;
            if (!reads && !idle.count(path)) {
                EXPECT_FALSE(core_.calls.empty()) << path << "\n" << headers;
            }
        }
        if (reads) {
            const TAnswer a = serve(
                "POST", path,
                "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: none\r\n");
            EXPECT_EQ(a.status, 200) << path << " " << a.body;
        }
    }
}

}  // namespace
