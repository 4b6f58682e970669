/*
 * Turns the accounts file into Account records. loadAccounts reads the whole file as bytes and
 * hands the text to parseAccounts, which checks each array entry member by member. parseAccounts
 * also rejects an account whose apiKey and nimboId pair is already taken. Each failure is a
 * std::runtime_error whose message names the account by its position in the array, and
 * loadAccounts puts the file path in front of it.
 */
#include "nimboAccounts.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace nimbo {

namespace {

// Returns the member's text or throws with the account index. A member that is present but not a
// string, such as "apiKey": 5, is rejected just like a missing one.
std::string requiredText(const nlohmann::json& object, const char* key, size_t index) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw std::runtime_error("account " + std::to_string(index) + ": \"" + key +
                                 "\" must be a string");
    return it->get<std::string>();
}

}  // namespace

std::vector<Account> parseAccounts(const std::string& json) {
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails the
    // array test below, so bad syntax and a wrong top-level type give the same message.
    nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
    if (!list.is_array())
        throw std::runtime_error("the accounts file must hold a JSON array of accounts");
    std::vector<Account> accounts;
    for (size_t i = 0; i < list.size(); ++i) {
        const nlohmann::json& a = list[i];
        if (!a.is_object())
            throw std::runtime_error("account " + std::to_string(i) + " is not an object");
        Account account;
        account.nimboId = requiredText(a, "nimboId", i);
        account.apiKey = requiredText(a, "apiKey", i);
        account.apiSecret = requiredText(a, "apiSecret", i);
        account.agentId = requiredText(a, "agentId", i);
        account.accessToken = requiredText(a, "accessToken", i);
        account.feather = requiredText(a, "feather", i);
        account.email = requiredText(a, "email", i);
        account.firstName = requiredText(a, "firstName", i);
        account.lastName = requiredText(a, "lastName", i);
        // The list is optional. When it is absent the account allows no chat account, so every
        // content post for that account is refused.
        if (auto allowed = a.find("allowedSkypeAccounts"); allowed != a.end()) {
            if (!allowed->is_array())
                throw std::runtime_error("account " + std::to_string(i) +
                                         ": \"allowedSkypeAccounts\" must be an array");
            for (const auto& handle : *allowed) {
                if (!handle.is_string())
                    throw std::runtime_error("account " + std::to_string(i) +
                                             ": \"allowedSkypeAccounts\" must hold strings");
                account.allowedSkypeAccounts.push_back(handle.get<std::string>());
            }
        }
        // Each new account is compared with all earlier ones, so the pair that identifies a signer
        // is unique and the first match in findAccount is the only match.
        for (const Account& other : accounts)
            if (other.apiKey == account.apiKey && other.nimboId == account.nimboId)
                throw std::runtime_error("account " + std::to_string(i) +
                                         " repeats the apiKey and nimboId of another account");
        accounts.push_back(std::move(account));
    }
    return accounts;
}

std::vector<Account> loadAccounts(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the accounts file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parseAccounts(text.str());
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace nimbo
