// The search index of one account database.
//
// Every searchable message is a slot holding its message id, time stamp and conversation, and
// its body in canonical form as a list of term numbers (the forward index). A compressed
// bitmap per term names the slots whose body holds it. The word index beside it keeps the
// same slots as the search query reads them (folded words, author, chat name).
//
// Slots of a build are numbered in index order (timestamp, chatname, id), so the newest
// message has the highest slot and a time range is a range of slots. A message written later
// gets the next slot; when it sorts before the newest one already there, its slot is out of
// order and its key is kept beside it, to be merged in while a page is made. Deleted messages
// leave their slot behind, unset in the live bitmap. Not thread-safe: TSearchIndex guards it.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "byteStream.h"
#include "indexedMessage.h"
#include "likePattern.h"
#include "mappedArray.h"
#include "queryLanguage.h"
#include "searchErrors.h"
#include "termPostings.h"
#include "vocabulary.h"
#include "wordIndex.h"

namespace search {

// 0 is "no bound", as in a search request.
struct TDateBounds {
    int64_t after = 0;
    int64_t before = 0;
    bool any() const { return after != 0 || before != 0; }
};

// The chat name of a message, read from the database when a page needs it to break a tie.
using TChatnameLookup = std::function<std::optional<std::string>(int64_t id)>;

// The conversations whose display name an in: item of a query accepts.
using TConvosNamed = std::function<std::vector<int64_t>(const TQueryItem& item)>;

// What a slot keeps of its message besides the key and the conversation: the body as stored
// and in canonical form, the author's handle and name.
struct TSlotTexts {
    std::string_view body;
    std::string_view canonicalBody;
    std::string_view author;
    std::string_view authorName;
};

class TIndexData {
  public:
    // Adds a message of a build; messages come in index order. Without words, the word index
    // of the build is made apart and handed to finishBuild.
    void appendBuilt(const TMessageKey& key, std::optional<int64_t> convoId,
                     const TSlotTexts& texts, bool withWords = true);
    // Room for a build of up to this many messages.
    void reserve(size_t messages);
    // Ends a build: the id look-up is sorted, frequent words paired and the bitmaps compacted.
    // words, when given, is the word index of every slot, made apart.
    void finishBuild(std::optional<TWordIndex> words = std::nullopt,
                     uint64_t leastPairCandidates = TWordIndex::kLeastPairCandidates);

    // A message row written after the build (inserted, or its body or type changed).
    void put(const TIndexedMessage& message);
    // A message deleted after the build; unknown ids are ignored.
    void erase(int64_t id);

    size_t liveCount() const { return live_.cardinality(); }
    size_t slotCount() const { return slotIds_.size(); }
    size_t outOfOrderCount() const { return unordered_.cardinality(); }
    // True once so many slots are dead or out of order that a fresh build pays.
    bool wantsRebuild() const;
    // Bytes the index takes in memory.
    size_t memoryBytes() const;

    // The live slots whose body LIKE matches the pattern, inside the bounds, and (when given)
    // in one of the conversations.
    Roaring matching(const TLikePattern& pattern, const TDateBounds& bounds,
                     const std::vector<int64_t>* convoIds) const;
    // The live slots in scope that the query matches. convosNamed answers its in: items'
    // conversation names.
    Roaring matching(const TQuery& query, const TDateBounds& bounds,
                     const std::vector<int64_t>* convoIds, const TConvosNamed& convosNamed) const;
    int64_t messageId(uint32_t slot) const { return slotIds_[slot]; }
    // The time stamps of these slots, 0 for none.
    std::vector<int64_t> timesOf(const Roaring& slots) const;
    // The slot of a live message, if it has one.
    std::optional<uint32_t> liveSlot(int64_t id) const;
    // The canonical body of a slot.
    void body(uint32_t slot, std::string& out) const;
    // The slots of a page of result, newest first; size 0 is "all"; a negative skip is 0.
    std::vector<uint32_t> page(const Roaring& result, int64_t skip, int64_t size,
                               const TChatnameLookup& chatnameOf) const;

    void write(TByteWriter& out) const;
    static TIndexData read(TByteReader& in);

  private:
    uint32_t addSlot(const TMessageKey& key, std::optional<int64_t> convoId,
                     const TSlotTexts& texts, bool withWords = true);
    std::optional<uint32_t> findSlot(int64_t id) const;
    Roaring scopeOf(const TDateBounds& bounds, const std::vector<int64_t>* convoIds) const;
    void readTerms(uint32_t slot, std::vector<uint32_t>& out) const;
    // Calls read(slot) for each slot of candidates in order, their bodies asked for ahead.
    template <class Read>
    void eachCandidate(const Roaring& candidates, Read&& read) const {
        EachCandidateRun(candidates, bodyStarts_, bodies_,
                         [&](uint32_t slot, const uint8_t*, uint32_t) { read(slot); });
    }
    Roaring slotsWithin(const TDateBounds& bounds) const;
    // The slots with a time stamp, lowest <= stamp < below (nothing: no bound).
    Roaring slotsStamped(std::optional<int64_t> lowest, std::optional<int64_t> below) const;
    // The slots (live or not) a query item holds for, negation aside.
    Roaring itemSlots(const TQueryItem& item, const TConvosNamed& convosNamed) const;
    std::optional<int64_t> stampOf(uint32_t slot) const;

    TMappedArray<uint32_t> slotIds_;
    // Time stamps by slot; never decreasing, so a time range is found by halving. NULL is the
    // lowest value; an out-of-order slot repeats the value before it (its own is in its key).
    TMappedArray<int64_t> slotStamps_;
    Roaring live_;
    Roaring nullStamps_;
    Roaring unordered_;
    std::map<uint32_t, TMessageKey> unorderedKeys_;
    bool hasNewest_ = false;
    TMessageKey newest_;  // the key of the highest slot in order
    // Slots of the build sorted by message id, and the slots written since.
    TMappedArray<uint32_t> builtById_;
    std::unordered_map<int64_t, uint32_t> writtenById_;
    std::unordered_map<int64_t, Roaring> convoSlots_;

    TVocabulary vocabulary_;
    TTermPostings postings_;
    // The bodies: term numbers as base-128 varints; slot s spans
    // [bodyStarts_[s], bodyStarts_[s + 1]).
    TMappedArray<uint8_t> bodies_;
    TMappedArray<uint32_t> bodyStarts_{0};

    TWordIndex words_;
};

}  // namespace search
