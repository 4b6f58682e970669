// The chat routes' path splitter. Besides not crashing: parts never hold more than the path
// did, and a path without quotation marks comes back whole when its parts are joined again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mavChatPath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> parts = SplitChatPath(path);
    size_t characters = 0;
    for (const std::string& part : parts)
        characters += part.size();
    if (characters > path.size() || parts.size() > path.size() + 1)
        std::abort();
    if (path.find('"') == std::string::npos) {
        std::string joined;
        for (size_t i = 0; i < parts.size(); ++i)
            joined += (i ? "/" : "") + parts[i];
        if (joined != path)
            std::abort();
    }
    if (NewChatTarget(path) != (parts.empty() ? std::string() : parts.back()))
        std::abort();
    (void)ConversationNameFromPath(path);
    return 0;
}
