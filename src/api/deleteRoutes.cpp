// The message delete routes: chosen messages (by GUID) or a time range, one delete at a time.
#include <httplib.h>

#include "agentServices.h"
#include "apiRoutes.h"
#include "mavRequestBounds.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {

const char kNotDeleted[] = "Messages were not deleted";

// The elements of an array as texts, in order, moved out of it.
std::vector<std::string> takeTexts(nlohmann::json& array) {
    std::vector<std::string> texts;
    texts.reserve(array.size());
    for (auto& element : array) {
        if (element.is_string())
            texts.push_back(std::move(element.get_ref<std::string&>()));
        else
            texts.push_back(JsonAsString(element).value_or(""));
    }
    return texts;
}

// A delete request as its members say, checked before the client is touched.
struct TDeleteRequest {
    std::string skypeId;
    bool byGuid = false;
    std::vector<std::string> guids;
    bool manualLocation = false;
    std::string dbFolderPath;
    int64_t afterDate = 0, beforeDate = 0;
};

// Throws TBadRequest for members that cannot make a delete (a date text that cannot be read
// throws its conversion error).
TDeleteRequest readDeleteRequest(nlohmann::json& body) {
    TDeleteRequest d;
    d.skypeId = JsonReadString(body, "skypeId");
    d.dbFolderPath = JsonReadString(body, "dbFolderPath");
    d.manualLocation = JsonReadBool(body, "manualLocation");
    if (!IsValidSkypeId(d.skypeId))
        throw std::runtime_error(std::string(kNotDeleted) + ": invalid skypeId");
    const auto list = body.find("guidList");  // end() when body is no object
    if (list != body.end() && !list->is_null()) {
        // A text here is no list of messages; read as absent it would make a range delete.
        if (!list->is_array())
            throw TBadRequest(std::string(kNotDeleted) + ": guidList must be an array");
        d.byGuid = true;
        // A list of a million GUIDs is a tree of a million values: the texts move out of it,
        // and it goes before the delete starts.
        d.guids = takeTexts(*list);
        body = nlohmann::json();
    }
    if (d.manualLocation) {
        // The folder's database is deleted from by GUID only; without them the request would
        // turn into a range delete of the client's own database.
        if (!d.byGuid)
            throw TBadRequest(std::string(kNotDeleted) + ": manualLocation needs a guidList");
        if (d.dbFolderPath.empty())
            throw TBadRequest(std::string(kNotDeleted) + ": manualLocation needs a dbFolderPath");
    }
    if (!d.byGuid) {
        d.afterDate = ReadRequestBound(body, "afterDateStr", "afterDate");
        d.beforeDate = ReadRequestBound(body, "beforeDateStr", "beforeDate");
    }
    return d;
}

class TDeleteRoutes {
  public:
    TDeleteRoutes(IDeleteService& core, const TReplies& replies) : core_(core), r_(replies) {}

    void Delete(const httplib::Request& request, bool returnJsonP, httplib::Response& response) {
        r_.SetResponseHeaders(response);
        // The managed delete closes and restarts the client: two at once would undo each other.
        if (!core_.BeginDelete()) {
            response.status = 503;
            response.body = "A delete is already running";
            return;
        }
        struct TDeleteEnds {
            IDeleteService& core;
            ~TDeleteEnds() { core.EndDelete(); }
        } ends{core_};

        nlohmann::json body;
        // The JSONP form carries its JSON in "data" (a browser loads it as a script); a caller
        // that posts the JSON to it as a body is read as before.
        std::string_view text = TReplies::RequestJsonText(request, returnJsonP);
        if (text.empty() && returnJsonP)
            text = TReplies::RequestJsonText(request, false);
        if (!JsonTryParse(text, body)) {
            response.body = "Could not parse JSON";
            response.status = 500;
            return;
        }
        // A request that cannot run is refused here, and the core refuses what only it can tell
        // (an unknown account, a range without a bound), before the client is touched.
        r_.RunHandler("HandlePost_SkypeMessageDelete", response, [&] {
            try {
                TDeleteRequest d = readDeleteRequest(body);
                if (d.byGuid)
                    core_.DeleteMessagesByGuid(d.skypeId, std::move(d.guids), d.manualLocation,
                                               d.dbFolderPath);
                else
                    core_.DeleteMessagesInRange(d.skypeId, d.afterDate, d.beforeDate);
                response.body.clear();
                response.status = 200;
            } catch (const TBadRequest& e) {
                refuse(response, 400, e.what());
            } catch (const TNotFound& e) {
                refuse(response, 404, e.what());
            }
        });
    }

  private:
    void refuse(httplib::Response& response, int status, const std::string& reason) const {
        r_.Log("HandlePost_SkypeMessageDelete(): " + reason);
        response.status = status;
        response.body = reason;
    }

    IDeleteService& core_;
    const TReplies& r_;
};

}  // namespace

void AddDeleteRoutes(TRouteTable& table, IDeleteService& deletes, const TReplies& replies) {
    auto routes = std::make_shared<TDeleteRoutes>(deletes, replies);
    const THandler handler = RouteTo(routes, &TDeleteRoutes::Delete);
    table.add(TRoute::Acts, TRoute::Exact, "/skype/message/delete", handler);
    table.add(TRoute::Acts, TRoute::Exact, "/skype/message/delete.json", handler);
    table.add(TRoute::Acts, TRoute::Exact, "/skype/message/delete.jsonp", handler, true);
}
