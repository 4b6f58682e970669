// The bodies whose visible words are not their own lower case (characters beyond ASCII, markup,
// entities), and their folded visible texts, in which the query language's words are looked for.
#include <algorithm>
#include <cstring>

#include "indexData.h"
#include "queryText.h"
#include "searchText.h"

namespace search {

const Roaring& TIndexData::unplainSlotsLocked() const {
    if (!unplain_->slots) {
        // A body is unplain exactly when one of its terms is.
        std::vector<uint32_t> terms;
        for (uint32_t id = 0; id < vocabulary_.size(); ++id)
            if (IsUnplainCanonical(vocabulary_.term(id)))
                terms.push_back(id);
        unplain_->slots = postings_.unite(terms);
    }
    return *unplain_->slots;
}

void TIndexData::ensureFoldedBodies(const TBodyReader& read) const {
    std::lock_guard<std::mutex> lock(unplain_->mutex);
    if (unplain_->folded)
        return;
    const Roaring slots = unplainSlotsLocked() & live_;
    std::vector<int64_t> ids;
    ids.reserve(slots.cardinality());
    for (uint32_t slot : slots)
        ids.push_back(slotIds_[slot]);
    std::vector<std::pair<uint32_t, std::string>> texts;
    texts.reserve(ids.size());
    for (auto& [id, body] : read(ids))
        if (const std::optional<uint32_t> slot = findSlot(id))
            texts.emplace_back(*slot, FoldText(VisibleText(body)));
    std::sort(texts.begin(), texts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    TUnplainCache& cache = *unplain_;
    for (auto& [slot, text] : texts) {
        cache.foldedSlots.push_back(slot);
        cache.foldedText += text;
        cache.foldedText += '\0';
        cache.foldedStarts.push_back(cache.foldedText.size());
    }
    cache.folded = true;
}

Roaring TIndexData::foldedHolding(const std::vector<std::string>& words) const {
    const TUnplainCache& cache = *unplain_;
    Roaring out;
    if (words.empty()) {
        out.addMany(cache.foldedSlots.size(), cache.foldedSlots.data());
        return out;
    }
    // The longest word is looked for through the whole text, the others in the bodies found.
    const std::string& first = *std::max_element(
        words.begin(), words.end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    const std::string_view all(cache.foldedText);
    size_t at = 0;
    while (true) {
        const void* hit = first.empty() ? all.data() + at
                                        : memmem(all.data() + at, all.size() - at, first.data(),
                                                 first.size());
        if (!hit || at >= all.size())
            break;
        at = static_cast<size_t>(static_cast<const char*>(hit) - all.data());
        // The body the match lies in; a word holds no NUL, so it never spans two.
        const size_t i = static_cast<size_t>(std::upper_bound(cache.foldedStarts.begin(),
                                                              cache.foldedStarts.end(), at) -
                                             cache.foldedStarts.begin()) - 1;
        const size_t begin = cache.foldedStarts[i], end = cache.foldedStarts[i + 1] - 1;
        const std::string_view body = all.substr(begin, end - begin);
        if (std::all_of(words.begin(), words.end(),
                        [&](const std::string& w) { return body.find(w) != std::string_view::npos; }))
            out.add(cache.foldedSlots[i]);
        at = end + 1;  // the next body
    }
    return out;
}

}  // namespace search
