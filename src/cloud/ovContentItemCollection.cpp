#include "ovContentItemCollection.h"

#include "mavMessageLookup.h"
#include "ovJson.h"
#include "sqliteDb.h"

TovContentItemCollection::TovContentItemCollection(const std::string& owner,
                                                   TMavSkypeControllerBase* skypeController,
                                                   TSqliteStatement& query, TLogMsgDelegate) {
    TMessageRowLookup lookup(skypeController);
    build(owner, lookup, query);
}

TovContentItemCollection::TovContentItemCollection(const std::string& owner,
                                                   TMessageRowLookup& lookup,
                                                   TSqliteStatement& query) {
    build(owner, lookup, query);
}

void TovContentItemCollection::build(const std::string& owner, TMessageRowLookup& lookup,
                                     TSqliteStatement& query) {
    const TMessageRowColumns columns(query);
    const std::string noFeed;
    while (query.step())
        items_.emplace_back(owner, lookup, query, columns, noFeed);
}

TOvContentItem* TovContentItemCollection::get(int index) {
    if (index < 0 || index >= Count())
        return nullptr;
    return &items_[index];
}

std::string TovContentItemCollection::AsJson() {
    TJsonWriter w(TJsonStyle::Minimal);
    w.beginObject().key("items").beginArray();
    for (const auto& item : items_)
        item.writeJson(w);
    w.endArray().endObject();
    return std::move(w.buffer());
}

// A little more than the answer will need, so that the buffer is not grown (and copied) on
// the way: the texts, plus the keys and the indentation of every line.
size_t TovContentItemCollection::estimatedAnswerSize() const {
    const auto authorSize = [](const TOvAuthor& a) {
        return 200 + a.name.size() + a.workPhone.size() + a.homePhone.size() +
               a.mobilePhone.size() + a.emailAddress.size() + a.skypeHandle.size();
    };
    size_t size = 64;
    for (const auto& item : items_) {
        size += 360 + item.nimboId.size() + item.id.size() + item.url.size() + item.title.size() +
                item.text.size() + item.plainText.size() + item.content.size() + item.owner.size() +
                item.source.size();
        size += item.content.size() / 8;  // room for escaped line breaks and quotes
        for (const auto& f : item.feeds)
            size += 12 + f.size();
        for (const auto& t : item.tags)
            size += 12 + t.size();
        size += authorSize(item.author ? *item.author : TOvAuthor());
        for (int i = 0; i < item.coAuthors.count(); ++i)
            size += authorSize(*item.coAuthors.get(i));
    }
    return size;
}

std::string TovContentItemCollection::SearchAnswerJson(int64_t count) {
    std::string out;
    out.reserve(estimatedAnswerSize());
    TJsonWriter w(out, TJsonStyle::Local, LOCAL_JSON_INDENT);
    w.beginObject().key("items").beginArray();
    for (const auto& item : items_)
        item.writeJson(w);
    w.endArray();
    w.key("count").integer(count);
    w.endObject();
    return out;
}
