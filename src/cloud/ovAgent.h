// The agent's profile at the cloud service, as the sign-in returns it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ovFeedList.h"

class TOvAgent {
  public:
    TOvAgent();
    // Fails with "Agent.<member> missing" when "email", "firstName", "lastName", "feather",
    // "id" or the array "ownedFeeds" is missing, and with the feed's error when an owned feed
    // cannot be read. A missing "customJSON" leaves that field an empty object.
    explicit TOvAgent(const std::string& json);

    std::string id;
    std::string email;
    std::string feather;
    std::string firstName;
    std::string lastName;
    std::string password;  // never filled
    std::unique_ptr<TOvFeedList> ownedFeeds;
    nlohmann::json customJSON;
};
