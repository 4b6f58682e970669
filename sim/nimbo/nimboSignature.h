// The request signature: HMAC-SHA1, keyed with the account's secret, over the method, the URL
// the client used, the account id, (for versions other than "1.1") the body, and the time stamp.
#pragma once

#include <string>

namespace nimbo {

// Upper-cased method + url + nimboId + timeStamp for "1.1"; any other version puts the body
// before the time stamp.
std::string signatureInput(const std::string& authVersion, const std::string& method,
                           const std::string& url, const std::string& nimboId,
                           const std::string& body, const std::string& timeStamp);

// 40 lower-case hexadecimal digits.
std::string hmacSha1Hex(const std::string& key, const std::string& text);

// Compares in time independent of where the texts differ.
bool sameSignature(const std::string& expected, const std::string& given);

}  // namespace nimbo
