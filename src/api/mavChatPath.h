// The parts of a chat route's path: "/skype/chat/new/<handle>" and
// "/skype/chat/open/<chat name>", where a chat name may itself hold one "/".
#pragma once

#include <string>
#include <vector>

// Cuts a path at every "/". Two neighbouring "/" give an empty part, and a "/" at the end an
// empty last part. A part that begins with a double quotation mark runs to the matching one
// ("" inside stands for one "), so a "/" inside it does not cut; text after the closing mark
// starts a part of its own. A missing closing mark quotes to the end.
//   /a//b/ -> "", a, "", b, ""        /x/"a/b"/c -> "", x, a/b, c
std::vector<std::string> SplitChatPath(const std::string& path);

// What "/skype/chat/new/..." names: the last part.
std::string NewChatTarget(const std::string& path);

// What "/skype/chat/open/..." names: the second-to-last part, "/", the last part, so that a
// chat name such as "#alice/$bob;0011aabb" arrives whole.
std::string ConversationNameFromPath(const std::string& path);
