// The message delete endpoint: chosen messages (by GUID) or a time range, from the live and the
// cached database (or from a folder the request names), one delete at a time.
#include <httplib.h>

#include "Unit1.h"
#include "mavRequestBounds.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "ovJson.h"

namespace {
// Every failure message starts with this text, sometimes followed by a reason.
const char kNotDeleted[] = "Messages were not deleted";
}

void TForm1::HandlePost_SkypeMessageDelete(const httplib::Request& request, bool,
                                           httplib::Response& response) {
    SetResponseHeaders(response);
    // The managed delete closes and restarts the client: two at once would undo each other.
    if (Deleting.exchange(true)) {
        response.status = 503;
        response.body = "A delete is already running";
        return;
    }
    ShowAsBusy();
    // The destructor clears the flag and restores the available look on every later exit: parse
    // failure, a thrown error or success.
    struct TDeleteEnds {
        TForm1* form;
        ~TDeleteEnds() {
            form->Deleting = false;
            form->ShowAsAvailable();
        }
    } ends{this};

    nlohmann::json body;
    // A body that does not parse gets 500 here, outside RunHandler.
    if (!JsonTryParse(GetRequestBody(request, false), body)) {
        response.body = "Could not parse JSON";
        response.status = 500;
        return;
    }
    // Anything thrown inside becomes a 500 whose body is the exception's message.
    RunHandler("HandlePost_SkypeMessageDelete", response, [&] {
        const std::string skypeId = JsonReadString(body, "skypeId");
        const std::string dbFolderPath = JsonReadString(body, "dbFolderPath");
        const bool manualLocation = JsonReadBool(body, "manualLocation");
        if (!IsValidSkypeId(skypeId))
            throw std::runtime_error(std::string(kNotDeleted) + ": invalid skypeId");
        if (!SkypeController)
            throw std::runtime_error(kNotDeleted);
        // A guidList array selects the delete by GUID; a missing guidList, or one that is not an
        // array, selects the date range. Entries that are not strings become "".
        const nlohmann::json* list = JsonMember(body, "guidList");
        if (list && list->is_array()) {
            std::vector<std::string> guids;
            for (const auto& g : *list)
                guids.push_back(JsonAsString(g).value_or(""));
            bool deleted;
            // manualLocation deletes from the database in dbFolderPath through a separate
            // controller that reports its progress. Otherwise the live controller does the delete.
            if (manualLocation) {
                LogStr("Deleting messages from external database...");
                TMavSkypeDbController external(SkypeController.get(), dbFolderPath,
                                               [this](const std::string& m) { LogStr(m); });
                deleted = external.deleteMessagesByGuid(
                    skypeId, guids, [this](const std::string& kind, double percent) {
                        UpdateProgress(kind, percent);
                    });
            } else {
                LogStr("Deleting messages...");
                deleted = SkypeController->DeleteMessages(skypeId, guids);
            }
            if (!deleted)
                throw std::runtime_error(kNotDeleted);
            LogStr("Deleted messages.");
            ShowTrayMessage("Deleted", "Messages deleted from this computer");
        } else {
            // A bound reads as 0 when neither of its keys gives one. One zero bound with the other
            // set still deletes, leaving that side open.
            const int64_t afterDate = ReadRequestBound(body, "afterDateStr", "afterDate");
            const int64_t beforeDate = ReadRequestBound(body, "beforeDateStr", "beforeDate");
            // Without a bound the condition would be empty: nothing is closed or deleted.
            if (afterDate == 0 && beforeDate == 0)
                throw std::runtime_error(std::string(kNotDeleted) +
                                         ": give a guidList or a date range");
            if (!SkypeController->DeleteMessages(skypeId, afterDate, beforeDate))
                throw std::runtime_error(kNotDeleted);
        }
        // Success answers 200 with an empty body.
        response.body.clear();
        response.status = 200;
    });
}
