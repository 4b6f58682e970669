#include "ovContentItem.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "mavContact.h"
#include "mavMessageLookup.h"
#include "mavUtils.h"
#include "ovJson.h"
#include "sqliteDb.h"

namespace {

std::unique_ptr<TOvAuthor> authorFromContact(const TMavContact& c) {
    return std::make_unique<TOvAuthor>(c.name, c.workPhone, c.homePhone, c.mobilePhone,
                                       std::string(), c.skypeHandle);
}

std::unique_ptr<TOvAuthor> authorNamed(std::string name) {
    auto author = std::make_unique<TOvAuthor>();
    author->name = std::move(name);
    return author;
}

const char* const kRowColumns[] = {"guid", "timestamp", "from_dispname", "body_xml", "author"};

void appendStrings(const nlohmann::json* array, std::vector<std::string>& list) {
    if (!array || !array->is_array())
        return;
    for (const auto& element : *array)
        list.push_back(JsonAsString(element).value_or(""));
}

}  // namespace

std::string UrlFromQuotedGuid(std::string guid) {
    guid.erase(std::remove(guid.begin(), guid.end(), '\''), guid.end());
    for (char& c : guid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return guid;
}

std::string TMessageRowColumns::required(const TSqliteStatement& row, int index, const char* name) {
    if (index < 0)
        throw TSqliteError(std::string("Field '") + name + "' not found");
    return row.columnText(index);
}

TMessageRowColumns::TMessageRowColumns(const TSqliteStatement& row)
    : guid(row.columnIndex(kRowColumns[0])),
      timestamp(row.columnIndex(kRowColumns[1])),
      fromDispname(row.columnIndex(kRowColumns[2])),
      bodyXml(row.columnIndex(kRowColumns[3])),
      author(row.columnIndex(kRowColumns[4])),
      chatname(row.columnIndex("chatname")),
      displayname(row.columnIndex("displayname")) {}

TOvContentItem::TOvContentItem(const std::string& owner, TMavSkypeControllerBase* skypeController,
                               const TSqliteStatement& row, const std::string& feedId) {
    TMessageRowLookup lookup(skypeController);
    readRow(owner, lookup, row, TMessageRowColumns(row), feedId);
}

TOvContentItem::TOvContentItem(const std::string& owner, TMessageRowLookup& lookup,
                               const TSqliteStatement& row, const std::string& feedId) {
    readRow(owner, lookup, row, TMessageRowColumns(row), feedId);
}

TOvContentItem::TOvContentItem(const std::string& owner, TMessageRowLookup& lookup,
                               const TSqliteStatement& row, const TMessageRowColumns& columns,
                               const std::string& feedId) {
    readRow(owner, lookup, row, columns, feedId);
}

void TOvContentItem::readRow(const std::string& owner, TMessageRowLookup& lookup,
                             const TSqliteStatement& row, const TMessageRowColumns& columns,
                             const std::string& feedId) {
    const std::string& handle = lookup.skypeHandle();
    url = UrlFromQuotedGuid(TMessageRowColumns::required(row, columns.guid, kRowColumns[0]));
    if (columns.timestamp < 0)
        TMessageRowColumns::required(row, columns.timestamp, kRowColumns[1]);
    datePublished = row.columnInt64(columns.timestamp);
    title = TMessageRowColumns::required(row, columns.fromDispname, kRowColumns[2]);
    plainText = title;
    text = title;
    content = CleanContent(TMessageRowColumns::required(row, columns.bodyXml, kRowColumns[3]));
    this->owner = owner;
    author = MessageRowAuthor(
        lookup, TMessageRowColumns::required(row, columns.author, kRowColumns[4]), title);
    if (!feedId.empty()) {
        feeds.push_back(feedId);
        source = feedId;
    }
    tags.push_back(handle);
    if (!handle.empty()) {
        AddMessageRowCoAuthors(
            lookup, TMessageRowColumns::required(row, columns.chatname, "chatname"),
            columns.displayname >= 0 ? row.columnText(columns.displayname) : std::string(),
            coAuthors);
    }
}

std::unique_ptr<TOvAuthor> MessageRowAuthor(TMessageRowLookup& lookup,
                                            const std::string& authorHandle,
                                            const std::string& fromDispname) {
    const std::string& handle = lookup.skypeHandle();
    if (authorHandle == handle)
        return authorNamed(lookup.skypeFullName());
    if (handle.empty())
        return std::make_unique<TOvAuthor>();
    const TMavContact* contact = lookup.contact(authorHandle);
    return contact ? authorFromContact(*contact) : authorNamed(fromDispname);
}

void AddMessageRowCoAuthors(TMessageRowLookup& lookup, const std::string& chatName,
                            const std::string& displayName, TOvAuthorList& out) {
    if (lookup.skypeHandle().empty())
        return;
    const int before = out.count();
    const std::string& participants = lookup.participants(chatName);
    size_t pos = 0;
    while (pos < participants.size()) {
        size_t end = participants.find(' ', pos);
        if (end == std::string::npos)
            end = participants.size();
        if (end > pos) {
            if (const TMavContact* contact = lookup.contact(participants.substr(pos, end - pos)))
                out.add(authorFromContact(*contact));
        }
        pos = end + 1;
    }
    if (out.count() == before)
        out.add(authorNamed(displayName));
}

TOvContentItem::TOvContentItem(const std::string& json) {
    nlohmann::json j = JsonParseLenient(json);
    nimboId = JsonReadString(j, "nimboId");
    id = JsonReadString(j, "id");
    auto urlValue = JsonTryString(j, "url");
    if (!urlValue)
        throw std::runtime_error("ContentItem.url missing");
    url = std::move(*urlValue);
    title = JsonReadString(j, "title");
    text = JsonReadString(j, "text");
    plainText = JsonReadString(j, "plainText");
    content = JsonReadString(j, "content");
    owner = JsonReadString(j, "owner");
    if (const nlohmann::json* a = JsonMember(j, "author")) {
        try {
            author = std::make_unique<TOvAuthor>(TOvAuthor::fromJsonValue(*a));
        } catch (const std::exception&) {
            author.reset();
        }
    }
    if (const nlohmann::json* list = JsonMember(j, "coAuthors")) {
        try {
            coAuthors = std::move(*TOvAuthorList::fromJsonValue(*list));
        } catch (const std::exception&) {
            coAuthors = TOvAuthorList();
        }
    }
    appendStrings(JsonMember(j, "feeds"), feeds);
    appendStrings(JsonMember(j, "tags"), tags);
    source = JsonReadString(j, "source");
}

void WriteContentItemJson(TJsonWriter& w, const TContentItemView& item) {
    w.beginObject();
    w.key("nimboId").string(item.nimboId);
    w.key("id").string(item.id);
    w.key("url").string(item.url);
    w.key("title").ansiString(item.title);
    w.key("text").string(item.text);
    w.key("plainText").string(item.plainText);
    w.key("content").ansiString(item.content);
    w.key("datePublishedTimeStamp").string(std::to_string(item.datePublished) + "000");
    w.key("owner").string(item.owner);
    w.key("author");
    // An item without an author still carries the member, as an empty author.
    (item.author ? *item.author : TOvAuthor()).writeJson(w);
    if (item.feeds && !item.feeds->empty()) {
        w.key("feeds").beginArray();
        for (const auto& f : *item.feeds)
            w.string(f);
        w.endArray();
    }
    if (item.tags && !item.tags->empty()) {
        w.key("tags").beginArray();
        for (const auto& t : *item.tags)
            w.string(t);
        w.endArray();
    }
    if (!item.source.empty())
        w.key("source").string(item.source);
    w.key("coAuthors");
    if (item.coAuthors)
        item.coAuthors->writeJson(w);
    else
        w.beginArray().endArray();
    if (!item.chatName.empty())
        w.key("chatName").string(item.chatName);
    if (!item.chatTitle.empty())
        w.key("chatTitle").ansiString(item.chatTitle);
    w.endObject();
}

void TOvContentItem::writeJson(TJsonWriter& w) const {
    TContentItemView view;
    view.nimboId = nimboId;
    view.id = id;
    view.url = url;
    view.title = title;
    view.text = text;
    view.plainText = plainText;
    view.content = content;
    view.owner = owner;
    view.source = source;
    view.datePublished = datePublished;
    view.feeds = &feeds;
    view.tags = &tags;
    view.author = author.get();
    view.coAuthors = &coAuthors;
    WriteContentItemJson(w, view);
}

std::string TOvContentItem::asJson() const {
    TJsonWriter w(TJsonStyle::Escaped);
    writeJson(w);
    return std::move(w.buffer());
}

TParticipantText MessageRowParticipants(TMessageRowLookup& lookup) {
    return [&lookup](const std::string& chatName, const std::string& displayName) {
        TOvAuthorList coAuthors;
        AddMessageRowCoAuthors(lookup, chatName, displayName, coAuthors);
        std::string text;
        for (int i = 0; i < coAuthors.count(); ++i)
            text += (i ? " | " : "") + coAuthors.get(i)->name;
        return text;
    };
}
