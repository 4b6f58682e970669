// Status and lifecycle routes: the agent's information, the chat client's state, start and
// stop, the cache's preparation, the log, the close.
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "agentServices.h"
#include "apiRoutes.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {

// These fixed bodies are answered as they are, or wrapped by MakeJsonP for the ".jsonp" routes.
const char* kOkReply = "{\"result\": true, \"message\": \"OK\"}";
const char* kShutdownReply = "{\"result\": true, \"message\": \"OK SHUTTING DOWN\"}";
const char* kDeprecatedReply = "{success: false, reason: \"This function is deprecated\"}";

// Moving past each inserted text means a replacement that contains from is not matched again:
// replacing "x" with "xx" in "x" gives "xx" and stops.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// Backslashes and control characters escaped for a JSON string.
std::string jsonStringBody(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    // The loop reads unsigned bytes, so bytes at 0x80 and above, such as UTF-8, are copied
    // unchanged instead of passing the below-0x20 test as negative chars.
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

using Request = httplib::Request;
using Response = httplib::Response;

// Each handler does its work through the status service and answers either plain or as JSONP. All
// handlers but Log run inside RunHandler under the handler's name.
class TStatusRoutes {
  public:
    TStatusRoutes(IStatusService& core, const TReplies& replies) : core_(core), r_(replies) {}

    void Bye(const Request& request, bool returnJsonP, Response& response) {
        r_.RunHandler("HandleGet_Bye", response, [&] {
            r_.SetResponseHeaders(response);
            // ShutDown runs before the body is set; if it throws, no OK body is set here.
            core_.ShutDown();
            response.body = returnJsonP ? r_.MakeJsonP(request, kShutdownReply) : kShutdownReply;
            response.status = 200;
        });
    }

    void Log(const Request& request, bool returnJsonP, Response& response) {
        r_.SetResponseHeaders(response);
        std::string text;
        // Each log line ends in an HTML break, so the plain reply is one HTML fragment; an empty
        // log gives an empty body.
        for (const std::string& line : core_.LogViewLines())
            text += line + "<br />";
        if (!returnJsonP) {
            response.body = text;
        } else {
            // HtmlEncode takes care of quotes; backslashes and control characters must not
            // break the JSON string either.
            response.body =
                r_.MakeJsonP(request, "{\"text\":\"" + jsonStringBody(HtmlEncode(text)) + "\"}");
        }
        response.status = 200;
    }

    void DbCloseAll(const Request& request, bool returnJsonP, Response& response) {
        r_.RunHandler("HandleGet_DbCloseAll", response, [&] {
            r_.SetResponseHeaders(response);
            // Answers the fixed deprecated text and closes nothing.
            response.body =
                returnJsonP ? r_.MakeJsonP(request, kDeprecatedReply) : kDeprecatedReply;
            response.status = 200;
        });
    }

    void Info(const Request& request, bool returnJsonP, Response& response) {
        r_.RunHandler("HandleGet_Info", response, [&] {
            r_.SetResponseHeaders(response);
            const std::string info = core_.GetInfoJson();
            response.body = returnJsonP ? r_.MakeJsonP(request, info) : info;
            response.status = 200;
        });
    }

    void Hello(const Request& request, bool returnJsonP, Response& response) {
        r_.RunHandler("HandlePost_Hello", response, [&] {
            // Only POST is served; any other method throws inside RunHandler with the message
            // below.
            if (request.method != "POST")
                throw std::runtime_error("Use POST for /hello");
            r_.SetResponseHeaders(response);
            // Before parsing, each pair of backslashes in the raw body, a JSON-escaped backslash,
            // becomes "/". The next step turns each "/" of the folder into two backslash
            // characters, so a path sent with forward slashes or with escaped backslashes is
            // stored in one form.
            std::string text = replaceAll(r_.GetRequestBody(request, returnJsonP), "\\\\", "/");
            nlohmann::json body;
            if (!JsonTryParse(text, body)) {
                response.body = "Could not parse JSON";
                response.status = 500;
                return;
            }
            std::string folder =
                replaceAll(JsonReadString(body, "installationFolder"), "/", "\\\\");
            // The folder is handed to the service before the empty test. A folder that does not
            // already end in two backslash characters is stored again with them appended.
            core_.SetAppInstallationFolder(folder);
            if (folder.empty())
                throw std::runtime_error("Missing property \"installationFolder\"");
            if (folder.size() < 2 || folder.compare(folder.size() - 2, 2, "\\\\") != 0)
                core_.SetAppInstallationFolder(folder + "\\\\");
            // The reply is the agent's information, read after the folder changed.
            const std::string info = core_.GetInfoJson();
            response.body = returnJsonP ? r_.MakeJsonP(request, info) : info;
            response.status = 200;
            // Only the folder changed: saving is enough. Loading the file again here would
            // undo what changed in memory since (a preparation that just ended) and rebuild the
            // cache controller for nothing.
            core_.SaveConfig();
        });
    }

    // The request and JSONP flag are ignored: this handler answers in plain text and never wraps
    // its reply as JSONP.
    void Prepare(const Request&, bool, Response& response) {
        r_.RunHandler("HandleGet_Prepare", response, [&] {
            // The request that starts a preparation claims it: from here on every other one is
            // told to wait, and no second copy can begin while one is pending or running.
            if (!core_.RequestPrepare()) {
                response.body = "Still preparing";
                response.status = 503;
                return;
            }
            response.body = "OK";
            response.status = 200;
        });
    }

    void PrepareParticipants(const Request&, bool, Response& response) {
        r_.RunHandler("HandleGet_Prepare2", response, [&] {
            using TPassStart = IStatusService::TPassStart;
            // Each outcome of the participants pass maps to its own status: 503 while a
            // preparation runs, 500 while the client starts, 500 when it is not attached (the
            // attach status is then named in the body), and 200 once the pass has started.
            const IStatusService::TPassRequest pass = core_.RequestParticipantsPass();
            switch (pass.outcome) {
                case TPassStart::StillPreparing:
                    response.body = "Still preparing";
                    response.status = 503;
                    return;
                case TPassStart::StartingClient:
                    response.body = "Starting Skype";
                    response.status = 500;
                    return;
                case TPassStart::NotAttached:
                    response.body = "Skype attachment status is " + pass.attachStatus;
                    response.status = 500;
                    return;
                case TPassStart::Started:
                    response.body = "OK";
                    response.status = 200;
                    return;
            }
        });
    }

    void SkypeStatus(const Request& request, bool returnJsonP, Response& response) {
        r_.RunHandler("HandleGet_SkypeStatus", response, [&] {
            const std::string status = core_.GetSkypeStatusJson();
            response.body = returnJsonP ? r_.MakeJsonP(request, status) : status;
            response.status = 200;
        });
    }

    // The attach status is answered as bare text, never as JSONP.
    void SkypeStatusTxt(const Request&, bool, Response& response) {
        r_.RunHandler("HandleGet_SkypeStatusTxt", response, [&] {
            response.body = core_.GetAttachmentStatus();
            response.status = 200;
        });
    }

    void SkypeStop(const Request& request, bool returnJsonP, Response& response) {
        r_.RunHandler("HandleGet_SkypeStop", response, [&] {
            core_.LogStr("Stopping Skype");
            // If the client is still running when StopClient returns false, the request fails with
            // the message below instead of OK.
            if (!core_.StopClient(15))
                throw std::runtime_error("Skype is still running");
            response.body = returnJsonP ? r_.MakeJsonP(request, kOkReply) : kOkReply;
            response.status = 200;
        });
    }

    void SkypeStart(const Request& request, bool returnJsonP, Response& response) {
        r_.RunHandler("HandleGet_SkypeStart", response, [&] {
            r_.SetResponseHeaders(response);
            // No result of StartClient is checked: the OK follows as soon as it returns.
            core_.StartClient();
            response.body = returnJsonP ? r_.MakeJsonP(request, kOkReply) : kOkReply;
            response.status = 200;
        });
    }

  private:
    IStatusService& core_;
    const TReplies& r_;
};

}  // namespace

// Each route is registered under its effect: Acts routes are the ones the navigation check refuses
// to navigations, while Reads routes stay open to them.
void AddStatusRoutes(TRouteTable& table, IStatusService& status, const TReplies& replies) {
    auto routes = std::make_shared<TStatusRoutes>(status, replies);
    // The lambda only shortens the calls below and is used within this function, so taking routes
    // by reference is enough.
    auto to = [&routes](auto fn) { return RouteTo(routes, fn); };
    using R = TRoute;
    using S = TStatusRoutes;
    // "/hello" saves the configuration. "/action/backup" and "/db/closeall" do nothing, but
    // are named for actions: a navigation has no use for them.
    table.add(R::Acts, R::Exact, "/hello", to(&S::Hello));
    table.add(R::Acts, R::Exact, "/hello.json", to(&S::Hello));
    // The final true is given only to the ".jsonp" paths.
    table.add(R::Acts, R::Exact, "/hello.jsonp", to(&S::Hello), true);
    table.add(R::Acts, R::Exact, "/action/backup", nullptr);
    table.add(R::Acts, R::Exact, "/db/closeall", to(&S::DbCloseAll));
    table.add(R::Acts, R::Exact, "/db/closeall.jsonp", to(&S::DbCloseAll), true);
    // Information and status only report state, so they are Reads.
    table.add(R::Reads, R::Exact, "/info", to(&S::Info));
    table.add(R::Reads, R::Exact, "/info.json", to(&S::Info));
    table.add(R::Reads, R::Exact, "/info.jsonp", to(&S::Info), true);
    // Preparation starts work, so all of its forms are Acts; "/prepare2" has no ".jsonp" form.
    table.add(R::Acts, R::Exact, "/prepare", to(&S::Prepare));
    table.add(R::Acts, R::Exact, "/prepare.json", to(&S::Prepare));
    table.add(R::Acts, R::Exact, "/prepare.jsonp", to(&S::Prepare), true);
    table.add(R::Acts, R::Exact, "/prepare2", to(&S::PrepareParticipants));
    table.add(R::Acts, R::Exact, "/prepare2.json", to(&S::PrepareParticipants));
    table.add(R::Reads, R::Exact, "/skype/status", to(&S::SkypeStatus));
    table.add(R::Reads, R::Exact, "/skype/status.json", to(&S::SkypeStatus));
    // The text attach status has only this one path.
    table.add(R::Reads, R::Exact, "/skype/attachstatus", to(&S::SkypeStatusTxt));
    table.add(R::Reads, R::Exact, "/skype/status.jsonp", to(&S::SkypeStatus), true);
    table.add(R::Acts, R::Exact, "/skype/stop", to(&S::SkypeStop));
    table.add(R::Acts, R::Exact, "/skype/stop.json", to(&S::SkypeStop));
    table.add(R::Acts, R::Exact, "/skype/stop.jsonp", to(&S::SkypeStop), true);
    table.add(R::Acts, R::Exact, "/skype/start", to(&S::SkypeStart));
    table.add(R::Acts, R::Exact, "/skype/start.json", to(&S::SkypeStart));
    table.add(R::Acts, R::Exact, "/skype/start.jsonp", to(&S::SkypeStart), true);
    table.add(R::Acts, R::Exact, "/bye", to(&S::Bye));
    table.add(R::Acts, R::Exact, "/bye.json", to(&S::Bye));
    table.add(R::Acts, R::Exact, "/bye.jsonp", to(&S::Bye), true);
    // The log is Reads and has no ".json" form: "/log" answers HTML text, and "/log.jsonp" answers
    // the same text as a JSON string.
    table.add(R::Reads, R::Exact, "/log", to(&S::Log));
    table.add(R::Reads, R::Exact, "/log.jsonp", to(&S::Log), true);
}
