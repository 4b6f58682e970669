#pragma once

// What the cloud client's tests share: a check of log lines, credentials and items for the cloud
// stand-in, and the client against a running stand-in.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cloud/nimboSimFixture.h"
#include "ovJson.h"
#include "ovrin.h"
#include "testSupport.h"

// Checks lines against patterns (regular expressions), one for one.
inline void expectLines(const std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns) {
    ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i << ": " << lines[i] << "\n  expected: " << patterns[i];
}

inline TOvContentItem makeItem(const std::string& url, const std::string& content) {
    TOvContentItem item;
    item.url = url;
    item.content = content;
    item.owner = "agent-1";
    item.author = std::make_unique<TOvAuthor>();
    item.author->name = "Bob";
    return item;
}

class OvrinWithSim : public ::testing::Test {
  protected:
    OvrinWithSim() : credentials(AliceCredentials(sim.port())), ov(credentials, log.delegate()) {}

    void signIn() {
        ASSERT_TRUE(ov.tokenSignIn("agent-1", "token-QRS-1"));
        sim.onlyRequest();
        log.clear();
    }

    NimboSim sim;
    LogCapture log;
    TMavCredentials credentials;
    TOvrin ov;
};
