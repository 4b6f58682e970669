// Which slots match a LIKE pattern: the terms say most of it, the bodies the rest.
#include <algorithm>
#include <map>

#include "indexData.h"
#include "queryText.h"
#include "searchText.h"

namespace search {

namespace {

// A piece held by more terms than this narrows nothing worth uniting them.
constexpr size_t kBroadPiece = 4096;

// The terms that match each piece, looked up once per search.
class TPieceTerms {
  public:
    explicit TPieceTerms(const TVocabulary& vocabulary) : vocabulary_(vocabulary) {}

    const std::vector<uint32_t>& of(const TTermPiece& piece) {
        auto [it, added] = found_.try_emplace({piece.text, piece.match});
        if (added)
            vocabulary_.matching(piece, it->second);
        return it->second;
    }

  private:
    const TVocabulary& vocabulary_;
    std::map<std::pair<std::string, TTermMatch>, std::vector<uint32_t>> found_;
};

// A set of term numbers that answers "is this one of them" at once.
class TTermSet {
  public:
    TTermSet(const std::vector<uint32_t>& terms, uint32_t vocabularySize)
        : bits_((vocabularySize + 63) / 64, 0) {
        for (uint32_t id : terms)
            bits_[id / 64] |= uint64_t{1} << (id % 64);
    }
    bool contains(uint32_t id) const { return bits_[id / 64] >> (id % 64) & 1; }

  private:
    std::vector<uint64_t> bits_;
};

}  // namespace

Roaring TIndexData::scopeOf(const TDateBounds& bounds, const std::vector<int64_t>* convoIds) const {
    Roaring scope = live_;
    if (bounds.any())
        scope &= slotsWithin(bounds);
    if (convoIds) {
        std::vector<const Roaring*> convos;
        for (int64_t id : *convoIds)
            if (auto it = convoSlots_.find(id); it != convoSlots_.end())
                convos.push_back(&it->second);
        scope &= convos.empty() ? Roaring() : Roaring::fastunion(convos.size(), convos.data());
    }
    return scope;
}

Roaring TIndexData::matching(const TLikePattern& pattern, const TDateBounds& bounds,
                             const std::vector<int64_t>* convoIds) const {
    Roaring scope = scopeOf(bounds, convoIds);
    if (scope.isEmpty() || pattern.pieces().empty())
        return scope & Roaring();
    TPieceTerms pieceTerms(vocabulary_);

    // A body with a term that matches the whole pattern matches.
    Roaring certain;
    if (pattern.termMatchIsEnough() && pattern.fitsInOneTerm()) {
        std::vector<uint32_t> terms =
            pieceTerms.of({pattern.longestLiteral(), TTermMatch::Contains});
        std::string text;
        std::erase_if(terms, [&](uint32_t id) {
            text.assign(vocabulary_.term(id));
            return !pattern.matches(text.c_str());
        });
        certain = postings_.unite(terms) & scope;
        // "%literal%" of one term class: every match has a term that holds the literal.
        if (pattern.isSingleLiteral())
            return certain;
    }

    // Any other match has a term for every piece; the most selective pieces narrow the slots
    // down, and each slot left is checked.
    struct TConstraint {
        const std::vector<uint32_t>* terms;
        uint64_t slots = 0;  // at most this many slots hold one of the terms
    };
    std::vector<TConstraint> constraints;
    for (const TTermPiece& piece : pattern.pieces()) {
        TConstraint c{&pieceTerms.of(piece)};
        if (c.terms->empty())
            return certain;
        for (uint32_t id : *c.terms)
            c.slots += postings_.slotCount(id);
        constraints.push_back(c);
    }
    std::sort(constraints.begin(), constraints.end(),
              [](const TConstraint& a, const TConstraint& b) { return a.slots < b.slots; });
    Roaring candidates = scope - certain;
    for (const TConstraint& c : constraints) {
        if (candidates.isEmpty())
            break;
        if (c.terms->size() <= kBroadPiece)
            candidates &= postings_.unite(*c.terms);
    }

    Roaring result = certain;
    if (pattern.isSingleLiteral()) {
        // The literal crosses term classes: it is in a body exactly when the body's terms in
        // a row end with the first piece, equal the middle ones and start with the last.
        std::vector<TTermSet> sets;
        for (const TTermPiece& piece : pattern.pieces())
            sets.emplace_back(pieceTerms.of(piece), vocabulary_.size());
        std::vector<uint32_t> terms;
        eachCandidate(candidates, [&](uint32_t slot) {
            readTerms(slot, terms);
            for (size_t at = 0; at + sets.size() <= terms.size(); ++at) {
                size_t i = 0;
                while (i < sets.size() && sets[i].contains(terms[at + i]))
                    ++i;
                if (i == sets.size()) {
                    result.add(slot);
                    break;
                }
            }
        });
        return result;
    }
    std::string text;
    eachCandidate(candidates, [&](uint32_t slot) {
        body(slot, text);
        if (pattern.matches(text.c_str()))
            result.add(slot);
    });
    return result;
}

}  // namespace search

namespace search {

Roaring TIndexData::itemSlots(const TQueryItem& item, const TConvosNamed& convosNamed) const {
    switch (item.kind) {
        case TQueryItemKind::Words:
            return words_.holding(item.words);
        case TQueryItemKind::From:
            return words_.byAuthor([&](const TWordIndex::TAuthor& author) {
                return author.handle == item.folded || HoldsPhrase(author.nameWords, item.words);
            });
        case TQueryItemKind::In: {
            Roaring slots = words_.byChatname([&](const std::string& chatname) {
                return chatname.find(item.folded) != std::string::npos;
            });
            for (int64_t convo : convosNamed(item))
                if (auto it = convoSlots_.find(convo); it != convoSlots_.end())
                    slots |= it->second;
            return slots;
        }
        case TQueryItemKind::After:
            return slotsStamped(item.time, std::nullopt);
        case TQueryItemKind::Before:
            return slotsStamped(std::nullopt, item.time);
    }
    return {};
}

Roaring TIndexData::matching(const TQuery& query, const TDateBounds& bounds,
                             const std::vector<int64_t>* convoIds,
                             const TConvosNamed& convosNamed) const {
    Roaring result = scopeOf(bounds, convoIds);
    for (const TQueryGroup& group : query.allOf) {
        if (result.isEmpty())
            break;
        Roaring any;
        for (const TQueryItem& item : group.anyOf) {
            Roaring slots = itemSlots(item, convosNamed);
            any |= item.negated ? live_ - slots : slots;
        }
        result &= any;
    }
    return result;
}

std::optional<uint32_t> TIndexData::liveSlot(int64_t id) const {
    return findSlot(id);
}

}  // namespace search
