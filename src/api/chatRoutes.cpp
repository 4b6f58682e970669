// Chat action routes for the search page: call the maker's support account, start a chat with
// a contact, open a conversation.
#include <httplib.h>

#include "agentServices.h"
#include "apiRoutes.h"
#include "mavChatPath.h"

namespace {

class TChatRoutes {
  public:
    TChatRoutes(IChatService& core, const TReplies& replies) : core_(core), r_(replies) {}

    // CallSupport runs outside RunHandler, so an exception it throws is not turned into a 500
    // here.
    void CallSupport(const httplib::Request&, bool, httplib::Response& response) {
        r_.SetResponseHeaders(response);
        core_.CallSupport();
        response.body = "OK";
        response.status = 200;
    }

    void NewChat(const httplib::Request& request, bool, httplib::Response& response) {
        r_.RunHandler("HandleGet_SkypeNewChat", response, [&] {
            // The name is taken from the path before the headers are added, so if reading it
            // throws, the 500 goes out without the CORS header.
            const std::string name = NewChatTarget(request.path);
            r_.SetResponseHeaders(response);
            core_.OpenChat(name);
            response.body = "OK";
            response.status = 200;
        });
    }

    void OpenConversation(const httplib::Request& request, bool, httplib::Response& response) {
        r_.RunHandler("HandleGet_SkypeConversationOpen", response, [&] {
            // The conversation name is logged before the chat is opened.
            const std::string name = ConversationNameFromPath(request.path);
            core_.LogStr("Conversation name: " + name);
            r_.SetResponseHeaders(response);
            core_.OpenChat(name);
            response.body = "OK";
            response.status = 200;
        });
    }

  private:
    IChatService& core_;
    const TReplies& r_;
};

}  // namespace

// All three routes are Acts, since each one starts a call or opens a chat.
void AddChatRoutes(TRouteTable& table, IChatService& chat, const TReplies& replies) {
    auto routes = std::make_shared<TChatRoutes>(chat, replies);
    // "/skype/chat/new/" is matched first: a path holding both names starts a new chat.
    table.add(TRoute::Acts, TRoute::Exact, "/skype/call/plovik.support",
              RouteTo(routes, &TChatRoutes::CallSupport));
    // Contains matching lets the chat name follow the prefix, and NewChatTarget then reads it from
    // the full request path.
    table.add(TRoute::Acts, TRoute::Contains, "/skype/chat/new/",
              RouteTo(routes, &TChatRoutes::NewChat));
    table.add(TRoute::Acts, TRoute::Contains, "/skype/chat/open/",
              RouteTo(routes, &TChatRoutes::OpenConversation));
}
