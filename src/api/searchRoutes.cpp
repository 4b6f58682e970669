// The message search routes: search the agent's cached copy of an account's history.
#include <httplib.h>

#include "agentServices.h"
#include "apiRoutes.h"
#include "mavRequestBounds.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovJson.h"
#include "queryLanguage.h"

namespace {

class TSearchRoutes {
  public:
    TSearchRoutes(ISearchService& core, const TReplies& replies) : core_(core), r_(replies) {}

    void Search(const httplib::Request& request, bool returnJsonP, httplib::Response& response) {
        r_.SetResponseHeaders(response);
        nlohmann::json body;
        if (!JsonTryParse(TReplies::RequestJsonText(request, returnJsonP), body) ||
            !body.is_object()) {
            response.body = "Could not parse JSON";
            response.status = 500;
            return;
        }
        r_.RunHandler("HandlePost_SkypeMessageSearch", response, [&] {
            ISearchService::TSearch search;
            search.skypeId = JsonReadString(body, "skypeId");
            if (search.skypeId.empty())
                search.skypeId = core_.KnownSkypeHandle();
            if (search.skypeId.empty())
                throw std::runtime_error("skypeId parameter must be specified");
            if (!IsValidSkypeId(search.skypeId))
                throw std::runtime_error("Invalid skypeId");
            search.text = JsonReadString(body, "text");
            search.query = JsonReadString(body, "query");
            const auto problem = search::QueryIsBlank(search.query)
                                     ? std::nullopt
                                     : search::QueryProblem(search.query);
            if (problem) {
                response.status = 400;
                response.body = *problem;
                return;
            }
            search.skip = JsonReadInt(body, "skip");
            search.size = JsonReadInt(body, "size");
            search.people = JsonReadString(body, "people");
            search.afterDate = ReadRequestBound(body, "afterDateStr", "afterDate");
            search.beforeDate = ReadRequestBound(body, "beforeDateStr", "beforeDate");
            // Every match of a large history is hundreds of megabytes of JSON: the items are
            // written out as the rows are read.
            ISearchService* core = &core_;
            r_.ServeJsonAnswer(request, returnJsonP, response, "HandlePost_SkypeMessageSearch",
                               [core, search](const TTextSink& sink) {
                                   core->WriteSearchAnswer(search, sink);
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
    table.add(TRoute::Exact, "/skype/message/search.json", RouteTo(routes, &TSearchRoutes::Search));
    table.add(TRoute::Exact, "/skype/message/search.jsonp", RouteTo(routes, &TSearchRoutes::Search),
              true);
}
