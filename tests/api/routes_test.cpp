// The route table over stand-ins of the core's views: each path reaches the service its area
// asks, in JSON or JSONP form, with no window and no agent behind it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "apiRoutes.h"
#include "agentServices.h"
#include "recordingCore.h"

namespace {

// Builds one table from five route groups, all served over the same RecordingCore; replies_ gets a
// callback that ignores its string.
class RoutesTest : public ::testing::Test {
  protected:
    RoutesTest() {
        AddCloudRoutes(table_, core_, replies_);
        AddDeleteRoutes(table_, core_, replies_);
        AddSearchRoutes(table_, core_, replies_);
        AddStatusRoutes(table_, core_, replies_);
        AddChatRoutes(table_, core_, replies_);
    }
    // Serves path with body through the table; nullopt for an unknown path.
    std::optional<httplib::Response> serve(const std::string& path, const std::string& method,
                                           const std::string& body) {
        // Looks the path up exactly as given, so a path the table rejects never reaches a handler.
        const TRoute* route = table_.find(path);
        if (!route)
            return std::nullopt;
        httplib::Request request;
        request.method = method;
        request.path = path;
        request.body = body;
        // A JSONP route also gets the body as the "data" parameter; for example, the GET form of
        // search receives its JSON only that way and still records "search alice hi".
        if (route->returnJsonP)
            request.params.emplace("data", body);
        httplib::Response response;
        // Preset to 200, so a handler that only sets a body still passes the status check.
        response.status = 200;
        // A route without a handler is answered with the untouched 200 and an empty body.
        if (route->handler)
            route->handler(request, route->returnJsonP, response);
        return response;
    }

    RecordingCore core_;
    // The reply callback discards what it is given, so these tests judge only by the call log and
    // the response.
    TReplies replies_{[](const std::string&) {}};
    TRouteTable table_;
};

TEST_F(RoutesTest, EachPathReachesItsService) {
    struct Case {
        const char* path;
        const char* method;
        const char* body;
        std::vector<std::string> calls;
        bool jsonp;
    };
    const std::string search = R"({"skypeId": "alice", "text": "hi"})";
    const std::string guids = R"({"skypeId": "alice", "guidList": ["a", "b"]})";
    const std::string range = R"({"skypeId": "alice", "afterDate": 1})";
    // For "C:/x" the core is told the folder twice, first as converted and then with a separator
    // appended; "C:/x/" already ends in one, so only the second call appears. In the recorded text
    // each slash becomes two backslash characters.
    const Case cases[] = {
        {"/hello", "POST", R"({"installationFolder": "C:/x"})",
         {"folder C:\\\\x", "folder C:\\\\x\\\\", "info", "save"}, false},
        {"/hello.jsonp", "POST", R"({"installationFolder": "C:/x/"})",
         {"folder C:\\\\x\\\\", "info", "save"}, true},
        {"/info", "GET", "", {"info"}, false},
        {"/info.json", "GET", "", {"info"}, false},
        {"/info.jsonp", "GET", "", {"info"}, true},
        {"/prepare", "GET", "", {"prepare"}, false},
        {"/prepare.jsonp", "GET", "", {"prepare"}, true},
        {"/prepare2", "GET", "", {"participants"}, false},
        {"/prepare2.json", "GET", "", {"participants"}, false},
        {"/skype/status", "GET", "", {"skypeStatus"}, false},
        {"/skype/status.jsonp", "GET", "", {"skypeStatus"}, true},
        {"/skype/attachstatus", "GET", "", {"attachStatus"}, false},
        {"/skype/stop.json", "GET", "", {"stop"}, false},
        {"/skype/start.jsonp", "GET", "", {"start"}, true},
        {"/bye", "GET", "", {"bye"}, false},
        {"/bye.jsonp", "GET", "", {"bye"}, true},
        {"/log", "GET", "", {}, false},
        {"/db/closeall.jsonp", "GET", "", {}, true},
        {"/skype/message/search.json", "POST", search.c_str(), {"search alice hi"}, false},
        {"/skype/message/search.jsonp", "GET", search.c_str(), {"search alice hi"}, true},
        {"/skype/message/delete", "POST", guids.c_str(),
         {"beginDelete", "deleteGuids alice 2", "endDelete"}, false},
        {"/skype/message/delete.jsonp", "GET", range.c_str(),
         {"beginDelete", "deleteRange alice", "endDelete"}, true},
        {"/skype/call/plovik.support", "GET", "", {"callSupport"}, false},
        {"/skype/chat/new/bob", "GET", "", {"openChat bob"}, false},
        {"/x/skype/chat/new/abc", "GET", "", {"openChat abc"}, false},
        // A path naming both opens a new chat: "new" is matched first.
        {"/skype/chat/open/skype/chat/new/x", "GET", "", {"openChat x"}, false},
        {"/skype/chat/open/#a/$b;1", "GET", "", {"openChat #a/$b;1"}, false},
        {"/nimbo/credentials.jsonp", "POST", "{}", {"credentials"}, true},
        {"/sync/start", "GET", "", {"importStart"}, false},
        {"/sync/stop", "GET", "", {"importStop"}, false},
        {"/test", "POST", "ping", {"test"}, false},
        {"/action/backup", "GET", "", {}, false},
    };
    for (const Case& c : cases) {
        // Cleared each time, so each case compares only the calls its own request made.
        core_.calls.clear();
        const TRoute* route = table_.find(c.path);
        // ASSERT ends the whole test at the first path without a route, before serve is reached.
        ASSERT_NE(route, nullptr) << c.path;
        EXPECT_EQ(route->returnJsonP, c.jsonp) << c.path;
        const auto response = serve(c.path, c.method, c.body);
        // find succeeded just above, so serve returns a response and the dereference has a value.
        EXPECT_EQ(response->status, 200) << c.path << ": " << response->body;
        EXPECT_EQ(core_.calls, c.calls) << c.path;
        // "/prepare" and the delete answer plain text on their JSONP forms too.
        if (c.jsonp && !c.calls.empty() && c.calls[0] != "beginDelete" && c.calls[0] != "prepare") {
            // rfind with position 0 matches only at the start, so this checks a prefix rather than
            // any occurrence.
            EXPECT_EQ(response->body.rfind("mCallback(", 0), 0u) << c.path << response->body;
        }
    }
}

// Lookup is exact and case sensitive: a trailing slash, other letter case, a suffix form the table
// lacks (".jsonp" of /prepare2), or chat paths with no name all find nothing.
TEST_F(RoutesTest, UnknownPathsFindNoRoute) {
    for (const char* unknown :
         {"/INFO", "/info/", "/skype/message/search", "/prepare2.jsonp", "/bye.jsonpx", "", "/",
          "/skype/call/plovik.support/", "/skype/call/Plovik.Support", "/skype/call/bob",
          "/skype/chat/new", "/skype/chat/open"})
        EXPECT_EQ(table_.find(unknown), nullptr) << unknown;
}

TEST_F(RoutesTest, ServiceAnswersBecomeTheReplies) {
    struct Case {
        IStatusService::TPassStart outcome;
        int status;
        const char* body;
    };
    // Forces the failure branches: prepare, delete and stop report false, and the pass outcome is
    // set per case.
    class PassCore : public RecordingCore {
      public:
        TPassRequest pass;
        TPassRequest RequestParticipantsPass() override { return pass; }
        bool RequestPrepare() override { return false; }
        bool BeginDelete() override { return false; }
        bool StopClient(int) override { return false; }
    } core;
    TRouteTable table;
    AddStatusRoutes(table, core, replies_);
    AddDeleteRoutes(table, core, replies_);
    // Calls the handler with JSONP off and dereferences find's result unchecked, so every path
    // passed here must exist in this smaller table.
    auto run = [&](const char* path) {
        httplib::Request request;
        request.path = path;
        httplib::Response response;
        table.find(path)->handler(request, false, response);
        return response;
    };
    // Each outcome maps to a status and body; NotAttached includes the text carried with the pass,
    // so "Refused" appears in the message.
    const Case cases[] = {
        {IStatusService::TPassStart::StillPreparing, 503, "Still preparing"},
        {IStatusService::TPassStart::StartingClient, 500, "Starting Skype"},
        {IStatusService::TPassStart::NotAttached, 500, "Skype attachment status is Refused"},
        {IStatusService::TPassStart::Started, 200, "OK"},
    };
    for (const Case& c : cases) {
        // The second member is the text that NotAttached reports; the other outcomes ignore it.
        core.pass = {c.outcome, "Refused"};
        const auto response = run("/prepare2");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
    // A refused prepare gives the same 503 "Still preparing" as the StillPreparing pass outcome.
    EXPECT_EQ(run("/prepare").status, 503);
    EXPECT_EQ(run("/prepare").body, "Still preparing");
    // BeginDelete returning false gives 503 before any delete call is made.
    EXPECT_EQ(run("/skype/message/delete").status, 503);
    EXPECT_EQ(run("/skype/message/delete").body, "A delete is already running");
    EXPECT_EQ(run("/skype/stop").status, 500);
    EXPECT_EQ(run("/skype/stop").body, "Skype is still running");
}

}  // namespace
