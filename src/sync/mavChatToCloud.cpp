/*
 * Turns a chat message into the cloud's records by asking the message, its sender and its chat for
 * each field in turn. Every lookup is a separate call on the chat client, so a chat with many
 * members costs many calls.
 */
#include "mavChatToCloud.h"

#include <memory>
#include <stdexcept>

#include "mavUtils.h"

namespace {

// Each field is a separate query on the user. The fifth constructor argument is always passed
// empty.
std::unique_ptr<TOvAuthor> authorFromUser(IUser& user) {
    return std::make_unique<TOvAuthor>(user.FullName(), user.PhoneOffice(), user.PhoneHome(),
                                       user.PhoneMobile(), std::string(), user.Handle());
}

}  // namespace

TOvContentItem ContentItemOf(const std::string& owner, IChatMessage& message,
                             const std::string& feedId) {
    TOvContentItem item;
    item.url = message.Guid();
    item.datePublished = GetTimeStamp();
    IUserPtr sender = message.Sender();
    if (!sender)
        throw std::runtime_error("Message has no sender");
    item.title = sender->FullName();
    item.plainText = sender->Handle();
    item.text = item.title;
    item.content = message.Body();
    item.owner = owner;
    item.author = authorFromUser(*sender);
    if (IChatPtr chat = message.Chat()) {
        if (IUserCollectionPtr members = chat->Members()) {
            const int n = members->Count();
            // The member collection is indexed from 1 through Count inclusive. A member the
            // collection returns as null is skipped, not treated as an error.
            for (int i = 1; i <= n; ++i) {
                if (IUserPtr member = members->Item(i))
                    item.coAuthors.add(authorFromUser(*member));
            }
        }
    }
    item.source = feedId.empty() ? message.ChatName() : feedId;
    item.feeds.push_back(feedId);
    return item;
}

TLiveMessage LiveMessageOf(IChatMessage& message) {
    TLiveMessage live;
    // With an empty feedId, ContentItemOf falls back to the chat's name as the source.
    live.item = ContentItemOf(std::string(), message, std::string());
    live.chatName = message.ChatName();
    if (IChatPtr chat = message.Chat())
        live.topic = chat->Topic();
    return live;
}
