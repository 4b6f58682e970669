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
        r_.RunHandler("HandlePost_SkypeMessageDelete", response, [&] {
            const std::string skypeId = JsonReadString(body, "skypeId");
            const std::string dbFolderPath = JsonReadString(body, "dbFolderPath");
            const bool manualLocation = JsonReadBool(body, "manualLocation");
            if (!IsValidSkypeId(skypeId))
                throw std::runtime_error(std::string(kNotDeleted) + ": invalid skypeId");
            const auto list = body.find("guidList");  // end() when body is no object
            if (list != body.end() && list->is_array()) {
                // A list of a million GUIDs is a tree of a million values: the texts move out
                // of it, and it goes before the delete starts.
                std::vector<std::string> guids = takeTexts(*list);
                body = nlohmann::json();
                core_.DeleteMessagesByGuid(skypeId, std::move(guids), manualLocation,
                                           dbFolderPath);
            } else {
                const int64_t afterDate = ReadRequestBound(body, "afterDateStr", "afterDate");
                const int64_t beforeDate = ReadRequestBound(body, "beforeDateStr", "beforeDate");
                core_.DeleteMessagesInRange(skypeId, afterDate, beforeDate);
            }
            response.body.clear();
            response.status = 200;
        });
    }

  private:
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
