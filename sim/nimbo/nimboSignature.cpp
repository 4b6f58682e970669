/*
 * Builds and checks request signatures. signatureInput joins the signed fields into one text.
 * hmacSha1Hex keys an HMAC-SHA1 of that text with the account secret through OpenSSL and writes
 * the 20-byte digest as hex. sameSignature compares the result with the signature header; signer
 * in nimboApi.cpp calls the three in that order.
 */
#include "nimboSignature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nimbo {

std::string signatureInput(const std::string& authVersion, const std::string& method,
                           const std::string& url, const std::string& nimboId,
                           const std::string& body, const std::string& timeStamp) {
    std::string upperMethod = method;
    std::transform(upperMethod.begin(), upperMethod.end(), upperMethod.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (authVersion == "1.1")
        return upperMethod + url + nimboId + timeStamp;
    return upperMethod + url + nimboId + body + timeStamp;
}

std::string hmacSha1Hex(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Gives HMAC a non-null pointer when the key or the text is empty, while the lengths passed
    // stay zero.
    static const unsigned char empty = 0;
    const unsigned char* data =
        text.empty() ? &empty : reinterpret_cast<const unsigned char*>(text.data());
    const void* keyData = key.empty() ? static_cast<const void*>(&empty) : key.data();
    if (!HMAC(EVP_sha1(), keyData, static_cast<int>(key.size()), data, text.size(), digest,
              &length))
        throw std::runtime_error("HMAC-SHA1 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Writes the high nibble first, so a byte 0xa7 becomes "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

bool sameSignature(const std::string& expected, const std::string& given) {
    // Texts of different lengths give false at once, before any bytes are compared.
    return expected.size() == given.size() &&
           CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace nimbo
