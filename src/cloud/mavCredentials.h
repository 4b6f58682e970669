// The cloud identity: where the service is and everything needed to sign requests for it.
#pragma once

#include <cstdint>
#include <string>

class TMavCredentials {
  public:
    TMavCredentials() = default;
    // Every key is read on its own; a key that is missing or cannot be read leaves its field
    // empty (port 0). Never fails, also for text that is not JSON.
    explicit TMavCredentials(const std::string& json);

    // All eight members, minimal style.
    std::string asJson() const;
    // The same with a non-empty "apiSecret" and "accessToken" replaced by "********", for the
    // log and for answers to requests that did not post the credentials.
    std::string asMaskedJson() const;

    std::string nimboHost;
    int32_t nimboPort = 0;
    std::string agentId;
    std::string feather;
    std::string accessToken;
    std::string apiKey;
    std::string apiSecret;
    std::string nimboId;

  private:
    std::string write(bool masked) const;
};
