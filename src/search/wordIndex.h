// The slots as the search query reads them: the folded words of each body (which slots hold a
// word, and each body's words in order, for phrases), and each slot's author and chat name.
// Slots are those of TIndexData, added in increasing order; whether a slot is live is
// TIndexData's business, so every answer here may name dead slots. Not thread-safe.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "byteStream.h"
#include "mappedArray.h"
#include "termPostings.h"
#include "vocabulary.h"

namespace search {

class TWordIndex {
  public:
    // The next slot: its body as stored, its author's handle and name, its chat name.
    void add(uint32_t slot, std::string_view bodyXml, std::string_view author,
             std::string_view authorName, const std::optional<std::string>& chatname);

    // The slots whose body's words hold the phrase: its words in a row, each equal to the
    // body's word but the last, which only starts it (a single word: any word starting with it).
    Roaring holding(const std::vector<std::string>& phrase) const;

    // An author as the query sees one: the handle folded, the words of the name folded.
    struct TAuthor {
        std::string handle;
        std::vector<std::string> nameWords;
    };
    // The slots whose author is accepted.
    Roaring byAuthor(const std::function<bool(const TAuthor&)>& accepts) const;
    // The slots whose chat name, folded, is accepted (a slot without a chat name never is).
    Roaring byChatname(const std::function<bool(const std::string&)>& accepts) const;

    // Pairs frequent words (after a build): from now on the slots where one comes right after
    // the other are kept apart for each pair whose two words a phrase check would otherwise find
    // together in about leastCandidates slots or more (as if words fell independently), so that
    // a phrase of common words is a union of those slots instead of a read of every body holding
    // its words.
    static constexpr uint64_t kLeastPairCandidates = 65536;
    void pairFrequentWords(uint64_t leastCandidates = kLeastPairCandidates);

    // The number of slots added.
    size_t slotCount() const { return forwardStarts_.size() - 1; }
    // Gives back spare room (after a build).
    void compact();
    size_t memoryBytes() const;
    void write(TByteWriter& out) const;
    // Fails with TIndexFileDamaged unless it describes exactly slots slots.
    static TWordIndex read(TByteReader& in, size_t slots);

  private:
    // The number of an author or a chat name, given the next one (with its folded forms and
    // room in its postings) when new.
    uint32_t authorNumber(std::string_view author, std::string_view name);
    uint32_t chatnameNumber(std::string_view chatname);
    // The slots whose body holds the phrase in a row, of the candidates given: the phrase as
    // word numbers, the last word any of lastWords.
    Roaring inARow(const Roaring& candidates, const std::vector<uint32_t>& leading,
                   const std::vector<uint32_t>& lastWords) const;

    // The pair of two words: kNotPaired when the two are not paired, kNeverSeen when no slot has
    // held them in a row yet.
    static constexpr uint32_t kNotPaired = UINT32_MAX, kNeverSeen = UINT32_MAX - 1;
    uint32_t pairOf(uint32_t first, uint32_t second) const;
    // Adds slot to the pairs of the words given in a row; rankOf, when given, holds every word's
    // rank (-1 for a word not among frequent_).
    void addPairs(uint32_t slot, const uint32_t* words, size_t count,
                  const int16_t* rankOf = nullptr);
    // The place of a word in frequent_, or -1.
    int pairedRank(uint32_t word) const;
    // The paired words are ordered and known, and each pair has its slots.
    bool pairsConsistent() const;

    // The first byte of the words of a slot.
    const uint8_t* bodyWords(uint32_t slot) const {
        return forward_.run(forwardStarts_[slot], forwardStarts_[slot + 1] - forwardStarts_[slot]);
    }

    TVocabulary words_;
    TTermPostings wordSlots_;
    // The words of slot s, as base-128 varints: forward_[forwardStarts_[s], forwardStarts_[s + 1]).
    TMappedArray<uint8_t> forward_;
    TMappedArray<uint32_t> forwardStarts_{0};

    // The words that may be paired (ascending word numbers, at most kMostPaired; a word's rank
    // is its place here), the pair of each two ranks at first rank * frequent_.size() + second
    // rank (a pair's number in pairSlots_, kNotPaired or kNeverSeen), and the pairs' slots.
    static constexpr uint32_t kMostPaired = 256;
    TMappedArray<uint32_t> frequent_;
    TMappedArray<uint32_t> pairTable_;
    TTermPostings pairSlots_;

    // Authors and chat names by number, keyed by their stored texts.
    // Looked up by a view, so that finding a known one makes no copy.
    struct THash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using TNumbers = std::unordered_map<std::string, uint32_t, THash, std::equal_to<>>;
    std::vector<std::pair<std::string, std::string>> authorTexts_;  // handle, name
    std::vector<TAuthor> authors_;
    TNumbers authorNumbers_;
    TTermPostings authorSlots_;
    std::vector<std::string> chatnames_;  // as stored
    std::vector<std::string> foldedChatnames_;
    TNumbers chatnameNumbers_;
    TTermPostings chatnameSlots_;

    // Scratch room of add().
    std::string buffer_;
    std::string key_;
    std::vector<std::string_view> views_;
    std::vector<uint32_t> ids_;
    std::vector<uint8_t> encoded_;
    std::vector<uint32_t> pairs_;
};

}  // namespace search
