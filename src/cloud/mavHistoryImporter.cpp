#include "mavHistoryImporter.h"

#include <stdexcept>
#include <vector>

#include "mavMessageLookup.h"
#include "mavNimboController.h"
#include "ovControllerBases.h"
#include "sqliteDb.h"

TMavHistoryImporter::TMavHistoryImporter(TNimboController* nimboController,
                                         TMavSkypeControllerBase* skypeController,
                                         TLogMsgDelegate logStr)
    : nimboController_(nimboController),
      skypeController_(skypeController),
      LogStr(std::move(logStr)) {}

void TMavHistoryImporter::log(const std::string& line) const {
    if (LogStr)
        LogStr(line);
}

std::string TMavHistoryImporter::skypeId() {
    return skypeController_->GetSkypeHandle();
}

TOvContentItem TMavHistoryImporter::makeContentItem(TMessageRowLookup& lookup,
                                                    const TSqliteStatement& row) {
    return TOvContentItem(nimboController_->credentials().agentId, lookup, row, std::string());
}

bool TMavHistoryImporter::ImportParcel(int32_t parcelSize) {
    try {
        const std::string handle = skypeId();
        if (handle.empty()) {
            log("Not signed in to Skype");
            return false;
        }
        auto cache = skypeController_->cacheDbController();
        if (!cache)
            throw std::runtime_error("No cache database controller");

        // The rows are read and let go before anything is sent, so the cache is not held
        // open for reading while the service answers.
        struct TRowItem {
            std::string id;
            std::string chat;
            TOvContentItem item;
        };
        std::vector<TRowItem> read;
        // The chats' participants and the contacts are looked up on the rows' own connection:
        // a connection per look-up made a parcel of a hundred chats spend most of its time
        // opening the cache.
        cache->queryMessages(handle, TSqlCondition{"oldoptions is null", {}}, parcelSize, 0,
                             [&](TSqliteStatement& row, const TLookupSourceFactory& lookups) {
                                 TMessageRowLookup lookup(skypeController_, lookups);
                                 while (row.step()) {
                                     try {
                                         TRowItem r{row.text("id"), row.text("chatname"),
                                                    makeContentItem(lookup, row)};
                                         read.push_back(std::move(r));
                                     } catch (const std::exception& e) {
                                         log(e.what());
                                     }
                                 }
                             });

        std::vector<TOvContentItem> items;
        items.reserve(read.size());
        std::string idList = "-1";
        for (TRowItem& r : read) {
            try {
                const TOvFeed feed = nimboController_->getFeed(handle, r.chat, r.item);
                r.item.title = feed.title;
                r.item.feeds.push_back(feed.id);
                r.item.source = feed.id;
                items.push_back(std::move(r.item));
                idList += "," + r.id;
            } catch (const std::exception& e) {
                log(e.what());
            }
        }
        read.clear();
        if (items.empty()) {
            log("Nothing to upload");
            return false;
        }

        const int32_t status = nimboController_->sendContentItems(handle, items);
        items.clear();
        if (status != 202) {
            log("Import unsuccessful. Server returned " + std::to_string(status));
            return false;
        }
        cache->markMessagesAsImported(handle, idList);
        log("Import successful.");
        return true;
    } catch (const std::exception& e) {
        log(e.what());
        return false;
    }
}
