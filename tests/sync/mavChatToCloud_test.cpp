// A message the chat client reports, as the cloud side takes it.
#include "mavChatToCloud.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chatMessageFakes.h"
#include "mavUtils.h"

namespace {

using namespace chatfakes;

// The converted item takes its url from the message guid, its title and text from the sender's
// display name, plainText from the sender's handle and content from the body unchanged, including
// non-ASCII bytes. Co-authors follow the chat members in order, with the sender among them.
TEST(ContentItemFromMessage, SenderMembersAndFeeds) {
    FakeMessage m;
    m.guid = "x00ff";
    m.body = "hi \xc3\xa9";
    m.sender = std::make_shared<FakeUser>("bob", "Bob B", "111", "222", "333");
    m.chat->name = "#bob/$alice;9";
    m.chat->members->users = {std::make_shared<FakeUser>("alice", "Alice A", "9"),
                              std::make_shared<FakeUser>("bob", "Bob B")};

    // datePublished is stamped during the conversion, so the test checks it against two clock
    // readings taken on either side rather than against a fixed value.
    const int64_t before = GetTimeStamp();
    TOvContentItem item = ContentItemOf("owner-1", m, "");
    const int64_t after = GetTimeStamp();
    EXPECT_EQ(item.url, "x00ff");
    EXPECT_GE(item.datePublished, before);
    EXPECT_LE(item.datePublished, after);
    EXPECT_EQ(item.title, "Bob B");
    EXPECT_EQ(item.text, "Bob B");
    EXPECT_EQ(item.plainText, "bob");
    EXPECT_EQ(item.content, "hi \xc3\xa9");
    EXPECT_EQ(item.owner, "owner-1");
    ASSERT_NE(item.author, nullptr);
    EXPECT_EQ(item.author->name, "Bob B");
    EXPECT_EQ(item.author->workPhone, "111");
    EXPECT_EQ(item.author->homePhone, "222");
    EXPECT_EQ(item.author->mobilePhone, "333");
    EXPECT_EQ(item.author->emailAddress, "");
    EXPECT_EQ(item.author->skypeHandle, "bob");
    ASSERT_EQ(item.coAuthors.count(), 2);
    EXPECT_EQ(item.coAuthors.get(0)->skypeHandle, "alice");
    EXPECT_EQ(item.coAuthors.get(0)->workPhone, "9");
    EXPECT_EQ(item.coAuthors.get(1)->skypeHandle, "bob");
    EXPECT_EQ(item.source, "#bob/$alice;9");
    // With an empty feed argument, the source falls back to the chat name. Feeds still holds one
    // empty string, and the JSON keeps that one-element array.
    EXPECT_EQ(item.feeds, std::vector<std::string>{""});
    EXPECT_EQ(nlohmann::json::parse(item.asJson())["feeds"], nlohmann::json::array({""}));

    // A non-empty feed replaces the chat name as the source and becomes the only feed.
    TOvContentItem withFeed = ContentItemOf("owner-1", m, "F7");
    EXPECT_EQ(withFeed.source, "F7");
    EXPECT_EQ(withFeed.feeds, std::vector<std::string>{"F7"});
}

// The live form carries an item with an empty owner whose source is the chat name, plus the chat's
// name and topic beside it.
TEST(LiveMessageFromMessage, TheItemWithoutOwnerOrFeedTheChatsNameAndTopic) {
    FakeMessage m;
    m.guid = "x01";
    m.body = "live";
    m.sender = std::make_shared<FakeUser>("bob", "Bob B");
    m.chat->name = "#bob/$alice;1";
    m.chat->topic = "Plans";
    const TLiveMessage live = LiveMessageOf(m);
    EXPECT_EQ(live.item.url, "x01");
    EXPECT_EQ(live.item.owner, "");
    EXPECT_EQ(live.item.source, "#bob/$alice;1");
    EXPECT_EQ(live.chatName, "#bob/$alice;1");
    EXPECT_EQ(live.topic, "Plans");
}

// A message whose sender is left unset is refused with a runtime_error, and its exact text is
// checked. FAIL is reached only when no exception comes out.
TEST(ContentItemFromMessage, AMessageWithoutSenderFails) {
    FakeMessage m;
    m.guid = "x02";
    try {
        ContentItemOf("", m, "");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Message has no sender");
    }
}

}  // namespace
