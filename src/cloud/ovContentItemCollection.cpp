#include "ovContentItemCollection.h"

#include <sys/mman.h>

#include <cstdint>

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

// ---- rows into items ----------------------------------------------------------------------

TMessageRowItems::TMessageRowItems(const std::string& owner, const TSqliteStatement& query)
    : columns_(query), owner_(owner) {
    coAuthorLists_.emplace_back();
    chats_.emplace_back();
}

TMessageRowItem TMessageRowItems::read(const TSqliteStatement& query, TMessageRowLookup& lookup) {
    const TMessageRowColumns& c = columns_;
    if (tags_.empty())
        tags_.push_back(lookup.skypeHandle());
    TMessageRowItem row;
    row.url = UrlFromQuotedGuid(TMessageRowColumns::required(query, c.guid, "guid"));
    if (c.timestamp < 0)
        TMessageRowColumns::required(query, c.timestamp, "timestamp");
    row.datePublished = query.columnInt64(c.timestamp);
    row.title = TMessageRowColumns::required(query, c.fromDispname, "from_dispname");
    row.content =
        TOvContentItem::CleanContent(TMessageRowColumns::required(query, c.bodyXml, "body_xml"));
    const std::string author = TMessageRowColumns::required(query, c.author, "author");

    key_.assign(author).append(1, '\0').append(row.title);
    auto a = authorIndex_.try_emplace(key_, static_cast<uint32_t>(authors_.size()));
    if (a.second)
        authors_.push_back(std::move(*MessageRowAuthor(lookup, author, row.title)));
    row.author = a.first->second;

    if (!tags_[0].empty()) {
        const std::string chat = TMessageRowColumns::required(query, c.chatname, "chatname");
        const std::string displayName =
            c.displayname >= 0 ? query.columnText(c.displayname) : std::string();
        key_.assign(chat).append(1, '\0').append(displayName);
        auto l = coAuthorIndex_.try_emplace(key_, static_cast<uint32_t>(coAuthorLists_.size()));
        if (l.second) {
            AddMessageRowCoAuthors(lookup, chat, displayName, coAuthorLists_.emplace_back());
            chats_.emplace_back(chat, displayName);
        }
        row.coAuthors = l.first->second;
    }
    return row;
}

TContentItemView TMessageRowItems::view(const TMessageRowItem& row) const {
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
    v.chatName = chats_[row.coAuthors].first;
    v.chatTitle = chats_[row.coAuthors].second;
    return v;
}

// ---- the search answer --------------------------------------------------------------------

void BeginSearchAnswer(TJsonWriter& writer) {
    writer.beginObject().key("items").beginArray();
}

void EndSearchAnswer(TJsonWriter& writer, int64_t count,
                     const std::function<void(TJsonWriter&)>& more) {
    writer.endArray();
    writer.key("count").integer(count);
    if (more)
        more(writer);
    writer.endObject();
}

TSearchAnswerStream::TSearchAnswerStream(TTextSink sink, size_t pieceBytes)
    : writer_(std::move(sink), TJsonStyle::Local, LOCAL_JSON_INDENT, pieceBytes) {
    BeginSearchAnswer(writer_);
}

TMessageRowsConsumer TSearchAnswerStream::items(TMavSkypeControllerBase* skypeController) {
    return [this, skypeController](TSqliteStatement& rows, const TLookupSourceFactory& sources) {
        TMessageRowLookup lookup(skypeController, sources);
        TMessageRowItems items(std::string(), rows);
        while (rows.step())
            WriteContentItemJson(writer_, items.view(items.read(rows, lookup)));
    };
}

void TSearchAnswerStream::finish(int64_t count, const std::function<void(TJsonWriter&)>& more) {
    EndSearchAnswer(writer_, count, more);
    writer_.flush();
}

// ---- the collection -----------------------------------------------------------------------

TovContentItemCollection::~TovContentItemCollection() = default;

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
    parts_ = std::make_unique<TMessageRowItems>(owner, query);
    while (query.step())
        rows_.push_back(parts_->read(query, lookup));
}

TContentItemView TovContentItemCollection::view(const TMessageRowItem& row) const {
    return parts_->view(row);
}

TOvContentItem* TovContentItemCollection::get(int index) {
    if (index < 0 || index >= Count())
        return nullptr;
    if (items_.empty())
        items_.resize(rows_.size());
    std::unique_ptr<TOvContentItem>& item = items_[index];
    if (!item) {
        const TMessageRowItem& row = rows_[index];
        item = std::make_unique<TOvContentItem>();
        item->url = row.url;
        item->title = row.title;
        item->text = row.title;
        item->plainText = row.title;
        item->content = row.content;
        item->owner = parts_->owner();
        item->datePublished = row.datePublished;
        item->tags = parts_->tags();
        item->author = std::make_unique<TOvAuthor>(parts_->authors()[row.author]);
        const TOvAuthorList& list = parts_->coAuthorLists()[row.coAuthors];
        for (int i = 0; i < list.count(); ++i)
            item->coAuthors.add(std::make_unique<TOvAuthor>(*list.get(i)));
    }
    return item.get();
}

std::string TovContentItemCollection::AsJson() {
    TJsonWriter w(TJsonStyle::Minimal);
    w.beginObject().key("items").beginArray();
    for (const TMessageRowItem& row : rows_)
        WriteContentItemJson(w, view(row));
    w.endArray().endObject();
    return std::move(w.buffer());
}

// A little more than the answer will need, so that the buffer is not grown (and copied) on
// the way: the texts, plus the keys and the indentation of every line.
size_t TovContentItemCollection::estimatedAnswerSize() const {
    if (!parts_)
        return 64;
    std::vector<size_t> authorSizes, listSizes;
    for (const TOvAuthor& a : parts_->authors())
        authorSizes.push_back(authorAnswerSize(a));
    for (size_t l = 0; l < parts_->coAuthorLists().size(); ++l) {
        const TOvAuthorList& list = parts_->coAuthorLists()[l];
        const auto& chat = parts_->chats()[l];
        size_t size = 48 + chat.first.size() + chat.second.size();
        for (int i = 0; i < list.count(); ++i)
            size += authorAnswerSize(*list.get(i));
        listSizes.push_back(size);
    }
    size_t tagsSize = 0;
    for (const std::string& t : parts_->tags())
        tagsSize += 16 + t.size();
    size_t size = 64;
    for (const TMessageRowItem& row : rows_) {
        size += 420 + row.url.size() + 3 * row.title.size() + row.content.size() +
                row.content.size() / 8 +  // room for escaped line breaks and quotes
                parts_->owner().size() + tagsSize + authorSizes[row.author] +
                listSizes[row.coAuthors];
    }
    return size;
}

std::string TovContentItemCollection::SearchAnswerJson(int64_t count) {
    std::string out;
    out.reserve(estimatedAnswerSize());
    adviseHugePages(out);
    TJsonWriter w(out, TJsonStyle::Local, LOCAL_JSON_INDENT);
    BeginSearchAnswer(w);
    for (const TMessageRowItem& row : rows_)
        WriteContentItemJson(w, view(row));
    EndSearchAnswer(w, count);
    return out;
}
