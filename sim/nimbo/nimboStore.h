// What the cloud stand-in keeps: the accounts, the feeds and items saved by them, the requests
// it received and the faults a test has asked for. Safe to use from many threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nimboAccounts.h"
#include "recordingServer.h"

namespace nimbo {

struct RecordedRequest {
    std::string method;
    std::string path;    // percent-decoded, without the query
    std::string target;  // as the request line had it
    HeaderLines headers;
    std::string body;
    uint64_t connection = 0;  // the number of the connection it came on
};

// How requests whose path starts with `path` are answered, `times` times (-1: until reset):
// after `delayMs`, then dropped without an answer, or with `status`, or, for an import
// answered normally, with `message` in the answer.
struct Fault {
    std::string path;
    int status = 0;
    int delayMs = 0;
    bool drop = false;
    std::string message;
    int times = 1;
};

class Store {
  public:
    Store(std::vector<Account> accounts, size_t keptRequests);

    // The account with that key and id; nullptr when there is none.
    const Account* findAccount(const std::string& apiKey, const std::string& nimboId) const;

    // Keeps the most recent keptRequests requests.
    void recordRequest(RecordedRequest request);
    nlohmann::json requests() const;

    void addFault(Fault fault);
    // The oldest fault matching path that has answers left, counted as used.
    std::optional<Fault> takeFault(const std::string& path);

    // Stores a feed of the account, keyed by its "uri" (a feed saved again keeps its id), and
    // returns it with its "id". created tells whether the uri was new.
    nlohmann::json saveFeed(const Account& account, nlohmann::json feed, bool& created);
    nlohmann::json feedsOf(const Account& account) const;
    nlohmann::json allFeeds() const;

    // Stores items of the account, keyed by their "url" (an item saved again keeps its id), and
    // returns them with their "id".
    std::vector<nlohmann::json> saveItems(const Account& account,
                                          std::vector<nlohmann::json> items);
    // Removes the account's items with these urls; returns how many there were.
    size_t deleteItems(const Account& account, const std::vector<std::string>& urls);
    nlohmann::json allItems() const;

    // Forgets feeds, items, requests and faults; ids start again at 1.
    void reset();

    // Sleeps, unless the service stops first.
    void sleepFor(std::chrono::milliseconds duration);
    void stop();

  private:
    using Key = std::pair<std::string, std::string>;  // account nimboId + apiKey, url or uri
    static Key keyOf(const Account& account, const std::string& name);

    std::vector<Account> accounts_;
    size_t keptRequests_;

    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    size_t firstRequest_ = 0;  // requests_ is a ring once full
    std::vector<Fault> faults_;
    uint64_t nextFeed_ = 1;
    uint64_t nextItem_ = 1;
    uint64_t nextOrder_ = 1;
    std::map<Key, uint64_t> feedOrder_;                              // feed key -> insertion order
    std::map<uint64_t, std::pair<std::string, std::string>> feeds_;  // order -> owner, JSON text
    std::map<Key, uint64_t> itemOrder_;
    std::map<uint64_t, std::string> items_;  // order -> JSON text

    std::condition_variable stopped_;
    bool stopping_ = false;
};

// JSON text that never throws on invalid UTF-8 (such bytes become U+FFFD).
std::string dumpJson(const nlohmann::json& value);

}  // namespace nimbo
