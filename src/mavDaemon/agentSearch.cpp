// The message search endpoint: searches the agent's cached copy of an account's history.
#include <httplib.h>

#include "agentWindow.h"
#include "mavRequestBounds.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovContentItemCollection.h"
#include "ovJson.h"
#include "queryLanguage.h"


// An unparsable body, or JSON that is not an object, gets a plain 500 here, before RunHandler, so
// that failure never passes through the handler's own error handling.
void TAgentWindow::HandlePost_SkypeMessageSearch(const httplib::Request& request, bool returnJsonP,
                                           httplib::Response& response) {
    SetResponseHeaders(response);
    nlohmann::json body;
    if (!JsonTryParse(RequestJsonText(request, returnJsonP), body) || !body.is_object()) {
        response.body = "Could not parse JSON";
        response.status = 500;
        return;
    }
    RunHandler("HandlePost_SkypeMessageSearch", response, [&] {
        std::string skypeId = JsonReadString(body, "skypeId");
        // An absent or empty skypeId falls back to the handle the controller knows; the request
        // fails only when both are empty.
        if (skypeId.empty() && SkypeController)
            skypeId = SkypeController->KnownSkypeHandle();
        if (skypeId.empty())
            throw std::runtime_error("skypeId parameter must be specified");
        if (!IsValidSkypeId(skypeId))
            throw std::runtime_error("Invalid skypeId");

        const std::string text = JsonReadString(body, "text");
        const std::string query = JsonReadString(body, "query");
        // A blank query is never validated; any other query is checked first, and a problem
        // message goes back as a 400 before a single row is read.
        const auto problem =
            search::QueryIsBlank(query) ? std::nullopt : search::QueryProblem(query);
        if (problem) {
            response.status = 400;
            response.body = *problem;
            return;
        }
        const int64_t skip = JsonReadInt(body, "skip");
        const int64_t size = JsonReadInt(body, "size");
        const std::string people = JsonReadString(body, "people");
        const int64_t afterDate = ReadRequestBound(body, "afterDateStr", "afterDate");
        const int64_t beforeDate = ReadRequestBound(body, "beforeDateStr", "beforeDate");

        // The streaming lambda below copies this raw pointer rather than reading the member again
        // when it runs.
        TMavSkypeController* controller = SkypeController.get();
        if (!controller)
            throw std::runtime_error("No Skype controller");
        // Every match of a large history is hundreds of megabytes of JSON: the items are
        // written out as the rows are read.
        ServeJsonAnswer(request, returnJsonP, response, "HandlePost_SkypeMessageSearch",
                        [=](const TTextSink& sink) {
                            // answer.items(controller) is evaluated as an argument, so the item
                            // writer exists before SearchMessageRows runs; each matched row goes
                            // through it, and finish receives the call's result once every row is
                            // written.
                            TSearchAnswerStream answer(sink);
                            answer.finish(controller->SearchMessageRows(
                                skypeId, text, people, afterDate, beforeDate, skip, size,
                                answer.items(controller), query));
                        });
    });
}
