// Secret values are masked where a line shows them as values; the rest of the line stays as it
// was, also when a secret is a single letter or digit.
#include <gtest/gtest.h>

#include "mavSecretMask.h"

namespace {

struct MaskCase {
    std::string line;
    std::vector<std::string> secrets;
    std::string expected;
};

TEST(SecretMask, ValuesAreMaskedAndTheRestOfTheLineStays) {
    const MaskCase cases[] = {
        // One-letter and one-digit secrets inside words, numbers, addresses and versions.
        {"Signing request:", {"s"}, "Signing request:"},
        {"Header: signature:3a5f", {"a", "3"}, "Header: signature:3a5f"},
        {"POST http://127.0.0.1:8080/api/test",
         {"1", "api"},
         "POST http://127.0.0.1:8080/api/test"},
        {"HTTP/1.1 200 OK", {"1"}, "HTTP/1.1 200 OK"},
        {"Header: nimboId:N-1", {"1"}, "Header: nimboId:N-1"},
        {"Input: \"POSThttp://h/api/testN-11700000000\"",
         {"N", "t"},
         "Input: \"POSThttp://h/api/testN-11700000000\""},
        // Values: JSON strings, header values, words, after "=" and ":".
        {R"({"apiSecret":"s","x":"sss"})", {"s"}, R"({"apiSecret":"********","x":"sss"})"},
        {R"({ "agentId": "a", "token" : "t"})",
         {"t"},
         R"({ "agentId": "a", "token" : "********"})"},
        {"Header: skypeHandle:s", {"s"}, "Header: skypeHandle:********"},
        {"s", {"s"}, "********"},
        {"my secret is s.", {"s"}, "my secret is ********."},
        {"token=t&x=tt", {"t"}, "token=********&x=tt"},
        {"my secret is secret-XYZ-1 and my token token-QRS-1",
         {"secret-XYZ-1", "token-QRS-1"},
         "my secret is ******** and my token ********"},
        {"(secret-XYZ-1),[token-QRS-1]", {"secret-XYZ-1", "token-QRS-1"}, "(********),[********]"},
        // Part of a longer word is no value of its own.
        {"xsecret-XYZ-1", {"secret-XYZ-1"}, "xsecret-XYZ-1"},
        // The longer of two secrets that begin alike wins; both masked where they stand alone.
        {"ab abc", {"ab", "abc"}, "******** ********"},
        // Nothing to mask.
        {"caf\xc3\xa9 s", {}, "caf\xc3\xa9 s"},
        {"a b", {"", ""}, "a b"},
        {"caf\xc3\xa9s s", {"s"}, "caf\xc3\xa9s ********"},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(MaskSecretValues(c.line, c.secrets), c.expected) << c.line;
}

}  // namespace
