#include "nimboStore.h"

namespace nimbo {

std::string dumpJson(const nlohmann::json& value) {
    // Replaces invalid UTF-8 instead of throwing, so any body the client sent can be stored and
    // listed.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Store::Store(std::vector<Account> accounts, size_t keptRequests)
    : accounts_(std::move(accounts)), keptRequests_(keptRequests) {}

Store::Key Store::keyOf(const Account& account, const std::string& name) {
    // The newline joins the two ids into one owner text, which feedsOf compares against.
    return {account.nimboId + '\n' + account.apiKey, name};
}

const Account* Store::findAccount(const std::string& apiKey, const std::string& nimboId) const {
    for (const Account& a : accounts_)
        if (a.apiKey == apiKey && a.nimboId == nimboId)
            return &a;
    return nullptr;
}

void Store::recordRequest(RecordedRequest request) {
    // With a limit of 0 nothing is kept and /sim/requests stays empty.
    if (keptRequests_ == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.size() < keptRequests_) {
        requests_.push_back(std::move(request));
    } else {
        // Works as a ring once full. With a limit of 3, the fourth request overwrites slot 0 and
        // firstRequest_ becomes 1, so requests() lists slots 1, 2, 0, oldest first.
        requests_[firstRequest_] = std::move(request);
        firstRequest_ = (firstRequest_ + 1) % requests_.size();
    }
}

nlohmann::json Store::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (size_t n = 0; n < requests_.size(); ++n) {
        const RecordedRequest& r = requests_[(firstRequest_ + n) % requests_.size()];
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [name, value] : r.headers)
            headers.push_back({name, value});
        list.push_back({{"method", r.method},
                        {"path", r.path},
                        {"target", r.target},
                        {"headers", std::move(headers)},
                        {"body", r.body},
                        {"connection", r.connection}});
    }
    return list;
}

void Store::addFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
}

std::optional<Fault> Store::takeFault(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        // Matches by prefix: a fault for "/api/content" also matches "/api/content/import/a1/f1",
        // and an empty path matches every path.
        if (path.compare(0, it->path.size(), it->path) != 0)
            continue;
        // Copied before the count drops, so a fault with times 2 is used twice and erased on the
        // second take. A times of -1 is never counted down.
        Fault taken = *it;
        if (it->times > 0 && --it->times == 0)
            faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

nlohmann::json Store::saveFeed(const Account& account, nlohmann::json feed, bool& created) {
    std::lock_guard<std::mutex> lock(mutex_);
    Key key = keyOf(account, feed.value("uri", ""));
    auto found = feedOrder_.find(key);
    created = found == feedOrder_.end();
    if (created) {
        feed["id"] = "feed-" + std::to_string(nextFeed_++);
        feedOrder_[key] = nextOrder_;
        // The owner text is kept beside the feed so that feedsOf can filter without parsing keys.
        feeds_[nextOrder_++] = {key.first, dumpJson(feed)};
    } else {
        auto& stored = feeds_[found->second];
        // Saving again replaces the whole stored feed but carries over the id from the stored
        // text, so saving uri "u" twice answers "feed-1" both times.
        feed["id"] = nlohmann::json::parse(stored.second)["id"];
        stored.second = dumpJson(feed);
    }
    return feed;
}

nlohmann::json Store::feedsOf(const Account& account) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string owner = keyOf(account, "").first;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [order, feed] : feeds_)
        if (feed.first == owner)
            list.push_back(nlohmann::json::parse(feed.second));
    return list;
}

nlohmann::json Store::allFeeds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [order, feed] : feeds_)
        list.push_back(nlohmann::json::parse(feed.second));
    return list;
}

std::vector<nlohmann::json> Store::saveItems(const Account& account,
                                             std::vector<nlohmann::json> items) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Items that repeat a url within one batch update the same stored item and share its id.
    for (nlohmann::json& item : items) {
        Key key = keyOf(account, item.value("url", ""));
        auto found = itemOrder_.find(key);
        if (found == itemOrder_.end()) {
            item["id"] = "item-" + std::to_string(nextItem_++);
            itemOrder_[key] = nextOrder_;
            items_[nextOrder_++] = dumpJson(item);
        } else {
            std::string& stored = items_[found->second];
            item["id"] = nlohmann::json::parse(stored)["id"];
            stored = dumpJson(item);
        }
    }
    return items;
}

size_t Store::deleteItems(const Account& account, const std::vector<std::string>& urls) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t deleted = 0;
    for (const std::string& url : urls) {
        auto found = itemOrder_.find(keyOf(account, url));
        if (found == itemOrder_.end())
            continue;
        // Erasing leaves a gap in the order numbers, which the ordered map skips when listing.
        items_.erase(found->second);
        itemOrder_.erase(found);
        ++deleted;
    }
    return deleted;
}

nlohmann::json Store::allItems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [order, item] : items_)
        list.push_back(nlohmann::json::parse(item));
    return list;
}

void Store::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    firstRequest_ = 0;
    faults_.clear();
    feedOrder_.clear();
    feeds_.clear();
    itemOrder_.clear();
    items_.clear();
    // Ids restart at feed-1 and item-1; the accounts and the stopping flag are kept.
    nextFeed_ = nextItem_ = nextOrder_ = 1;
}

void Store::sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits the full duration unless stop() sets stopping_, and returns at once after stop. The
    // wait releases the mutex, so other calls go on meanwhile.
    stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void Store::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Notified after the lock is released, so woken sleepers do not have to wait for it.
    stopped_.notify_all();
}

}  // namespace nimbo
