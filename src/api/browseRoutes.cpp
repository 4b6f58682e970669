// The browse routes: a message among its neighbours, the chats, a chat's messages page by
// page. Each has a JSON and a JSONP form, as the search has.
#include <httplib.h>

#include <functional>
#include <optional>

#include "agentServices.h"
#include "apiRoutes.h"
#include "mavRequestFields.h"

namespace {

// The most messages on a chat's page.
constexpr int64_t kMostPage = 500;

// Holds the three browse handlers. Each one reads its fields from the parsed body and asks the
// core, while serve owns the parsing and the status codes.
class TBrowseRoutes {
  public:
    TBrowseRoutes(IBrowseService& core, const TReplies& replies) : core_(core), r_(replies) {}

    // Counts are read with a default and an upper bound: 20 and kMostNeighbours on each side. An
    // empty url answers 400 before the core is asked.
    void Context(const httplib::Request& request, bool returnJsonP, httplib::Response& response) {
        serve(request, returnJsonP, response, "HandlePost_SkypeMessageContext", "Message not found",
              [&](const nlohmann::json& body) -> std::optional<std::string> {
                  const std::string skypeId = readSkypeId(body);
                  const std::string url = ReadRequestText(body, "url");
                  if (url.empty())
                      throw TBadRequest("url parameter must be specified");
                  const int64_t before = ReadRequestCount(body, "before", 20, kMostNeighbours);
                  const int64_t after = ReadRequestCount(body, "after", 20, kMostNeighbours);
                  return core_.MessageContextJson(skypeId, url, before, after);
              });
    }

    void Chats(const httplib::Request& request, bool returnJsonP, httplib::Response& response) {
        // Because notFound is empty here, a missing answer is a 404 with an empty body.
        serve(request, returnJsonP, response, "HandlePost_SkypeChats", "",
              [&](const nlohmann::json& body) -> std::optional<std::string> {
                  const std::string skypeId = readSkypeId(body);
                  const std::string text = ReadRequestText(body, "text");
                  // Bounding skip by INT64_MAX / 2 leaves room to add a page size to it without
                  // overflowing int64.
                  const int64_t skip = ReadRequestCount(body, "skip", 0, INT64_MAX / 2);
                  const int64_t size = ReadRequestCount(body, "size", 0, kMostPage);
                  return core_.ChatListJson(skypeId, text, skip, size);
              });
    }

    void ChatMessages(const httplib::Request& request, bool returnJsonP,
                      httplib::Response& response) {
        serve(request, returnJsonP, response, "HandlePost_SkypeChatMessages", "Chat not found",
              [&](const nlohmann::json& body) -> std::optional<std::string> {
                  const std::string skypeId = readSkypeId(body);
                  const std::string name = ReadRequestText(body, "name");
                  if (name.empty())
                      throw TBadRequest("name parameter must be specified");
                  // When beforeTimeStamp is absent, 0 is passed to the core.
                  const int64_t before =
                      ReadRequestCount(body, "beforeTimeStamp", 0, INT64_MAX / 2);
                  const int64_t size = ReadRequestCount(body, "size", 50, kMostPage);
                  // size defaults to 50 but an explicit 0 is refused here, whereas the chat list
                  // accepts a size of 0.
                  if (size == 0)
                      throw TBadRequest("size must be at least 1");
                  return core_.ChatMessagesJson(skypeId, name, before, size);
              });
    }

  private:
    std::string readSkypeId(const nlohmann::json& body) {
        return ReadRequestSkypeId(body, core_.KnownSkypeHandle());
    }

    // Parses the request, answers 400 for a bad one, 404 with notFound when work finds
    // nothing (or with the reason of the TNotFound it throws: an unknown account), else the
    // JSON work made (in JSONP form on a JSONP route).
    void serve(const httplib::Request& request, bool returnJsonP, httplib::Response& response,
               const char* name, const char* notFound,
               const std::function<std::optional<std::string>(const nlohmann::json&)>& work) {
        // Headers are added first, so every answer, the 400 included, carries CORS and the content
        // type.
        r_.SetResponseHeaders(response);
        nlohmann::json body;
        // On a JSONP route the JSON comes from the data parameter, otherwise from the body. Valid
        // JSON that is not an object, such as [1], is refused as well.
        if (!JsonTryParse(TReplies::RequestJsonText(request, returnJsonP), body) ||
            !body.is_object()) {
            response.status = 400;
            response.body = "Could not parse JSON";
            return;
        }
        // TBadRequest and TNotFound are caught inside the work so they become 400 and 404; any
        // other exception reaches RunHandler and becomes a 500.
        r_.RunHandler(name, response, [&] {
            try {
                std::optional<std::string> answer = work(body);
                if (!answer) {
                    response.status = 404;
                    response.body = notFound;
                    return;
                }
                response.status = 200;
                // MakeJsonP throws for a bad callback name, and that error reaches RunHandler as a
                // 500.
                response.body = returnJsonP ? r_.MakeJsonP(request, *answer) : std::move(*answer);
            } catch (const TBadRequest& e) {
                response.status = 400;
                response.body = e.what();
            } catch (const TNotFound& e) {
                response.status = 404;
                response.body = e.what();
            }
        });
    }

    IBrowseService& core_;
    const TReplies& r_;
};

}  // namespace

void AddBrowseRoutes(TRouteTable& table, IBrowseService& browse, const TReplies& replies) {
    // Shared by all six routes through RouteTo, so the object lives as long as any of the table's
    // handlers.
    auto routes = std::make_shared<TBrowseRoutes>(browse, replies);
    const std::pair<const char*, void (TBrowseRoutes::*)(const httplib::Request&, bool,
                                                         httplib::Response&)>
        paths[] = {{"/skype/message/context", &TBrowseRoutes::Context},
                   {"/skype/chats", &TBrowseRoutes::Chats},
                   {"/skype/chat/messages", &TBrowseRoutes::ChatMessages}};
    for (const auto& [path, fn] : paths) {
        table.add(TRoute::Reads, TRoute::Exact, std::string(path) + ".json", RouteTo(routes, fn));
        table.add(TRoute::Reads, TRoute::Exact, std::string(path) + ".jsonp", RouteTo(routes, fn),
                  true);
    }
}
