#include "ovFeed.h"

#include <stdexcept>

#include "ovJson.h"

TOvFeed::TOvFeed(const std::string& json) {
    read(JsonParseLenient(json));
}

TOvFeed TOvFeed::fromJsonValue(const nlohmann::json& json) {
    TOvFeed feed;
    feed.read(json);
    return feed;
}

void TOvFeed::read(const nlohmann::json& j) {
    auto uriValue = JsonTryString(j, "uri");
    if (!uriValue)
        throw std::runtime_error("Feed.uri missing");
    uri = std::move(*uriValue);
    nimboId = JsonReadString(j, "nimboId");
    id = JsonReadString(j, "id");
    source = JsonReadString(j, "source");
    title = JsonReadString(j, "title");
    privacy = JsonTryInt32(j, "privacy").value_or(0);
    owner = JsonReadString(j, "owner");
    feedType = JsonTryString(j, "type").value_or("static");
}

std::string TOvFeed::asJson() const {
    TJsonWriter w(TJsonStyle::Escaped);
    w.beginObject();
    w.key("nimboId").string(nimboId);
    w.key("id").string(id);
    w.key("uri").string(uri);
    w.key("source").string(source);
    w.key("title").ansiString(title);
    w.key("privacy").integer(privacy);
    w.key("owner").string(owner);
    w.key("type").string(feedType);
    w.endObject();
    return std::move(w.buffer());
}
