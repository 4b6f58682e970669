// The content items made from the rows of one query, in row order; owns them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mavDelegates.h"
#include "ovContentItem.h"
#include "ovControllerBases.h"

class TMessageRowLookup;
class TSqliteStatement;

class TovContentItemCollection : public TOvContentItemCollectionBase {
  public:
    TovContentItemCollection() = default;
    // Steps query from its start to its end and makes one item per row (empty feed id).
    // Look-ups go through the chat-client controller's cache database controller, each key
    // once. The log delegate is accepted and not used.
    TovContentItemCollection(const std::string& owner, TMavSkypeControllerBase* skypeController,
                             TSqliteStatement& query, TLogMsgDelegate logMsg = nullptr);
    // The same with the look-ups the caller provides.
    TovContentItemCollection(const std::string& owner, TMessageRowLookup& lookup,
                             TSqliteStatement& query);

    // {"items": [...]} in the minimal style.
    std::string AsJson() override;
    int Count() override { return static_cast<int>(items_.size()); }
    // {"items": [...], "count": count} for the local API: indented, text unchanged.
    std::string SearchAnswerJson(int64_t count) override;

    TOvContentItem* get(int index);
    void add(TOvContentItem item) { items_.push_back(std::move(item)); }

  private:
    void build(const std::string& owner, TMessageRowLookup& lookup, TSqliteStatement& query);
    size_t estimatedAnswerSize() const;

    std::vector<TOvContentItem> items_;
};
