// A message the chat client reports, as the cloud side takes it: the one place where the chat
// client's objects and the cloud's records meet, above both.
#pragma once

#include <string>

#include "SkypeApi.h"
#include "mavNimboController.h"
#include "ovContentItem.h"

// The sender is the author, the chat's members are the co-authors, the publication time is
// now; the source is feedId, or the chat's name when there is none. Fails with "Message has no
// sender" for a message without one.
TOvContentItem ContentItemOf(const std::string& owner, IChatMessage& message,
                             const std::string& feedId);

// What a transmission needs of the message: its content item without owner or feed, the chat's
// name and topic. Asks the client everything at once, on the caller's thread.
TLiveMessage LiveMessageOf(IChatMessage& message);
