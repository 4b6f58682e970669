#include "mavSecretMask.h"

#include <algorithm>
#include <cctype>

const char kSecretMask[] = "********";

namespace {

// Bytes that make up a word; UTF-8 sequences count as letters.
bool isWordByte(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c >= 0x80;
}

// Bytes that join two words into one token ("1.1", "a/b", "x@y") but separate a value that
// ends a sentence ("is s.") or stands alone.
bool isJoiner(unsigned char c) {
    return c == '.' || c == '/' || c == '\\' || c == '+' || c == '~' || c == '@' || c == '%';
}

// Whether the byte at `at`, looking away from the occurrence by `step`, ties it to the text
// next to it.
bool joined(const std::string& text, size_t at, int step) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (isWordByte(c))
        return true;
    if (!isJoiner(c))
        return false;
    const long beyond = static_cast<long>(at) + step;
    return beyond >= 0 && beyond < static_cast<long>(text.size()) &&
           isWordByte(static_cast<unsigned char>(text[static_cast<size_t>(beyond)]));
}

bool standsAlone(const std::string& text, size_t start, size_t end) {
    return (start == 0 || !joined(text, start - 1, -1)) &&
           (end == text.size() || !joined(text, end, +1));
}

}  // namespace

std::string MaskSecretValues(const std::string& line, std::vector<std::string> secrets) {
    secrets.erase(std::remove(secrets.begin(), secrets.end(), std::string()), secrets.end());
    if (secrets.empty())
        return line;
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        const std::string* found = nullptr;
        for (const std::string& secret : secrets) {
            if (line.compare(i, secret.size(), secret) == 0 &&
                standsAlone(line, i, i + secret.size())) {
                found = &secret;
                break;
            }
        }
        if (found) {
            out += kSecretMask;
            i += found->size();
        } else {
            out += line[i++];
        }
    }
    return out;
}
