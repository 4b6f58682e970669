#include "ovFeedList.h"

#include <strings.h>

#include "ovJson.h"

TOvFeedList::TOvFeedList(const std::string& jsonArray) {
    read(JsonParseLenient(jsonArray));
}

std::unique_ptr<TOvFeedList> TOvFeedList::fromJsonValue(const nlohmann::json& jsonArray) {
    auto list = std::make_unique<TOvFeedList>();
    list->read(jsonArray);
    return list;
}

void TOvFeedList::read(const nlohmann::json& jsonArray) {
    if (!jsonArray.is_array())
        return;
    for (const auto& element : jsonArray)
        add(std::make_unique<TOvFeed>(TOvFeed::fromJsonValue(element)));
}

TOvFeed& TOvFeedList::add(std::unique_ptr<TOvFeed> feed) {
    std::string key = feed->id;
    feeds_.push_back({std::move(key), std::move(feed)});
    return *feeds_.back().feed;
}

TOvFeed* TOvFeedList::get(int index) const {
    if (index < 0 || index >= count())
        return nullptr;
    return feeds_[index].feed.get();
}

TOvFeed* TOvFeedList::getById(const std::string& id) const {
    for (const auto& e : feeds_) {
        if (e.key.size() == id.size() && strncasecmp(e.key.data(), id.data(), id.size()) == 0)
            return e.feed.get();
    }
    return nullptr;
}

TOvFeed* TOvFeedList::getByUri(const std::string& uri) const {
    for (auto it = feeds_.rbegin(); it != feeds_.rend(); ++it) {
        if (it->feed->uri == uri)
            return it->feed.get();
    }
    return nullptr;
}
