// Cloud routes: the credentials of the backup account, the history import switched on and off,
// and a test request sent through the signed REST client.
#include <httplib.h>

#include "agentServices.h"
#include "apiRoutes.h"
#include "ovJson.h"

namespace {

class TCloudRoutes {
  public:
    TCloudRoutes(ICloudService& core, const TReplies& replies) : core_(core), r_(replies) {}

    // Headers are added before RunHandler, so a 500 answer carries them too.
    void Credentials(const httplib::Request& request, bool returnJsonP,
                     httplib::Response& response) {
        r_.SetResponseHeaders(response);
        r_.RunHandler("HandlePost_Credentials", response, [&] {
            const std::string text = r_.GetRequestBody(request, returnJsonP);
            nlohmann::json parsed;
            // The text is only checked to be JSON: SetCredentials receives the original text
            // rather than the parsed value, and a parse failure answers 500 with a short message.
            if (!JsonTryParse(text, parsed)) {
                response.status = 500;
                response.body = "Could not parse JSON";
                return;
            }
            const std::string kept = core_.SetCredentials(text);
            // The body is the string SetCredentials returns, wrapped in the callback on the JSONP
            // route.
            response.body = returnJsonP ? r_.MakeJsonP(request, kept) : kept;
            response.status = 200;
        });
    }

    // Starting and stopping the import take no input; the answer is a plain OK.
    void ImportStart(const httplib::Request&, bool, httplib::Response& response) {
        core_.StartImport();
        response.status = 200;
        response.body = "OK";
    }

    void ImportStop(const httplib::Request&, bool, httplib::Response& response) {
        core_.StopImport();
        response.status = 200;
        response.body = "OK";
    }

    // The JSON is always read from the body, never from the data parameter, since /test has no
    // JSONP form. An empty body throws before anything is sent.
    void Test(const httplib::Request& request, bool, httplib::Response& response) {
        r_.SetResponseHeaders(response);
        const std::string text = r_.GetRequestBody(request, false);
        if (text.empty())
            throw std::runtime_error("The request has no body to send");
        // The cloud service's reply becomes the response body as it is.
        response.body = core_.SendTest(text);
        response.status = 200;
    }

  private:
    ICloudService& core_;
    const TReplies& r_;
};

}  // namespace

// Registers five Acts routes. The credentials route has a JSON form and a JSONP form that share
// one handler.
void AddCloudRoutes(TRouteTable& table, ICloudService& cloud, const TReplies& replies) {
    auto routes = std::make_shared<TCloudRoutes>(cloud, replies);
    using C = TCloudRoutes;
    using R = TRoute;
    // "/test" sends its body to the cloud service.
    table.add(R::Acts, R::Exact, "/test", RouteTo(routes, &C::Test));
    table.add(R::Acts, R::Exact, "/nimbo/credentials.json", RouteTo(routes, &C::Credentials));
    table.add(R::Acts, R::Exact, "/nimbo/credentials.jsonp", RouteTo(routes, &C::Credentials),
              true);
    table.add(R::Acts, R::Exact, "/sync/stop", RouteTo(routes, &C::ImportStop));
    table.add(R::Acts, R::Exact, "/sync/start", RouteTo(routes, &C::ImportStart));
}
