/*
 * Splits a chat route's path into parts and derives from them the new-chat target and the
 * conversation name. A double-quoted part keeps its "/" characters, so a chat name containing one
 * survives the split.
 */
#include "mavChatPath.h"

#include "mavUtils.h"

std::vector<std::string> SplitChatPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t p = 0;
    while (p < path.size()) {
        if (path[p] == '"') {
            // ReadQuoted must move p past the quoted part, or this loop would never end.
            parts.push_back(ReadQuoted(path, p));
        } else {
            const size_t slash = path.find('/', p);
            const size_t end = slash == std::string::npos ? path.size() : slash;
            parts.push_back(path.substr(p, end - p));
            p = end;
        }
        // Only one "/" is skipped here, so "//" yields an empty part. A final "/" adds the empty
        // last part, e.g. "/a/" gives "", a, "".
        if (p < path.size() && path[p] == '/') {
            ++p;
            if (p == path.size())
                parts.emplace_back();
        }
    }
    return parts;
}

std::string NewChatTarget(const std::string& path) {
    const std::vector<std::string> parts = SplitChatPath(path);
    return parts.empty() ? std::string() : parts.back();
}

std::string ConversationNameFromPath(const std::string& path) {
    const std::vector<std::string> parts = SplitChatPath(path);
    if (parts.size() < 2)
        return parts.empty() ? std::string() : parts.back();
    // "/skype/chat/open/#alice/$bob" gives "#alice" + "/" + "$bob".
    return parts[parts.size() - 2] + "/" + parts.back();
}
