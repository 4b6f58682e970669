// The export route: a search's matches, a chat or a message's neighbourhood as a CSV, HTML or
// text file to download, written out as the messages are read. POST takes the request as its
// body; GET takes it as the "data" parameter, so that a link can start the download.
#include <httplib.h>

#include <ctime>

#include "agentServices.h"
#include "apiRoutes.h"
#include "exportFormats.h"
#include "mavRequestFields.h"

namespace {

class TExportRoutes {
  public:
    TExportRoutes(IBrowseService& core, const TReplies& replies) : core_(core), r_(replies) {}

    void Export(const httplib::Request& request, bool, httplib::Response& response) {
        r_.SetResponseHeaders(response, false);
        std::string_view text = TReplies::RequestJsonText(request, true);
        if (text.empty())
            text = request.body;
        nlohmann::json body;
        if (!JsonTryParse(text, body) || !body.is_object()) {
            response.status = 400;
            response.body = "Could not parse JSON";
            return;
        }
        r_.RunHandler("HandlePost_SkypeMessageExport", response, [&] {
            IBrowseService::TExport job;
            try {
                job = read(body);
                if (!core_.ExportSourceExists(job)) {
                    response.status = 404;
                    response.body = job.chatName.empty() ? "Message not found" : "Chat not found";
                    return;
                }
            } catch (const TBadRequest& e) {
                response.status = 400;
                response.body = e.what();
                return;
            } catch (const TNotFound& e) {
                response.status = 404;
                response.body = e.what();
                return;
            }
            const std::string type = ExportContentType(job.format);
            response.set_header("Content-Type", type);
            // The name is the agent's own: nothing of the request goes into it.
            response.set_header("Content-Disposition",
                                "attachment; filename=\"" +
                                    ExportFileName(job.format, std::time(nullptr)) + "\"");
            response.set_header("X-Content-Type-Options", "nosniff");
            IBrowseService* core = &core_;
            const TReplies* replies = &r_;
            try {
                ServeStreamedReply(
                    response, type, std::string(), std::string(),
                    [core, job](const TTextSink& sink) { core->WriteExport(job, sink); },
                    [replies](const std::string& message) {
                        replies->Log("HandlePost_SkypeMessageExport(): " + message);
                    });
            } catch (...) {
                // Failed before its first byte: the answer is the error, not a file.
                response.headers.erase("Content-Disposition");
                response.headers.erase("Content-Type");
                throw;
            }
            response.status = 200;
        });
    }

  private:
    IBrowseService::TExport read(const nlohmann::json& body) {
        IBrowseService::TExport job;
        const std::string format = ReadRequestText(body, "format");
        if (format == "csv")
            job.format = IBrowseService::TExportFormat::Csv;
        else if (format == "html")
            job.format = IBrowseService::TExportFormat::Html;
        else if (format == "txt")
            job.format = IBrowseService::TExportFormat::Txt;
        else
            throw TBadRequest("format must be \"csv\", \"html\" or \"txt\"");
        const std::string skypeId = ReadRequestSkypeId(body, core_.KnownSkypeHandle());
        job.chatName = ReadRequestText(body, "name");
        job.url = ReadRequestText(body, "url");
        if (!job.chatName.empty() && !job.url.empty())
            throw TBadRequest("name and url cannot both be given");
        job.before = ReadRequestCount(body, "before", 20, kMostNeighbours);
        job.after = ReadRequestCount(body, "after", 20, kMostNeighbours);
        job.search = ReadRequestSearch(body, skypeId);
        return job;
    }

    IBrowseService& core_;
    const TReplies& r_;
};

}  // namespace

void AddExportRoutes(TRouteTable& table, IBrowseService& browse, const TReplies& replies) {
    auto routes = std::make_shared<TExportRoutes>(browse, replies);
    // A download link of an export is followed as a navigation: the route only reads.
    table.add(TRoute::Reads, TRoute::Exact, "/skype/message/export",
              RouteTo(routes, &TExportRoutes::Export));
}
