// Request JSON as the endpoints read it: parse, read members of every type, write the value back
// in the local answer style.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ovJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json value;
    if (!JsonTryParse(text, value))
        return 0;
    for (const char* member : {"text", "skypeId", "people", "afterDateStr", "skip", "size",
                               "installationFolder", "guidList"}) {
        (void)JsonReadString(value, member);
        (void)JsonReadInt(value, member);
        (void)JsonReadBool(value, member);
        (void)JsonTryInt32(value, member);
    }
    (void)WriteJson(value, TJsonStyle::Local, LOCAL_JSON_INDENT);
    (void)WriteJson(value, TJsonStyle::Escaped);
    (void)WriteJson(value, TJsonStyle::Minimal);
    return 0;
}
