#include "ovAgent.h"

#include <stdexcept>

#include "ovJson.h"

TOvAgent::TOvAgent()
    : ownedFeeds(std::make_unique<TOvFeedList>()), customJSON(nlohmann::json::object()) {}

TOvAgent::TOvAgent(const std::string& json) : TOvAgent() {
    nlohmann::json j = JsonParseLenient(json);
    const auto required = [&](const char* key) {
        auto v = JsonTryString(j, key);
        if (!v)
            throw std::runtime_error(std::string("Agent.") + key + " missing");
        return std::move(*v);
    };
    email = required("email");
    firstName = required("firstName");
    lastName = required("lastName");
    feather = required("feather");
    id = required("id");
    const nlohmann::json* feeds = JsonMember(j, "ownedFeeds");
    if (!feeds || !feeds->is_array())
        throw std::runtime_error("Agent.ownedFeeds missing");
    ownedFeeds = TOvFeedList::fromJsonValue(*feeds);

    if (const nlohmann::json* custom = JsonMember(j, "customJSON")) {
        nlohmann::json parsed;
        if (custom->is_object())
            customJSON = *custom;
        else if (custom->is_string() &&
                 JsonTryParse(custom->get_ref<const std::string&>(), parsed) && parsed.is_object())
            customJSON = std::move(parsed);  // the service may hand it over as text
    }
}
