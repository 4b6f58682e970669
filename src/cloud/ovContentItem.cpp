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

std::unique_ptr<TOvAuthor> authorFromUser(IUser& user) {
    return std::make_unique<TOvAuthor>(user.FullName(), user.PhoneOffice(), user.PhoneHome(),
                                       user.PhoneMobile(), std::string(), user.Handle());
}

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

std::string requiredText(const TSqliteStatement& row, int index, const char* name) {
    if (index < 0)
        throw TSqliteError(std::string("Field '") + name + "' not found");
    return row.columnText(index);
}

// X'0A1B' -> x0a1b
std::string urlFromQuotedGuid(std::string guid) {
    guid.erase(std::remove(guid.begin(), guid.end(), '\''), guid.end());
    for (char& c : guid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return guid;
}

void appendStrings(const nlohmann::json* array, std::vector<std::string>& list) {
    if (!array || !array->is_array())
        return;
    for (const auto& element : *array)
        list.push_back(JsonAsString(element).value_or(""));
}

}  // namespace

TMessageRowColumns::TMessageRowColumns(const TSqliteStatement& row)
    : guid(row.columnIndex(kRowColumns[0])),
      timestamp(row.columnIndex(kRowColumns[1])),
      fromDispname(row.columnIndex(kRowColumns[2])),
      bodyXml(row.columnIndex(kRowColumns[3])),
      author(row.columnIndex(kRowColumns[4])),
      chatname(row.columnIndex("chatname")),
      displayname(row.columnIndex("displayname")) {}

TOvContentItem::TOvContentItem(const std::string& owner, IChatMessage& message,
                               const std::string& feedId) {
    url = message.Guid();
    datePublished = GetTimeStamp();
    IUserPtr sender = message.Sender();
    if (!sender)
        throw std::runtime_error("Message has no sender");
    title = sender->FullName();
    plainText = sender->Handle();
    text = title;
    content = message.Body();
    this->owner = owner;
    author = authorFromUser(*sender);
    if (IChatPtr chat = message.Chat()) {
        if (IUserCollectionPtr members = chat->Members()) {
            int n = members->Count();
            for (int i = 1; i <= n; ++i) {
                if (IUserPtr member = members->Item(i))
                    coAuthors.add(authorFromUser(*member));
            }
        }
    }
    source = feedId.empty() ? message.ChatName() : feedId;
    feeds.push_back(feedId);
}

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
    url = urlFromQuotedGuid(requiredText(row, columns.guid, kRowColumns[0]));
    if (columns.timestamp < 0)
        requiredText(row, columns.timestamp, kRowColumns[1]);
    datePublished = static_cast<int32_t>(row.columnInt64(columns.timestamp));
    title = requiredText(row, columns.fromDispname, kRowColumns[2]);
    plainText = title;
    text = title;
    content = CleanContent(requiredText(row, columns.bodyXml, kRowColumns[3]));
    this->owner = owner;
    std::string authorHandle = requiredText(row, columns.author, kRowColumns[4]);
    std::string displayName =
        columns.displayname >= 0 ? row.columnText(columns.displayname) : std::string();

    if (authorHandle == handle) {
        author = authorNamed(lookup.skypeFullName());
    } else if (!handle.empty()) {
        const TMavContact* contact = lookup.contact(authorHandle);
        author = contact ? authorFromContact(*contact) : authorNamed(title);
    } else {
        author = std::make_unique<TOvAuthor>();
    }

    if (!feedId.empty()) {
        feeds.push_back(feedId);
        source = feedId;
    }
    tags.push_back(handle);

    if (!handle.empty()) {
        const std::string& participants =
            lookup.participants(requiredText(row, columns.chatname, "chatname"));
        size_t pos = 0;
        while (pos < participants.size()) {
            size_t end = participants.find(' ', pos);
            if (end == std::string::npos)
                end = participants.size();
            if (end > pos) {
                if (const TMavContact* contact =
                        lookup.contact(participants.substr(pos, end - pos)))
                    coAuthors.add(authorFromContact(*contact));
            }
            pos = end + 1;
        }
        if (coAuthors.count() == 0)
            coAuthors.add(authorNamed(displayName));
    }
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

void TOvContentItem::writeJson(TJsonWriter& w) const {
    w.beginObject();
    w.key("nimboId").string(nimboId);
    w.key("id").string(id);
    w.key("url").string(url);
    w.key("title").ansiString(title);
    w.key("text").string(text);
    w.key("plainText").string(plainText);
    w.key("content").ansiString(content);
    w.key("datePublishedTimeStamp").string(std::to_string(datePublished) + "000");
    w.key("owner").string(owner);
    w.key("author");
    // An item without an author still carries the member, as an empty author.
    (author ? *author : TOvAuthor()).writeJson(w);
    if (!feeds.empty()) {
        w.key("feeds").beginArray();
        for (const auto& f : feeds)
            w.string(f);
        w.endArray();
    }
    if (!tags.empty()) {
        w.key("tags").beginArray();
        for (const auto& t : tags)
            w.string(t);
        w.endArray();
    }
    if (!source.empty())
        w.key("source").string(source);
    w.key("coAuthors");
    coAuthors.writeJson(w);
    w.endObject();
}

std::string TOvContentItem::asJson() const {
    TJsonWriter w(TJsonStyle::Escaped);
    writeJson(w);
    return std::move(w.buffer());
}
