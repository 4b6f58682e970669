// The chat-client controller's part that keeps the cache: the copy of the live databases, the
// catch-up after an attach, the participants pass, and the search over the cache.
#include "mavSkypeController.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>

#include "mavSearchCondition.h"
#include "mavSkypeDbController.h"
#include "mavSocketSkype.h"
#include "queryLanguage.h"
#include "searchIndexes.h"
#include "mavUtils.h"
#include "mavMessageLookup.h"
#include "mavPostWork.h"
#include "ovContentItem.h"
#include "ovContentItemCollection.h"

TCopyResult TMavSkypeController::copyAllLiveDatabasesToCache() {
    log("TMavSkypeController.copyAllLiveDatabasesToCache()");
    TCopyResult result;
    if (!liveDbController_ || !cacheDbController())
        return result;
    TLifecycleStep step(*this);
    const bool wasRunning = IsRunning();
    if (wasRunning)
        noteClientClosed("cache copy");
    if (wasRunning && !SynchronousStop(15)) {
        // Copying files the client is still writing would copy half a change. The client was
        // asked to close all the same: it is started again if it did.
        result.failed = 1;
        result.error = "Skype could not be closed for the copy";
        Start();
        return result;
    }
    auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(cacheDbController());
    // The cache's own writes wait while a copy takes the old one's place; the copy takes over
    // the old one's upload marks.
    const TSwapIn swapIn = [cache](const std::string& name, const std::string& file,
                                   const std::function<void()>& swap) {
        if (cache)
            cache->replaceDatabase(name, file, swap);
        else
            swap();
    };
    result = liveDbController_->copyAllDatabases(cacheDataFolderValue(),
                                                 [this] { return closing_.load(); }, swapIn);
    if (result.copied > 0 && cache)
        cache->databasesReplaced();
    if (wasRunning)
        Start();
    return result;
}

void TMavSkypeController::CatchUpCache() {
    try {
        const std::string handle = KnownSkypeHandle();
        auto cache = std::dynamic_pointer_cast<TMavSkypeDbController>(cacheDbController());
        if (handle.empty() || !cache || !liveDbController_ || !IsValidSkypeId(handle))
            return;
        const auto caught = cache->catchUpWith(handle, liveDbController_->dbPath(handle));
        // Nothing cached for this account yet ("/prepare" makes the copy), or nothing missed.
        if (caught.added <= 0)
            return;
        log("Cache caught up with Skype: " + std::to_string(caught.added) +
            " messages added in " + std::to_string(caught.took.count()) + " ms");
    } catch (const std::exception& e) {
        log("CatchUpCache(): " + std::string(e.what()));
    }
}

void TMavSkypeController::CatchUpCacheInBackground() {
    std::lock_guard<std::mutex> lock(catchUpMutex_);
    if (closing_)
        return;
    if (catchUpRunning_) {
        catchUpAgain_ = true;  // the running one may have started before this attach
        return;
    }
    if (catchUpThread_.joinable())
        catchUpThread_.join();  // the previous one, at its end
    catchUpRunning_ = true;
    catchUpThread_ = std::thread([this] {
        for (;;) {
            CatchUpCache();
            std::lock_guard<std::mutex> lock(catchUpMutex_);
            if (!catchUpAgain_ || closing_) {
                catchUpRunning_ = false;
                return;
            }
            catchUpAgain_ = false;
        }
    });
}

void TMavSkypeController::prepareAllCachedDatabases() {
    auto cache = cacheDbController();
    if (!cache)
        return;
    log("Preparing databases");
    // The participants of each row as the content item made from it names them: contacts of
    // the signed-in user, looked up once each.
    TMessageRowLookup lookup(this);
    cache->prepareAllDatabases(MessageRowParticipants(lookup));
}

std::unique_ptr<TOvContentItemCollectionBase> TMavSkypeController::SearchMessages(
    const std::string& skypeId, const std::string& text, const std::string& people,
    int64_t afterDate, int64_t beforeDate, int64_t skip, int64_t size, int64_t& count) {
    std::unique_ptr<TovContentItemCollection> items;
    count = SearchMessageRows(skypeId, text, people, afterDate, beforeDate, skip, size,
                              CollectContentItems(this, items));
    return items;
}

int64_t TMavSkypeController::SearchMessageRows(const std::string& skypeId,
                                               const std::string& text,
                                               const std::string& people, int64_t afterDate,
                                               int64_t beforeDate, int64_t skip, int64_t size,
                                               const TMessageRowsConsumer& consume,
                                               const std::string& query,
                                               std::optional<std::vector<int64_t>>* matchTimes) {
    if (!search::QueryIsBlank(query))
        return SearchMessageRowsByQuery(skypeId, query, people, afterDate, beforeDate, skip, size,
                                        consume, matchTimes);
    const TSqlCondition condition = BuildSearchCondition(text, people, afterDate, beforeDate);
    log(ReadableCondition(condition));
    // Keep this cache controller for the whole search, even if the cache folder changes.
    std::shared_ptr<TMavSkypeDbControllerBase> cache = cacheDbController();
    if (!cache)
        throw std::runtime_error("No cache database controller");
    const TMessageSearch search{
        text, SplitPeople(people, MAX_PEOPLE_NAMES), afterDate, beforeDate, skip, size, matchTimes};
    if (auto indexed = cache->searchMessagesByIndex(skypeId, search, consume)) {
        log("Search answered by the index");
        return *indexed;
    }
    const int64_t count = cache->searchMessages(skypeId, condition, size, skip, consume);
    log("Search answered by LIKE");
    return count;
}

int64_t TMavSkypeController::SearchMessageRowsByQuery(const std::string& skypeId,
                                                      const std::string& query,
                                                      const std::string& people,
                                                      int64_t afterDate, int64_t beforeDate,
                                                      int64_t skip, int64_t size,
                                                      const TMessageRowsConsumer& consume,
                                                      std::optional<std::vector<int64_t>>* matchTimes) {
    // The people and the date members narrow the rows read, as they narrow a text search.
    TSqlCondition condition = BuildSearchCondition("", people, afterDate, beforeDate);
    auto matcher = std::make_shared<search::TQueryMatcher>(search::ParseQuery(query));
    // The query's own days, when every match must lie in them, narrow the rows read too.
    const search::TQueryTimeRange days = search::QueryTimeRange(matcher->query());
    if (days.from || days.to) {
        condition.sql = "(" + condition.sql;
        if (days.from)
            condition.sql += " and timestamp >= " + std::to_string(*days.from);
        if (days.to)
            condition.sql += " and timestamp < " + std::to_string(*days.to);
        condition.sql += ") ";
    }
    log("Search query: " + query);
    std::shared_ptr<TMavSkypeDbControllerBase> cache = cacheDbController();
    if (!cache)
        throw std::runtime_error("No cache database controller");
    if (auto indexed = cache->searchMessagesByQueryIndex(
            skypeId,
            {query, SplitPeople(people, MAX_PEOPLE_NAMES), afterDate, beforeDate, skip, size,
             matchTimes},
            consume)) {
        log("Search answered by the index");
        return *indexed;
    }
    const TMessageFilter keep = [matcher](const TScannedMessage& m) {
        return matcher->matches({m.timestamp, m.body, m.author, m.authorName, m.convoName,
                                 m.chatname});
    };
    const int64_t count = cache->searchMessagesFiltered(skypeId, condition, keep, size, skip,
                                                        consume);
    log("Search answered by a scan");
    return count;
}
