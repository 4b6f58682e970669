// The accounts the cloud stand-in knows, read from a JSON file.
#pragma once

#include <string>
#include <vector>

namespace nimbo {

struct Account {
    std::string nimboId;
    std::string apiKey;
    std::string apiSecret;
    std::string agentId;
    std::string accessToken;
    std::string feather;
    std::string email;
    std::string firstName;
    std::string lastName;
    std::vector<std::string> allowedSkypeAccounts;
};

// A JSON array of account objects. Every member but "allowedSkypeAccounts" (default: none) is a
// required string. Throws with a message naming the account and member for anything else, and
// for two accounts with the same apiKey and nimboId.
std::vector<Account> parseAccounts(const std::string& json);
std::vector<Account> loadAccounts(const std::string& path);

}  // namespace nimbo
