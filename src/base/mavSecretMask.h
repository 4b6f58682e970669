// Masking of secret values (the cloud's apiSecret and accessToken) in log lines.
#pragma once

#include <string>
#include <vector>

// "********", the text that stands for a secret.
extern const char kSecretMask[];

// The line with every occurrence of a secret that stands as a value of its own replaced by
// kSecretMask: a JSON string, a header line's value, a word of free text, what follows "=" or
// ":". An occurrence that is only part of a longer word ("s" in "Signing"), of a number or a
// dotted name ("1" in "HTTP/1.1" or "127.0.0.1") stays as it is, so short secrets never rewrite
// the rest of the text. Empty secrets are ignored; a longer secret is tried before a shorter one
// at the same place.
std::string MaskSecretValues(const std::string& line, std::vector<std::string> secrets);
