// The message search endpoint: searches the agent's cached copy of an account's history.
#include <httplib.h>

#include "Unit1.h"
#include "mavDateFormat.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "mavUtils.h"
#include "ovJson.h"

namespace {

// A bound of the search: the date text when given (read in the request date format), else
// the Unix seconds of the integer member.
int64_t readBound(const nlohmann::json& request, const char* textKey, const char* secondsKey) {
    const std::string text = JsonReadString(request, textKey);
    if (!text.empty())
        return DateTimeToUXTimeStamp(StrToDateTime(text));
    return JsonReadInt(request, secondsKey);
}

}  // namespace

void TForm1::HandlePost_SkypeMessageSearch(const httplib::Request& request, bool returnJsonP,
                                           httplib::Response& response) {
    SetResponseHeaders(response);
    nlohmann::json body;
    if (!JsonTryParse(GetRequestBody(request, returnJsonP), body) || !body.is_object()) {
        response.body = "Could not parse JSON";
        response.status = 500;
        return;
    }
    RunHandler("HandlePost_SkypeMessageSearch", response, [&] {
        std::string skypeId = JsonReadString(body, "skypeId");
        if (skypeId.empty() && SkypeController)
            skypeId = SkypeController->GetSkypeHandle();
        if (skypeId.empty())
            throw std::runtime_error("skypeId parameter must be specified");
        if (!IsValidSkypeId(skypeId))
            throw std::runtime_error("Invalid skypeId");

        const std::string text = JsonReadString(body, "text");
        const int64_t skip = JsonReadInt(body, "skip");
        const int64_t size = JsonReadInt(body, "size");
        const std::string people = JsonReadString(body, "people");
        const int64_t afterDate = readBound(body, "afterDateStr", "afterDate");
        const int64_t beforeDate = readBound(body, "beforeDateStr", "beforeDate");

        int64_t count = 0;
        auto items = SkypeController->SearchMessages(skypeId, text, people, afterDate, beforeDate,
                                                     skip, size, count);
        std::string answer = items->SearchAnswerJson(count);
        items.reset();
        // The answer can be hundreds of megabytes: hand it over instead of copying it.
        response.body = returnJsonP ? MakeJsonP(request, answer) : std::move(answer);
        response.status = 200;
    });
}
