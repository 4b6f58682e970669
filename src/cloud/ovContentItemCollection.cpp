#include "ovContentItemCollection.h"

#include <sys/mman.h>

#include <cstdint>
#include <unordered_map>

#include "mavMessageLookup.h"
#include "ovJson.h"
#include "sqliteDb.h"

namespace {

// A large answer is written into fresh memory page by page; asking for huge pages spares the
// machine most of the page faults. Only advice: without transparent huge pages nothing changes.
void adviseHugePages(std::string& buffer) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (buffer.capacity() < 4 * kHuge)
        return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (start + buffer.capacity()) & ~(kHuge - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The bytes an author takes in the indented answer, a little generously.
size_t authorAnswerSize(const TOvAuthor& a) {
    return 240 + a.name.size() + a.workPhone.size() + a.homePhone.size() + a.mobilePhone.size() +
           a.emailAddress.size() + a.skypeHandle.size();
}

}  // namespace

TMessageRowsConsumer CollectContentItems(TMavSkypeControllerBase* skypeController,
                                         std::unique_ptr<TovContentItemCollection>& out) {
    return [skypeController, &out](TSqliteStatement& rows, const TLookupSourceFactory& sources) {
        TMessageRowLookup lookup(skypeController, sources);
        out = std::make_unique<TovContentItemCollection>(std::string(), lookup, rows);
    };
}

std::unique_ptr<TovContentItemCollection> QueryContentItems(
    TMavSkypeDbControllerBase& db, TMavSkypeControllerBase* skypeController,
    const std::string& skypeId, const TSqlCondition& where, int64_t size, int64_t skip) {
    std::unique_ptr<TovContentItemCollection> items;
    db.queryMessages(skypeId, where, size, skip, CollectContentItems(skypeController, items));
    return items;
}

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
    owner_ = owner;
    coAuthorLists_.emplace_back();
    const TMessageRowColumns c(query);
    // Rows with the same author (and display name), or the same chat (and conversation
    // name), share one author or one co-author list.
    std::unordered_map<std::string, uint32_t> authorIndex;
    std::unordered_map<std::string, uint32_t> coAuthorIndex;
    std::string key;
    bool first = true;
    while (query.step()) {
        if (first) {
            tags_.push_back(lookup.skypeHandle());
            first = false;
        }
        Row row;
        row.url = UrlFromQuotedGuid(TMessageRowColumns::required(query, c.guid, "guid"));
        if (c.timestamp < 0)
            TMessageRowColumns::required(query, c.timestamp, "timestamp");
        row.datePublished = static_cast<int32_t>(query.columnInt64(c.timestamp));
        row.title = TMessageRowColumns::required(query, c.fromDispname, "from_dispname");
        row.content = TOvContentItem::CleanContent(
            TMessageRowColumns::required(query, c.bodyXml, "body_xml"));
        const std::string author = TMessageRowColumns::required(query, c.author, "author");

        key.assign(author).append(1, '\0').append(row.title);
        auto a = authorIndex.try_emplace(key, static_cast<uint32_t>(authors_.size()));
        if (a.second)
            authors_.push_back(std::move(*MessageRowAuthor(lookup, author, row.title)));
        row.author = a.first->second;

        if (!tags_[0].empty()) {
            const std::string chat = TMessageRowColumns::required(query, c.chatname, "chatname");
            const std::string displayName =
                c.displayname >= 0 ? query.columnText(c.displayname) : std::string();
            key.assign(chat).append(1, '\0').append(displayName);
            auto l = coAuthorIndex.try_emplace(key, static_cast<uint32_t>(coAuthorLists_.size()));
            if (l.second)
                AddMessageRowCoAuthors(lookup, chat, displayName, coAuthorLists_.emplace_back());
            row.coAuthors = l.first->second;
        }
        rows_.push_back(std::move(row));
    }
}

TContentItemView TovContentItemCollection::view(const Row& row) const {
    TContentItemView v;
    v.url = row.url;
    v.title = row.title;
    v.text = row.title;
    v.plainText = row.title;
    v.content = row.content;
    v.owner = owner_;
    v.datePublished = row.datePublished;
    v.tags = &tags_;
    v.author = &authors_[row.author];
    v.coAuthors = &coAuthorLists_[row.coAuthors];
    return v;
}

TOvContentItem* TovContentItemCollection::get(int index) {
    if (index < 0 || index >= Count())
        return nullptr;
    if (items_.empty())
        items_.resize(rows_.size());
    std::unique_ptr<TOvContentItem>& item = items_[index];
    if (!item) {
        const Row& row = rows_[index];
        item = std::make_unique<TOvContentItem>();
        item->url = row.url;
        item->title = row.title;
        item->text = row.title;
        item->plainText = row.title;
        item->content = row.content;
        item->owner = owner_;
        item->datePublished = row.datePublished;
        item->tags = tags_;
        item->author = std::make_unique<TOvAuthor>(authors_[row.author]);
        const TOvAuthorList& list = coAuthorLists_[row.coAuthors];
        for (int i = 0; i < list.count(); ++i)
            item->coAuthors.add(std::make_unique<TOvAuthor>(*list.get(i)));
    }
    return item.get();
}

std::string TovContentItemCollection::AsJson() {
    TJsonWriter w(TJsonStyle::Minimal);
    w.beginObject().key("items").beginArray();
    for (const Row& row : rows_)
        WriteContentItemJson(w, view(row));
    w.endArray().endObject();
    return std::move(w.buffer());
}

// A little more than the answer will need, so that the buffer is not grown (and copied) on
// the way: the texts, plus the keys and the indentation of every line.
size_t TovContentItemCollection::estimatedAnswerSize() const {
    std::vector<size_t> authorSizes, listSizes;
    for (const TOvAuthor& a : authors_)
        authorSizes.push_back(authorAnswerSize(a));
    for (const TOvAuthorList& list : coAuthorLists_) {
        size_t size = 16;
        for (int i = 0; i < list.count(); ++i)
            size += authorAnswerSize(*list.get(i));
        listSizes.push_back(size);
    }
    size_t tagsSize = 0;
    for (const std::string& t : tags_)
        tagsSize += 16 + t.size();
    size_t size = 64;
    for (const Row& row : rows_) {
        size += 420 + row.url.size() + 3 * row.title.size() + row.content.size() +
                row.content.size() / 8 +  // room for escaped line breaks and quotes
                owner_.size() + tagsSize + authorSizes[row.author] + listSizes[row.coAuthors];
    }
    return size;
}

std::string TovContentItemCollection::SearchAnswerJson(int64_t count) {
    std::string out;
    out.reserve(estimatedAnswerSize());
    adviseHugePages(out);
    TJsonWriter w(out, TJsonStyle::Local, LOCAL_JSON_INDENT);
    w.beginObject().key("items").beginArray();
    for (const Row& row : rows_)
        WriteContentItemJson(w, view(row));
    w.endArray();
    w.key("count").integer(count);
    w.endObject();
    return out;
}
