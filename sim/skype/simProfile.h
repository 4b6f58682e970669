// One signed-in account's main.db as the client stand-in reads and writes it: contacts, chats
// (a Conversations row plus a Chats row each) and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "simSettings.h"

namespace sim {

class Database;

struct User {
    User() = default;
    User(std::string h, std::string name, std::string home = {}, std::string office = {},
         std::string mobile = {})
        : handle(std::move(h)),
          fullName(std::move(name)),
          phoneHome(std::move(home)),
          phoneOffice(std::move(office)),
          phoneMobile(std::move(mobile)) {}

    std::string handle;
    std::string fullName;
    std::string phoneHome;
    std::string phoneOffice;
    std::string phoneMobile;
};

struct Chat {
    std::string name;
    std::string friendlyName;
    std::string topic;
    std::vector<std::string> participants;  // handles, the account's own included
};

struct StoredMessage {
    std::string guid;  // "x" + 64 lower-case hex digits
    std::string chatName;
    std::string author;
    std::string fromDisplayName;
    std::string body;  // as typed, not escaped
    int64_t timestamp = 0;
};

// "+1 (555) 010-2345" -> "+15550102345": digits only, a leading "+" kept.
std::string normalizePhone(const std::string& phone);
// & < > " ' as XML entities.
std::string xmlEscape(const std::string& text);
// Creates the account folder and its main.db with the profile tables when missing.
void createProfileDatabase(const Paths& paths, const std::string& account);
// Chat name of a new one-to-one chat: "#me/$partner;" + 16 hex digits.
std::string dialogChatName(const std::string& me, const std::string& partner, std::mt19937_64& rng);

class Profile {
  public:
    Profile(Paths paths, std::string account, std::string fullName);

    const std::string& account() const { return account_; }
    User self() const;
    // The account itself, or a row of Contacts; nothing for an unknown handle.
    std::optional<User> user(const std::string& handle);
    // Like user(), with the handle as name for someone who is not a contact.
    User userOrStranger(const std::string& handle);
    void setContact(const User& user);
    // Adds the handle to Contacts when missing.
    void setAuthorized(const std::string& handle, bool authorized);

    // Most recently active first.
    std::vector<Chat> chats();
    std::optional<Chat> chat(const std::string& name);
    std::vector<User> members(const Chat& chat);
    // The one-to-one chat with that handle, made when there is none.
    Chat createChatWith(const std::string& handle);
    // A chat named `name` with the account and `members` in it, and no messages yet. A topic
    // names a group chat in the client. Fails when a chat of that name exists.
    Chat createChat(const std::string& name, const std::vector<std::string>& members,
                    const std::string& topic);
    // Writes a message (and its chat when new); the author joins the chat's participants.
    StoredMessage addMessage(const std::string& chatName, const std::string& author,
                             const std::string& text);

  private:
    std::string dbPath() const { return paths_.accountDb(account_); }
    std::optional<User> findUser(Database& db, const std::string& handle);
    User findUserOrStranger(Database& db, const std::string& handle);
    // The full names of the participants other than the account, joined by separator.
    std::string othersNames(Database& db, const std::vector<std::string>& participants,
                            const std::string& separator);
    // Inserts the Conversations and Chats rows of a new chat; returns the conversation's id.
    int64_t insertChat(Database& db, const std::string& name,
                       const std::vector<std::string>& participants, const std::string& topic,
                       int64_t timestamp);

    Paths paths_;
    std::string account_;
    std::string fullName_;
    std::mt19937_64 rng_;
};

}  // namespace sim
