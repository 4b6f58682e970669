// A message the chat client reports, as the cache stores it: the author and the chat's other
// members in the participant text, everyone in a new chat's names and handles.
#include "mavNewMessage.h"

#include <gtest/gtest.h>

#include "chatMessageFakes.h"

namespace {

using namespace chatfakes;

TEST(NewMessageFromChatMessage, TheAuthorFirstThenTheOtherMembers) {
    FakeMessage m;
    m.guid = "x0a";
    m.body = "hello";
    m.sender = std::make_shared<FakeUser>("bob", "Bob B", "111");
    m.chat->name = "#bob/$alice;1";
    m.chat->members->users = {std::make_shared<FakeUser>("alice", "Alice A"),
                              std::make_shared<FakeUser>("bob", "Bob B"),
                              std::make_shared<FakeUser>("carol", "Carol C")};
    const TNewMessage row = NewMessageOf(m);
    EXPECT_EQ(row.chatName, "#bob/$alice;1");
    EXPECT_EQ(row.guid, "x0a");
    EXPECT_EQ(row.body, "hello");
    EXPECT_EQ(row.authorHandle, "bob");
    EXPECT_EQ(row.authorName, "Bob B");
    // The author comes first in participants, and the author's own entry among the members is
    // dropped: Bob B | Alice A | Carol C.
    EXPECT_EQ(row.participants, "Bob B | Alice A | Carol C");
    // The new-chat lists keep duplicates: the author, then every member, so bob appears twice and
    // participantCount is 1 + 3 = 4.
    EXPECT_EQ(row.newChatDisplayNames, "Bob B Alice A Bob B Carol C");
    EXPECT_EQ(row.newChatHandles, "bob alice bob carol");
    EXPECT_EQ(row.participantCount, 4);
    EXPECT_EQ(row.chatmsgStatus, 3);
}

TEST(NewMessageFromChatMessage, AChatWithoutMembersNamesTheAuthorOnly) {
    FakeMessage m;
    m.guid = "x0b";
    m.sender = std::make_shared<FakeUser>("bob", "Bob B");
    m.chat->name = "#bob/$alice;2";
    const TNewMessage row = NewMessageOf(m);
    EXPECT_EQ(row.participants, "Bob B");
    EXPECT_EQ(row.newChatDisplayNames, "Bob B");
    EXPECT_EQ(row.newChatHandles, "bob");
    // With no members, every field names just the author, and the count is 1.
    EXPECT_EQ(row.participantCount, 1);
}

TEST(NewMessageFromChatMessage, AMessageWithoutSenderFails) {
    FakeMessage m;
    m.guid = "x0c";
    try {
        // A default FakeMessage has no sender, and conversion refuses it rather than producing a
        // row without an author.
        NewMessageOf(m);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Message has no sender");
    }
}

}  // namespace
