// TLocalApi: the agent's local HTTP API. The listener (mavHttpServer.h) admits a connection of
// the agent's own user (mavPeerUid.cpp) whose head and body stay within their bounds
// (mavHttpRequestStreams.h) and whose Host is a loopback name (mavRequestChecks.h); here the
// page's own files are served, the origin check runs (originCheck.cpp), a navigation is kept
// from every route that acts (navigationCheck.h) and the route table (apiRoutes.h) hands the
// request to its handler. The core starts and stops it as its listener.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentServices.h"
#include "apiReplies.h"
#include "apiRoutes.h"
#include "mavDelegates.h"

class TAgentCore;
class TMavHttpServer;
class TOriginPolicy;

// The views of the core the routes are served over.
struct TApiServices {
    IStatusService& status;
    ISearchService& search;
    IDeleteService& deletes;
    IChatService& chat;
    ICloudService& cloud;
    IBrowseService& browse;
};

class TLocalApi : public IAgentListener {
  public:
    // policy gives who may call from a browser page (read at every request, as the
    // configuration may change it); log gets the API's own lines.
    TLocalApi(TApiServices services, std::function<std::shared_ptr<const TOriginPolicy>()> policy,
              TLogMsgDelegate log);
    ~TLocalApi() override;

    void Activate(int port) override;
    void Deactivate() override;

    // Serves one request given as raw text on the calling thread through the listener's checks
    // and the routes, and returns the raw answer. Needs no Activate().
    std::string ServeText(const std::string& request);

    const TRouteTable& Routes() const { return routes_; }

    // GET, HEAD and POST: the page's files, the origin check, then the route (a navigation only
    // to one that reads).
    void RouteRequest(const httplib::Request& request, httplib::Response& response);
    // Every other method: the pre-flight answer after the origin check.
    void RouteOtherMethod(const httplib::Request& request, httplib::Response& response);

  private:
    void HandleOptions(const httplib::Request& request, httplib::Response& response);

    std::function<std::shared_ptr<const TOriginPolicy>()> policy_;
    TLogMsgDelegate log_;
    TReplies replies_;
    TRouteTable routes_;
    std::unique_ptr<TMavHttpServer> listener_;
};

// The local API over every view of core, with its origin policy and its log.
std::unique_ptr<TLocalApi> MakeLocalApi(TAgentCore& core);
