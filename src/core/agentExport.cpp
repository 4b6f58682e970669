// Exports of a search's matches, a chat or a message's neighbourhood, written out as the
// messages are read.
#include <ctime>

#include "agentCore.h"
#include "exportFormats.h"
#include "mavChatBrowse.h"
#include "mavSkypeController.h"
#include "mavSkypeDbController.h"
#include "ovContentItem.h"
#include "sqliteDb.h"

namespace {

// Hands each row of a message query to the writer.
TMessageRowsConsumer rowsInto(TExportWriter& writer) {
    // Column positions are looked up by name once per query. Every column but displayname is
    // required, and a missing one throws before any row reaches the writer. Without displayname
    // each chat title is empty.
    return [&writer](TSqliteStatement& rows, const TLookupSourceFactory&) {
        const int guid = rows.columnIndex("guid");
        const int time = rows.columnIndex("timestamp");
        const int authorName = rows.columnIndex("from_dispname");
        const int author = rows.columnIndex("author");
        const int body = rows.columnIndex("body_xml");
        const int chat = rows.columnIndex("chatname");
        const int title = rows.columnIndex("displayname");
        if (guid < 0 || time < 0 || authorName < 0 || author < 0 || body < 0 || chat < 0)
            throw std::runtime_error("The rows lack a column an export needs");
        while (rows.step()) {
            const std::string url = UrlFromQuotedGuid(rows.columnText(guid));
            const std::string chatName = rows.columnText(chat);
            const std::string chatTitle = title >= 0 ? rows.columnText(title) : std::string();
            const std::string authorHandle = rows.columnText(author);
            const std::string name = rows.columnText(authorName);
            const std::string text = rows.columnText(body);
            TExportMessage m;
            m.time = rows.columnInt64(time);
            m.chatName = chatName;
            m.chatTitle = chatTitle;
            m.author = authorHandle;
            m.authorName = name;
            m.body = text;
            m.url = url;
            // The writer gets the rows one at a time, in the order the query yields them.
            writer.message(m);
        }
    };
}

}  // namespace

// A chat name is checked before a URL. For a URL the context is read with zero messages before and
// after and a consumer that ignores the rows, so only whether the message is found counts. A
// search request always counts as existing.
bool TAgentCore::ExportSourceExists(const TExport& request) {
    auto cache = CacheToRead(request.search.skypeId);
    if (!request.chatName.empty())
        return FindChat(*cache, request.search.skypeId, request.chatName).has_value();
    if (!request.url.empty())
        return ReadMessageContext(*cache, request.search.skypeId, request.url, 0, 0,
                                  [](TSqliteStatement&, const TLookupSourceFactory&) {})
            .has_value();
    return true;
}

// The heading follows the same order as ExportSourceExists: chat name, then URL, then search. A
// chat's title is preferred to its name, and a search's query to its text.
void TAgentCore::WriteExport(const TExport& request, const TTextSink& sink) {
    TMavSkypeController* controller = SkypeController.get();
    auto cache = CacheToRead(request.search.skypeId);
    const TSearch& s = request.search;
    std::string heading;
    if (!request.chatName.empty()) {
        const auto chat = FindChat(*cache, s.skypeId, request.chatName);
        if (!chat)
            throw TBadRequest("Chat not found");
        heading = "Chat: " + (chat->title.empty() ? chat->name : chat->title);
    } else if (!request.url.empty()) {
        heading = "A message in its conversation";
    } else {
        heading = "Search: " + (!s.query.empty() ? s.query : s.text);
    }
    // The writer is made only after the chat lookup, so an unknown chat throws before anything is
    // handed to the sink.
    auto writer = MakeExportWriter(request.format, sink, heading);
    if (!request.chatName.empty()) {
        ReadWholeChat(*cache, s.skypeId, request.chatName, rowsInto(*writer));
    } else if (!request.url.empty()) {
        // request.before and request.after are passed as given. An empty result means the message
        // was not found.
        if (!ReadMessageContext(*cache, s.skypeId, request.url, request.before, request.after,
                                rowsInto(*writer)))
            throw TBadRequest("Message not found");
    } else {
        // Skip and size of 0 are the same arguments SearchTimeline uses when it reads every match
        // rather than a page.
        controller->SearchMessageRows(s.skypeId, s.text, s.people, s.afterDate, s.beforeDate, 0,
                                      0, rowsInto(*writer), s.query);
    }
    writer->finish();
}
