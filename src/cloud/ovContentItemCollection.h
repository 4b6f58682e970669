// The content items made from the rows of one query, in row order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mavDelegates.h"
#include "ovContentItem.h"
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

// Rows are kept compact: the texts of each row, and the authors and co-author lists shared by
// the rows that have the same ones. get() makes the full item of a row when first asked.
class TovContentItemCollection : public TOvContentItemCollectionBase {
  public:
    TovContentItemCollection() = default;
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
    struct Row {
        std::string url;
        std::string title;  // also the item's text and plain text
        std::string content;
        int32_t datePublished = 0;
        uint32_t author = 0;     // into authors_
        uint32_t coAuthors = 0;  // into coAuthorLists_
    };

    void build(const std::string& owner, TMessageRowLookup& lookup, TSqliteStatement& query);
    TContentItemView view(const Row& row) const;
    size_t estimatedAnswerSize() const;

    std::string owner_;
    std::vector<std::string> tags_;  // the signed-in user's handle, the same for every row
    std::deque<Row> rows_;
    std::deque<TOvAuthor> authors_;
    std::deque<TOvAuthorList> coAuthorLists_;             // the first one is empty
    std::vector<std::unique_ptr<TOvContentItem>> items_;  // made by get()
};
