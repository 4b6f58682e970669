// The route table of the local API: for each route the methods it answers, whether it changes
// anything, how its path is matched, the handler and whether it answers in JSONP form. Each area
// of the API adds its routes over the one view of the core it needs (statusRoutes.cpp,
// searchRoutes.cpp, deleteRoutes.cpp, chatRoutes.cpp, cloudRoutes.cpp, browseRoutes.cpp,
// exportRoutes.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiReplies.h"

class IStatusService;
class ISearchService;
class IDeleteService;
class IChatService;
class ICloudService;
class IBrowseService;

struct TRoute {
    // Every route answers GET, HEAD and POST alike (the page loads JSONP routes as scripts and
    // posts to JSON ones); other methods get the pre-flight answer.
    enum Methods { GetHeadPost } methods = GetHeadPost;
    // Acts: the route changes something (deletes, writes settings or credentials, starts or
    // stops, opens a chat or a call, prepares, sends to the cloud, ends the agent). A browser's
    // navigation never reaches such a route: a link is followed by a click, not chosen
    // (navigationCheck.h). Reads: it only answers.
    enum Effect { Reads, Acts } effect = Acts;
    enum Match { Exact, Contains } match = Exact;
    std::string path;
    // Empty: routing ends with an untouched reply.
    THandler handler;
    bool returnJsonP = false;
};

class TRouteTable {
  public:
    // Every route says whether it changes anything: there is no default.
    void add(TRoute::Effect effect, TRoute::Match match, std::string path, THandler handler,
             bool returnJsonP = false);
    // The first route, in the order added, that path takes; nullptr for an unknown path.
    const TRoute* find(const std::string& path) const;
    const std::vector<TRoute>& routes() const { return routes_; }

  private:
    std::vector<TRoute> routes_;
};

// A handler that calls fn of a route group the handlers share.
template <class TGroup>
THandler RouteTo(std::shared_ptr<TGroup> group,
                 void (TGroup::*fn)(const httplib::Request&, bool, httplib::Response&)) {
    return [group = std::move(group), fn](const httplib::Request& request, bool returnJsonP,
                                          httplib::Response& response) {
        ((*group).*fn)(request, returnJsonP, response);
    };
}

// The routes of each area, in the order they are matched.
void AddStatusRoutes(TRouteTable& table, IStatusService& status, const TReplies& replies);
void AddSearchRoutes(TRouteTable& table, ISearchService& search, const TReplies& replies);
void AddDeleteRoutes(TRouteTable& table, IDeleteService& deletes, const TReplies& replies);
void AddChatRoutes(TRouteTable& table, IChatService& chat, const TReplies& replies);
void AddCloudRoutes(TRouteTable& table, ICloudService& cloud, const TReplies& replies);
void AddBrowseRoutes(TRouteTable& table, IBrowseService& browse, const TReplies& replies);
void AddExportRoutes(TRouteTable& table, IBrowseService& browse, const TReplies& replies);
