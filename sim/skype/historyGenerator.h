// Fills an account's main.db with a made-up but realistic chat history: contacts with phone
// numbers, one-to-one and group chats, and messages spread over twelve years. The same options
// and seed always give the same content.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim {

struct HistoryOptions {
    std::string account;   // the profile's own handle; authors half of the messages
    std::string fullName;  // its display name; the handle when empty
    int64_t messages = 10000;
    int chats = 60;
    int contacts = 40;  // at least 1
    uint64_t seed = 1;
};

struct HistoryStats {
    int64_t messages = 0;
    int chats = 0;
    int contacts = 0;
    std::map<int, int64_t> messagesByType;
    double seconds = 0;
};

// Creates the database file and the profile tables when missing, then adds the history in one
// transaction. Existing rows are kept; new contacts get handles not yet in use.
HistoryStats generateHistory(const std::string& dbPath, const HistoryOptions& options);

}  // namespace sim
