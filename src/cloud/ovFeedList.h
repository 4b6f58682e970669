// The feeds of an agent, in order, each kept under the id it had when added. Owns its feeds.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ovFeed.h"

class TOvFeedList {
  public:
    TOvFeedList() = default;
    // Each element of the array is read as a feed, in order; an element that is not a feed
    // fails the construction. Text that is no array gives an empty list.
    explicit TOvFeedList(const std::string& jsonArray);
    static std::unique_ptr<TOvFeedList> fromJsonValue(const nlohmann::json& jsonArray);

    int count() const { return static_cast<int>(feeds_.size()); }
    // Appends under the feed's current id.
    TOvFeed& add(std::unique_ptr<TOvFeed> feed);
    TOvFeed* get(int index) const;
    // The first feed kept under that id, compared without regard to ASCII letter case.
    TOvFeed* getById(const std::string& id) const;
    // The last feed whose uri equals uri exactly.
    TOvFeed* getByUri(const std::string& uri) const;

  private:
    void read(const nlohmann::json& jsonArray);

    struct Entry {
        std::string key;
        std::unique_ptr<TOvFeed> feed;
    };
    std::vector<Entry> feeds_;
};
