// Small helpers for text read from headers and settings.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

// s without the spaces and tabs at its two ends.
inline std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// s with its ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
inline std::string AsciiLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// s with its ASCII letters in upper case; other bytes unchanged.
inline std::string AsciiUpper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
