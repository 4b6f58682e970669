#include "mavCredentials.h"

#include "ovJson.h"

namespace {
const char kMask[] = "********";
}

TMavCredentials::TMavCredentials(const std::string& json) {
    nlohmann::json j = JsonParseLenient(json);
    const auto readText = [&](const char* key, std::string& field) {
        if (auto v = JsonTryString(j, key))
            field = std::move(*v);
    };
    readText("agentId", agentId);
    readText("feather", feather);
    readText("accessToken", accessToken);
    readText("apiKey", apiKey);
    readText("apiSecret", apiSecret);
    readText("nimboId", nimboId);
    readText("nimboHost", nimboHost);
    if (auto port = JsonTryInt32(j, "nimboPort"))
        nimboPort = *port;
}

std::string TMavCredentials::write(bool masked) const {
    const auto secret = [&](const std::string& value) -> const std::string& {
        static const std::string mask = kMask;
        return masked && !value.empty() ? mask : value;
    };
    TJsonWriter w(TJsonStyle::Minimal);
    w.beginObject();
    w.key("agentId").string(agentId);
    w.key("feather").string(feather);
    w.key("accessToken").string(secret(accessToken));
    w.key("apiKey").string(apiKey);
    w.key("apiSecret").string(secret(apiSecret));
    w.key("nimboId").string(nimboId);
    w.key("nimboHost").string(nimboHost);
    w.key("nimboPort").integer(nimboPort);
    w.endObject();
    return std::move(w.buffer());
}

std::string TMavCredentials::asJson() const {
    return write(false);
}

std::string TMavCredentials::asMaskedJson() const {
    return write(true);
}
