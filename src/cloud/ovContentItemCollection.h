// The content items made from the rows of one query, in row order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mavDelegates.h"
#include "ovAuthor.h"
#include "ovAuthorList.h"
#include "ovContentItem.h"
#include "ovJson.h"
#include "ovControllerBases.h"

class TMessageRowLookup;
class TSqliteStatement;
class TovContentItemCollection;

// A row consumer that builds the content items of the rows it is given into out. Look-ups of
// the signed-in user's contacts go through the consumer's look-up sources.
TMessageRowsConsumer CollectContentItems(TMavSkypeControllerBase* skypeController,
                                         std::unique_ptr<TovContentItemCollection>& out);
// The content items of the condition's Message rows in db, newest first.
std::unique_ptr<TovContentItemCollection> QueryContentItems(
    TMavSkypeDbControllerBase& db, TMavSkypeControllerBase* skypeController,
    const std::string& skypeId, const TSqlCondition& where, int64_t size, int64_t skip);

// One Message row as a search shows it, compactly: the row's own texts, and its author and
// co-authors as indexes into the TMessageRowItems that read it.
struct TMessageRowItem {
    std::string url;
    std::string title;  // also the item's text and plain text
    std::string content;
    int64_t datePublished = 0;  // Unix seconds
    uint32_t author = 0;     // into authors()
    uint32_t coAuthors = 0;  // into coAuthorLists()
};

// Reads Message rows into items. Rows with the same author (and display name), or the same
// chat (and conversation name), share one author or one co-author list, each looked up once.
class TMessageRowItems {
  public:
    // query names the columns of the rows to come.
    TMessageRowItems(const std::string& owner, const TSqliteStatement& query);

    // The item of the statement's current row; look-ups go through lookup.
    TMessageRowItem read(const TSqliteStatement& query, TMessageRowLookup& lookup);
    TContentItemView view(const TMessageRowItem& row) const;

    const std::string& owner() const { return owner_; }
    const std::vector<std::string>& tags() const { return tags_; }
    const std::deque<TOvAuthor>& authors() const { return authors_; }
    const std::deque<TOvAuthorList>& coAuthorLists() const { return coAuthorLists_; }
    const std::deque<std::pair<std::string, std::string>>& chats() const { return chats_; }

  private:
    TMessageRowColumns columns_;
    std::string owner_;
    std::vector<std::string> tags_;  // the signed-in user's handle, the same for every row
    std::deque<TOvAuthor> authors_;
    std::deque<TOvAuthorList> coAuthorLists_;  // the first one is empty
    // The chat name and conversation name of each co-author list, at the list's index.
    std::deque<std::pair<std::string, std::string>> chats_;
    std::unordered_map<std::string, uint32_t> authorIndex_;
    std::unordered_map<std::string, uint32_t> coAuthorIndex_;
    std::string key_;
};

// The local search answer, {"items": [...], "count": n}, indented, every stored text unchanged:
// the opening before the first item and the closing after the last.
void BeginSearchAnswer(TJsonWriter& writer);
// more, when given, writes members after the count.
void EndSearchAnswer(TJsonWriter& writer, int64_t count,
                     const std::function<void(TJsonWriter&)>& more = {});

// The search answer written as the rows are read, each item as soon as its row is, into a sink:
// the bytes of TovContentItemCollection::SearchAnswerJson, never held whole.
class TSearchAnswerStream {
  public:
    // The sink gets pieces of about pieceBytes.
    explicit TSearchAnswerStream(TTextSink sink, size_t pieceBytes = 64 * 1024);
    // The consumer of the search's rows (the items' look-ups go through skypeController).
    TMessageRowsConsumer items(TMavSkypeControllerBase* skypeController);
    // Writes the count (and what more writes after it) and the closing brackets and hands on
    // the rest.
    void finish(int64_t count, const std::function<void(TJsonWriter&)>& more = {});

  private:
    TJsonWriter writer_;
};

// Rows are kept compact (see TMessageRowItems); get() makes the full item of a row when first
// asked.
class TovContentItemCollection : public TOvContentItemCollectionBase {
  public:
    TovContentItemCollection() = default;
    ~TovContentItemCollection() override;
    // Steps query from its start to its end and keeps one item per row (empty feed id).
    // Look-ups go through the chat-client controller's cache database controller, each key
    // once. The log delegate is accepted and not used.
    TovContentItemCollection(const std::string& owner, TMavSkypeControllerBase* skypeController,
                             TSqliteStatement& query, TLogMsgDelegate logMsg = nullptr);
    // The same with the look-ups the caller provides.
    TovContentItemCollection(const std::string& owner, TMessageRowLookup& lookup,
                             TSqliteStatement& query);

    // {"items": [...]} in the minimal style.
    std::string AsJson() override;
    int Count() override { return static_cast<int>(rows_.size()); }
    // {"items": [...], "count": count} for the local API: indented, text unchanged.
    std::string SearchAnswerJson(int64_t count) override;

    // The item of row index (owned by the collection), or nullptr out of range.
    TOvContentItem* get(int index);

  private:
    void build(const std::string& owner, TMessageRowLookup& lookup, TSqliteStatement& query);
    TContentItemView view(const TMessageRowItem& row) const;
    size_t estimatedAnswerSize() const;

    std::unique_ptr<TMessageRowItems> parts_;  // made by build(); none in an empty collection
    std::deque<TMessageRowItem> rows_;
    std::vector<std::unique_ptr<TOvContentItem>> items_;  // made by get()
};
