// One conversation as the cloud service stores it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

class TOvFeed {
  public:
    TOvFeed() = default;
    // Fails with "Feed.uri missing" when there is no "uri" (also for text that is not JSON).
    explicit TOvFeed(const std::string& json);
    // The same from a value already parsed.
    static TOvFeed fromJsonValue(const nlohmann::json& json);

    // Escaped style; all eight members, "title" in its UTF-8-as-ANSI form.
    std::string asJson() const;

    std::string nimboId;
    std::string id;
    std::string uri;     // the chat name
    std::string source;  // the chat account that fed it
    std::string title;
    int32_t privacy = 0;
    std::string owner;
    std::string feedType;

  private:
    void read(const nlohmann::json& json);
};
