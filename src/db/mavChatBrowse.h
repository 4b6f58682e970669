// Conversations read as conversations: the chats of an account with their activity, a
// message with its neighbours in its chat, a chat's messages page by page. Only the messages a
// search can return are read (text messages with a body); the rows are handed on with the
// search's columns. A chat is named by the messages' chat name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovControllerBases.h"

class TMavSkypeDbController;

struct TChatSummary {
    std::string name;
    std::string title;  // the conversation's display name; may be empty
    std::vector<std::string> participants;
    int64_t messages = 0;
    int64_t lastTimeStamp = 0;  // Unix seconds of its newest message
};

struct TChatListPage {
    std::vector<TChatSummary> chats;  // the page asked for
    int64_t count = 0;                // every chat the filter keeps
};

// The chats, the most recently active first (by name between equals); text, when not empty,
// keeps the chats whose title, name or participants hold it (ASCII letters in any case). A
// size of 0 or less is no limit.
TChatListPage ListChats(TMavSkypeDbController& db, const std::string& skypeId, const std::string& text,
                    int64_t skip, int64_t size);

// The chat of this name (its name, title and participants; no count), or nullopt when no
// message names it.
std::optional<TChatSummary> FindChat(TMavSkypeDbController& db, const std::string& skypeId,
                                     const std::string& name);

struct TMessageContext {
    TChatSummary chat;
    bool hasEarlier = false;
    bool hasLater = false;
};

// The message a search item's url names ("x" and its GUID's lower-case hexadecimal digits)
// with up to before earlier and after later messages of its chat, handed to consume oldest
// first; nullopt (and nothing handed on) when no such message is there.
std::optional<TMessageContext> ReadMessageContext(TMavSkypeDbController& db,
                                                  const std::string& skypeId,
                                                  const std::string& url, int64_t before,
                                                  int64_t after,
                                                  const TMessageRowsConsumer& consume);

// Up to size (at least 1) of the chat's messages strictly older than beforeTime (Unix seconds;
// 0 or less: the newest), newest first; whether older ones are left goes to hasEarlier. nullopt
// when no message names the chat.
std::optional<TChatSummary> ReadChatMessages(TMavSkypeDbController& db, const std::string& skypeId,
                                             const std::string& name, int64_t beforeTime,
                                             int64_t size, bool& hasEarlier,
                                             const TMessageRowsConsumer& consume);

// Every message of the chat, newest first, handed on as they are read (no list of them is
// held). False when no message names the chat.
bool ReadWholeChat(TMavSkypeDbController& db, const std::string& skypeId, const std::string& name,
                   const TMessageRowsConsumer& consume);
