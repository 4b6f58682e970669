// A message the chat client reports, as the cache stores it.
#pragma once

#include "SkypeApi.h"
#include "ovControllerBases.h"

// The rows of the message in a profile database: the sender is the author (handle and full
// name), the participant text names the author first and then every member of the chat other
// than the author, joined by " | "; the author and every member make a new chat's names and
// handles. Asks the client everything at once; fails with "Message has no sender" for a message
// without one.
TNewMessage NewMessageOf(IChatMessage& message);
