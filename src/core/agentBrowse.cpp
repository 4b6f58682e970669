// Conversations read as conversations: the chats of an account, a message among its
// neighbours, a chat page by page; the items are those of the search's answer.
#include "agentCore.h"
#include "mavChatBrowse.h"
#include "mavMessageLookup.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "ovContentItem.h"
#include "ovContentItemCollection.h"
#include "ovJson.h"

namespace {

// A consumer writing each row as a search item.
TMessageRowsConsumer itemsInto(TJsonWriter& w, TMavSkypeController* controller) {
    // The consumer holds the writer by reference, so it can only be run while w is alive; each
    // caller below hands it straight to the read it belongs to.
    return [&w, controller](TSqliteStatement& rows, const TLookupSourceFactory& sources) {
        TMessageRowLookup lookup(controller, sources);
        TMessageRowItems items(std::string(), rows);
        // Each step gives one row; read turns it into an item with the lookup, and view gives the
        // form the item writer takes. A read with no rows writes nothing, so the items array stays
        // empty.
        while (rows.step())
            WriteContentItemJson(w, items.view(items.read(rows, lookup)));
    };
}

void writeChat(TJsonWriter& w, const TChatSummary& chat, bool withActivity) {
    w.beginObject();
    w.key("name").string(chat.name);
    w.key("title").string(chat.title);
    w.key("participants").beginArray();
    for (const std::string& p : chat.participants)
        w.string(p);
    w.endArray();
    // Only the chat list writes messages and lastTimeStamp; the chat written beside a message's
    // context or a page of messages leaves them out.
    if (withActivity) {
        w.key("messages").integer(chat.messages);
        // The summary holds seconds and the answer gives milliseconds, so 1500 becomes 1500000.
        w.key("lastTimeStamp").integer(chat.lastTimeStamp * 1000);
    }
    w.endObject();
}

}  // namespace

// The checks run in order: the controller, then a cache controller of the database kind, then the
// account's database. The first two fail as runtime errors and the last as TNotFound, so a missing
// account can be told apart from a missing controller.
std::shared_ptr<TMavSkypeDbController> TAgentCore::CacheToRead(const std::string& skypeId) {
    if (!SkypeController)
        throw std::runtime_error("No Skype controller");
    auto cache =
        std::dynamic_pointer_cast<TMavSkypeDbController>(SkypeController->cacheDbController());
    if (!cache)
        throw std::runtime_error("No cache database controller");
    if (!cache->hasDatabase(skypeId))
        throw TNotFound("Account not found");
    return cache;
}

std::optional<std::string> TAgentCore::MessageContextJson(const std::string& skypeId,
                                                          const std::string& url, int64_t before,
                                                          int64_t after) {
    TMavSkypeController* controller = SkypeController.get();
    auto cache = CacheToRead(skypeId);
    std::string out;
    TJsonWriter w(out, TJsonStyle::Local, LOCAL_JSON_INDENT);
    // The items array is opened before the read, so the consumer writes each row into it as it is
    // read; the rest of the object is written only after the read returns the chat.
    w.beginObject().key("items").beginArray();
    const auto context =
        ReadMessageContext(*cache, skypeId, url, before, after, itemsInto(w, controller));
    // When no context is found, the text written so far is dropped and the caller gets nullopt.
    if (!context)
        return std::nullopt;
    w.endArray();
    w.key("chat");
    writeChat(w, context->chat, false);
    w.key("hasEarlier").boolean(context->hasEarlier);
    w.key("hasLater").boolean(context->hasLater);
    w.endObject();
    return out;
}

std::string TAgentCore::ChatListJson(const std::string& skypeId, const std::string& text,
                                     int64_t skip, int64_t size) {
    auto cache = CacheToRead(skypeId);
    // count is written as the listing gives it, beside the page of chats that skip and size chose.
    const TChatListPage list = ListChats(*cache, skypeId, text, skip, size);
    std::string out;
    TJsonWriter w(out, TJsonStyle::Local, LOCAL_JSON_INDENT);
    w.beginObject().key("items").beginArray();
    for (const TChatSummary& chat : list.chats)
        writeChat(w, chat, true);
    w.endArray();
    w.key("count").integer(list.count);
    w.endObject();
    return out;
}

std::optional<std::string> TAgentCore::ChatMessagesJson(const std::string& skypeId,
                                                        const std::string& name,
                                                        int64_t beforeTimeStamp, int64_t size) {
    TMavSkypeController* controller = SkypeController.get();
    auto cache = CacheToRead(skypeId);
    std::string out;
    TJsonWriter w(out, TJsonStyle::Local, LOCAL_JSON_INDENT);
    w.beginObject().key("items").beginArray();
    bool hasEarlier = false;
    // Older than a time in milliseconds: older than the second it falls in when it is a
    // second's start, else than the next second.
    const int64_t beforeTime = beforeTimeStamp > 0 ? (beforeTimeStamp + 999) / 1000 : 0;
    // The read sets hasEarlier as it goes, so it is written only after the items.
    const auto chat = ReadChatMessages(*cache, skypeId, name, beforeTime, size, hasEarlier,
                                       itemsInto(w, controller));
    if (!chat)
        return std::nullopt;
    w.endArray();
    w.key("chat");
    writeChat(w, *chat, false);
    w.key("hasEarlier").boolean(hasEarlier);
    w.endObject();
    return out;
}
