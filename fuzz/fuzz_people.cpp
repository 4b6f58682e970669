// The people splitter and the search condition built from a text and a people list.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mavSearchCondition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    const std::string people = input.substr(0, split);
    const std::string text = split == std::string::npos ? "" : input.substr(split + 1);
    try {
        (void)SplitPeople(people, MAX_PEOPLE_NAMES);
    } catch (const std::runtime_error&) {
    }
    try {
        const TSqlCondition c = BuildSearchCondition(text, people, 1, 2);
        (void)ReadableCondition(c);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
