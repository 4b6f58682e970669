/*
 * Turns one message the client reports into what the cache stores, asking the message for its
 * sender, text and chat, and the chat for its members. The author leads every name and handle
 * list. The members follow in the collection's order.
 */
#include "mavNewMessage.h"

#include <stdexcept>
#include <string>

TNewMessage NewMessageOf(IChatMessage& message) {
    TNewMessage m;
    m.guid = message.Guid();
    IUserPtr sender = message.Sender();
    if (!sender)
        throw std::runtime_error("Message has no sender");
    m.authorName = sender->FullName();
    m.authorHandle = sender->Handle();
    m.body = message.Body();
    m.participants = m.authorName;
    m.newChatDisplayNames = m.authorName;
    m.newChatHandles = m.authorHandle;
    int members = 0;
    // A message without a chat, or a chat without a member list, leaves every list holding the
    // author alone and participantCount at 1.
    if (IChatPtr chat = message.Chat()) {
        if (IUserCollectionPtr list = chat->Members()) {
            const int n = list->Count();
            // The member collection is indexed from 1 through Count(), so i runs over 1..n
            // inclusive.
            for (int i = 1; i <= n; ++i) {
                IUserPtr member = list->Item(i);
                // A null member is skipped: it adds no name or handle and is not counted.
                if (!member)
                    continue;
                const std::string name = member->FullName();
                const std::string handle = member->Handle();
                m.newChatDisplayNames += " " + name;
                m.newChatHandles += " " + handle;
                // The chat's members include the author: the text names everyone once.
                if (handle != m.authorHandle)
                    m.participants += " | " + name;
                ++members;
            }
        }
    }
    m.chatName = message.ChatName();
    m.participantCount = members + 1;
    m.chatmsgStatus = 3;
    return m;
}
