// The request date parser and its conversion to Unix seconds.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mavDateFormat.h"
#include "mavUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)DateTimeToUXTimeStamp(StrToDateTime(text));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
