// The message search routes: search the agent's cached copy of an account's history.
#include <httplib.h>

#include <optional>

#include "agentServices.h"
#include "apiRoutes.h"
#include "mavRequestBounds.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovJson.h"
#include "queryLanguage.h"

namespace {

// Both members are held by reference, so the search service and the reply helpers must outlive
// this object.
class TSearchRoutes {
  public:
    TSearchRoutes(ISearchService& core, const TReplies& replies) : core_(core), r_(replies) {}

    void Search(const httplib::Request& request, bool returnJsonP, httplib::Response& response) {
        r_.SetResponseHeaders(response);
        nlohmann::json body;
        // A body that is not JSON, or is JSON but not an object, is answered 500 here, before
        // RunHandler is entered.
        if (!JsonTryParse(TReplies::RequestJsonText(request, returnJsonP), body) ||
            !body.is_object()) {
            response.body = "Could not parse JSON";
            response.status = 500;
            return;
        }
        r_.RunHandler("HandlePost_SkypeMessageSearch", response, [&] {
            ISearchService::TSearch search;
            search.skypeId = JsonReadString(body, "skypeId");
            // A request without skypeId searches the account the service already knows; the
            // request fails only when both are empty.
            if (search.skypeId.empty())
                search.skypeId = core_.KnownSkypeHandle();
            if (search.skypeId.empty())
                throw std::runtime_error("skypeId parameter must be specified");
            if (!IsValidSkypeId(search.skypeId))
                throw std::runtime_error("Invalid skypeId");
            search.text = JsonReadString(body, "text");
            search.query = JsonReadString(body, "query");
            // A blank query skips the syntax check; otherwise any problem QueryProblem reports
            // becomes the 400 body.
            const auto problem = search::QueryIsBlank(search.query)
                                     ? std::nullopt
                                     : search::QueryProblem(search.query);
            if (problem) {
                response.status = 400;
                response.body = *problem;
                return;
            }
            // skip and size are read as given and passed on unchecked here.
            search.skip = JsonReadInt(body, "skip");
            search.size = JsonReadInt(body, "size");
            search.people = JsonReadString(body, "people");
            search.afterDate = ReadRequestBound(body, "afterDateStr", "afterDate");
            search.beforeDate = ReadRequestBound(body, "beforeDateStr", "beforeDate");
            // The timeline is counted first: a span too long for it is refused before any
            // of the answer is written.
            std::optional<std::vector<ISearchService::TTimelineBucket>> timeline;
            if (const nlohmann::json* unit = JsonMember(body, "timeline");
                unit && !unit->is_null()) {
                // A timeline that is absent or null asks for none. A value that is not a string
                // becomes an empty name and so falls to the 400 below, as does "week".
                const std::string name = unit->is_string() ? unit->get<std::string>() : "";
                ISearchService::TTimelineUnit u;
                if (name == "year")
                    u = ISearchService::TTimelineUnit::Year;
                else if (name == "month")
                    u = ISearchService::TTimelineUnit::Month;
                else if (name == "day")
                    u = ISearchService::TTimelineUnit::Day;
                else {
                    response.status = 400;
                    response.body = "timeline must be \"year\", \"month\" or \"day\"";
                    return;
                }
                // A span the service refuses as a bad request becomes a 400 here, while nothing of
                // the answer exists yet; other exceptions go on to RunHandler.
                try {
                    timeline = core_.SearchTimeline(search, u);
                } catch (const TBadRequest& e) {
                    response.status = 400;
                    response.body = e.what();
                    return;
                }
            }
            // Every match of a large history is hundreds of megabytes of JSON: the items are
            // written out as the rows are read.
            ISearchService* core = &core_;
            r_.ServeJsonAnswer(request, returnJsonP, response, "HandlePost_SkypeMessageSearch",
                               [core, search, timeline](const TTextSink& sink) {
                                   core->WriteSearchAnswer(search, sink,
                                                           timeline ? &*timeline : nullptr);
                               });
        });
    }

  private:
    ISearchService& core_;
    const TReplies& r_;
};

}  // namespace

void AddSearchRoutes(TRouteTable& table, ISearchService& search, const TReplies& replies) {
    auto routes = std::make_shared<TSearchRoutes>(search, replies);
    const THandler handler = RouteTo(routes, &TSearchRoutes::Search);
    // Both forms are Reads routes, so the navigation check lets a navigation reach them; only the
    // ".jsonp" form carries the final true.
    table.add(TRoute::Reads, TRoute::Exact, "/skype/message/search.json", handler);
    table.add(TRoute::Reads, TRoute::Exact, "/skype/message/search.jsonp", handler, true);
}
