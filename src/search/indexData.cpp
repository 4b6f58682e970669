/*
 * Holds the searchable messages as slots numbered in the order they were added: each slot has a
 * message id, a time stamp, a body stored as varint term ids with postings per term, and
 * membership in bitmaps for live, stamp-less, out-of-order and per-conversation slots. A build
 * appends rows through appendBuilt in strictly rising key order and ends with finishBuild, which
 * sorts the id lookup and compacts everything. Later changes go through put and erase, which never
 * remove a slot but mark it dead in live_ and may append one out of order. slotStamps_ stays
 * sorted, so time ranges and pages come from binary search and slot order, with out-of-order slots
 * handled through their kept keys. write and read move every part through the byte stream in one
 * fixed order that each must keep in step with the other.
 */
#include "indexData.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "searchText.h"

namespace search {

namespace {

// The smallest int64 sorts a slot without a stamp below every real stamp, which keeps slotStamps_
// sorted when stamp-less rows come first.
constexpr int64_t kNullStamp = std::numeric_limits<int64_t>::min();

// Slot ids are stored as uint32, so an id of -1 or of 4294967296 is refused rather than wrapped.
uint32_t slotIdOf(int64_t id) {
    if (id < 0 || id > std::numeric_limits<uint32_t>::max())
        throw TIndexUnsupported("Message id " + std::to_string(id) + " is out of range");
    return static_cast<uint32_t>(id);
}

// Converts containers to run form where that is smaller, then frees the spare capacity.
void compact(Roaring& r) {
    r.runOptimize();
    r.shrinkToFit();
}

}  // namespace

uint32_t TIndexData::addSlot(const TMessageKey& key, std::optional<int64_t> convoId,
                             const TSlotTexts& texts, bool withWords) {
    const std::string_view canonicalBody = texts.canonicalBody;
    // Slot numbers are uint32, so the count of slots must stay below its maximum.
    if (slotIds_.size() >= std::numeric_limits<uint32_t>::max())
        throw TIndexUnsupported("Too many messages");
    const auto slot = static_cast<uint32_t>(slotIds_.size());
    slotIds_.push_back(slotIdOf(key.id));
    // Only a key newer than every key so far extends the ordered run; the first slot always does.
    if (!hasNewest_ || CompareMessageKeys(key, newest_) > 0) {
        slotStamps_.push_back(key.timestamp.value_or(kNullStamp));
        newest_ = key;
        hasNewest_ = true;
    } else {
        // An older key repeats the previous stamp so slotStamps_ stays sorted for binary search:
        // with stamps 10, 20 and a new key stamped 15, the array gets 20 again, and the real key
        // is kept in unorderedKeys_.
        slotStamps_.push_back(slotStamps_.empty() ? kNullStamp : slotStamps_.back());
        unordered_.add(slot);
        unorderedKeys_.emplace(slot, key);
    }
    // Marks the slot whose stored stamp is not its own, so range lookups and stampOf leave it out
    // or report no stamp.
    if (!key.timestamp)
        nullStamps_.add(slot);
    live_.add(slot);
    if (convoId)
        convoSlots_[*convoId].add(slot);

    if (withWords)
        words_.add(slot, texts.body, texts.author, texts.authorName, key.chatname);

    std::vector<uint32_t> terms;
    std::vector<uint8_t> encoded;
    // A term id equal to the postings' term count is new and gets its postings list before
    // anything is added to it; the body keeps every term in order, repeats included.
    ForEachTerm(canonicalBody, [&](std::string_view term) {
        const uint32_t id = vocabulary_.intern(term);
        if (id == postings_.termCount())
            postings_.addTerm();
        AppendVarint(encoded, id);
        terms.push_back(id);
    });
    // Offsets into bodies_ are uint32, so the encoded bodies together must fit in that range.
    if (bodies_.size() + encoded.size() > std::numeric_limits<uint32_t>::max())
        throw TIndexUnsupported("The message bodies are too large");
    bodies_.append(encoded.data(), encoded.size());
    // Each entry is the end of a slot's run, so slot s's terms lie between entries s and s+1.
    bodyStarts_.push_back(static_cast<uint32_t>(bodies_.size()));
    // Duplicates go so each term lists the slot once; slots only grow, so every postings list
    // stays ascending.
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    for (uint32_t id : terms)
        postings_.add(id, slot);
    return slot;
}

void TIndexData::appendBuilt(const TMessageKey& key, std::optional<int64_t> convoId,
                             const TSlotTexts& texts, bool withWords) {
    // A build must arrive in strictly rising key order; an equal or older key means the database
    // order cannot be followed, so the build fails instead of leaving out-of-order slots.
    if (hasNewest_ && CompareMessageKeys(key, newest_) <= 0)
        throw TIndexUnsupported("The database lists messages out of index order at id " +
                                std::to_string(key.id));
    addSlot(key, convoId, texts, withWords);
}

void TIndexData::reserve(size_t messages) {
    slotIds_.reserve(messages);
    slotStamps_.reserve(messages);
    // One entry more, since the body offsets bracket every slot.
    bodyStarts_.reserve(messages + 1);
}

void TIndexData::finishBuild(std::optional<TWordIndex> words, uint64_t leastPairCandidates) {
    if (words) {
        // The word index made on the builder's thread must have seen exactly the slots added here.
        if (words->slotCount() != slotIds_.size())
            throw std::logic_error("The word index of a build misses slots");
        words_ = std::move(*words);
    }
    words_.pairFrequentWords(leastPairCandidates);
    // Slot numbers sorted by message id, so findSlot can binary search them.
    std::vector<uint32_t> byId(slotIds_.size());
    std::iota(byId.begin(), byId.end(), 0u);
    std::sort(byId.begin(), byId.end(),
              [&](uint32_t a, uint32_t b) { return slotIds_[a] < slotIds_[b]; });
    builtById_ = TMappedArray<uint32_t>(std::move(byId));
    // After this sort every slot is in builtById_, so the map of slots added by put is emptied.
    writtenById_.clear();
    compact(live_);
    compact(nullStamps_);
    for (auto& [convo, slots] : convoSlots_)
        compact(slots);
    postings_.compact();
    vocabulary_.compact();
    words_.compact();
    slotIds_.trim();
    slotStamps_.trim();
    bodies_.trim();
    bodyStarts_.trim();
}

std::optional<uint32_t> TIndexData::findSlot(int64_t id) const {
    // A slot added by put wins over the built one, which erase has already marked dead: with id 7
    // built at slot 3 and put again at slot 10, the lookup finds 10.
    if (auto it = writtenById_.find(id); it != writtenById_.end())
        return it->second;
    auto it = std::lower_bound(builtById_.begin(), builtById_.end(), id,
                               [&](uint32_t slot, int64_t v) { return slotIds_[slot] < v; });
    // A built slot is reported only while live, so an erased message is not found.
    if (it != builtById_.end() && slotIds_[*it] == id && live_.contains(*it))
        return *it;
    return std::nullopt;
}

void TIndexData::erase(int64_t id) {
    if (auto slot = findSlot(id)) {
        // The slot's data stays; only its live bit goes, and wantsRebuild counts such dead slots.
        live_.remove(*slot);
        writtenById_.erase(id);
    }
}

void TIndexData::put(const TIndexedMessage& message) {
    erase(message.id);
    // A message that is no longer searchable ends up erased and not added again.
    if (!IsSearchable(message))
        return;
    std::string canonical;
    AppendCanonicalText(canonical, *message.body);
    TMessageKey key{message.timestamp, message.chatname, message.id};
    const std::string_view author = message.author ? *message.author : std::string_view();
    const std::string_view authorName =
        message.authorName ? *message.authorName : std::string_view();
    writtenById_[message.id] =
        addSlot(key, message.convoId, {*message.body, canonical, author, authorName});
}

bool TIndexData::wantsRebuild() const {
    const size_t slots = slotIds_.size();
    const size_t dead = slots - live_.cardinality();
    // With 1,000,000 slots a rebuild is wanted past 15,625 out-of-order slots or 250,000 dead
    // ones; small indexes use the floors of 4096 and 65536.
    return unordered_.cardinality() > std::max<size_t>(4096, slots / 64) ||
           dead > std::max<size_t>(65536, slots / 4);
}

size_t TIndexData::memoryBytes() const {
    // What lies in the mapped index file is the kernel's to drop and read again: only the own
    // parts of the arrays count.
    size_t n = slotIds_.ownBytes() + slotStamps_.ownBytes() + builtById_.ownBytes();
    n += live_.getSizeInBytes(false) + nullStamps_.getSizeInBytes(false) +
         unordered_.getSizeInBytes(false);
    // Flat estimates per map entry, since the hash maps' node sizes are not measured.
    n += writtenById_.size() * 32 + unorderedKeys_.size() * 96;
    for (const auto& [convo, slots] : convoSlots_)
        n += sizeof convo + sizeof slots + slots.getSizeInBytes(false);
    n += postings_.memoryBytes();
    n += vocabulary_.memoryBytes() + bodies_.ownBytes() + bodyStarts_.ownBytes();
    n += words_.memoryBytes();
    return n;
}

std::vector<int64_t> TIndexData::timesOf(const Roaring& slots) const {
    std::vector<int64_t> times;
    times.reserve(slots.cardinality());
    // Slots in order carry their own stamp; the few others are looked up one by one.
    const Roaring inOrder = slots - unordered_ - nullStamps_;
    for (uint32_t slot : inOrder)
        times.push_back(slotStamps_[slot]);
    // These come after the ordered ones, so the times are not in slot order; a slot without a
    // stamp gives 0.
    for (uint32_t slot : slots - inOrder)
        times.push_back(stampOf(slot).value_or(0));
    return times;
}

std::optional<int64_t> TIndexData::stampOf(uint32_t slot) const {
    if (auto it = unorderedKeys_.find(slot); it != unorderedKeys_.end())
        return it->second.timestamp;
    if (nullStamps_.contains(slot))
        return std::nullopt;
    return slotStamps_[slot];
}

Roaring TIndexData::slotsWithin(const TDateBounds& bounds) const {
    // "timestamp > after" and "timestamp < before" are false for NULL.
    std::optional<int64_t> lowest, below;
    if (bounds.after != 0) {
        // No stamp is newer than the largest int64, and adding 1 to it would overflow; an after of
        // 100 gives a lowest of 101.
        if (bounds.after == std::numeric_limits<int64_t>::max())
            return {};
        lowest = bounds.after + 1;
    }
    if (bounds.before != 0)
        below = bounds.before;
    return slotsStamped(lowest, below);
}

Roaring TIndexData::slotsStamped(std::optional<int64_t> lowest, std::optional<int64_t> below) const {
    auto lo = slotStamps_.begin();
    auto hi = slotStamps_.end();
    // The range runs from the first stored stamp at or above lowest up to the first at or above
    // below: with stamps [null, 10, 20, 20, 30], lowest 15 and below 30 it takes slots 2 and 3.
    if (lowest)
        lo = std::lower_bound(slotStamps_.begin(), slotStamps_.end(), *lowest);
    if (below)
        hi = std::lower_bound(slotStamps_.begin(), slotStamps_.end(), *below);
    Roaring slots;
    if (lo < hi)
        slots.addRange(lo - slotStamps_.begin(), hi - slotStamps_.begin());
    // Out-of-order slots hold a copied stamp and stamp-less slots the smallest int64, so both are
    // dropped from the range, and the first are added back from their real keys.
    slots -= unordered_;
    slots -= nullStamps_;
    for (const auto& [slot, key] : unorderedKeys_) {
        if (!key.timestamp)
            continue;
        if (lowest && *key.timestamp < *lowest)
            continue;
        if (below && !(*key.timestamp < *below))
            continue;
        slots.add(slot);
    }
    return slots;
}

void TIndexData::readTerms(uint32_t slot, std::vector<uint32_t>& out) const {
    out.clear();
    const uint32_t length = bodyStarts_[slot + 1] - bodyStarts_[slot];
    const uint8_t* p = bodies_.run(bodyStarts_[slot], length);
    const uint8_t* end = p + length;
    const uint32_t terms = vocabulary_.size();
    while (p < end) {
        const uint32_t id = ReadVarint(p, end);
        // An id past the vocabulary can only come from a damaged file.
        if (id >= terms)
            throw TIndexFileDamaged("A body in the search index names an unknown term");
        out.push_back(id);
    }
}

void TIndexData::body(uint32_t slot, std::string& out) const {
    std::vector<uint32_t> terms;
    readTerms(slot, terms);
    out.clear();
    for (uint32_t id : terms)
        out.append(vocabulary_.term(id));
}

std::vector<uint32_t> TIndexData::page(const Roaring& result, int64_t skip, int64_t size,
                                       const TChatnameLookup& chatnameOf) const {
    // A negative skip counts as none, and a size of zero or less means no limit.
    const uint64_t toSkip = skip > 0 ? static_cast<uint64_t>(skip) : 0;
    const uint64_t wanted =
        size > 0 ? static_cast<uint64_t>(size) : std::numeric_limits<uint64_t>::max();
    std::vector<uint32_t> slots;
    const uint64_t total = result.cardinality();
    if (toSkip >= total)
        return slots;
    slots.reserve(std::min<uint64_t>(wanted, total - toSkip));

    Roaring late = result & unordered_;
    // Without out-of-order slots, slot order is key order, so newest first is descending slot
    // order.
    if (late.isEmpty()) {
        // Slots in order: the page starts at a rank counted from the top.
        uint32_t first = 0;
        // The slot of rank total-1-skip is the skip-th from the top: with {2, 5, 9} and skip 1 it
        // is 5, and walking back gives 5, 2.
        result.select(static_cast<uint32_t>(total - 1 - toSkip), &first);
        roaring_uint32_iterator_t it;
        roaring_init_iterator(&result.roaring, &it);
        roaring_move_uint32_iterator_equalorlarger(&it, first);
        while (it.has_value && slots.size() < wanted) {
            slots.push_back(it.current_value);
            roaring_previous_uint32_iterator(&it);
        }
        return slots;
    }

    // Merge the slots in order with the out-of-order ones, newest first.
    std::vector<uint32_t> lateSlots;
    for (uint32_t s : late)
        lateSlots.push_back(s);
    std::sort(lateSlots.begin(), lateSlots.end(), [&](uint32_t a, uint32_t b) {
        return CompareMessageKeys(unorderedKeys_.at(a), unorderedKeys_.at(b)) > 0;
    });
    // Both lists run newest first: the ordered slots by walking back from the highest slot, the
    // others sorted by key.
    const Roaring inOrder = result - unordered_;
    roaring_uint32_iterator_t it;
    roaring_init_iterator_last(&inOrder.roaring, &it);
    size_t next = 0;
    uint64_t position = 0;
    // True when the slot in order comes before (is newer than) the out-of-order key.
    auto inOrderFirst = [&](uint32_t slot, const TMessageKey& other) {
        // The chatname is fetched through chatnameOf only when the stamps tie, where the
        // comparison can need it.
        TMessageKey key{stampOf(slot), std::nullopt, slotIds_[slot]};
        if (key.timestamp == other.timestamp)
            key.chatname = chatnameOf(key.id);
        return CompareMessageKeys(key, other) > 0;
    };
    while (slots.size() < wanted && (it.has_value || next < lateSlots.size())) {
        uint32_t slot;
        if (!it.has_value) {
            slot = lateSlots[next++];
        } else if (next >= lateSlots.size() ||
                   inOrderFirst(it.current_value, unorderedKeys_.at(lateSlots[next]))) {
            slot = it.current_value;
            roaring_previous_uint32_iterator(&it);
        } else {
            slot = lateSlots[next++];
        }
        // The skip is counted along the merged order, so skipped slots are still walked.
        if (position++ >= toSkip)
            slots.push_back(slot);
    }
    return slots;
}

// The order here is the format: read must take the same parts in the same order.
void TIndexData::write(TByteWriter& out) const {
    out.array(slotIds_);
    out.array(slotStamps_);
    out.bitmap(live_);
    out.bitmap(nullStamps_);
    out.bitmap(unordered_);
    out.value<uint64_t>(unorderedKeys_.size());
    // Each optional part is written as a presence byte and a value, 0 or empty when absent, so
    // every key has the same layout.
    auto writeKey = [&](const TMessageKey& key) {
        out.value<uint8_t>(key.timestamp.has_value());
        out.value<int64_t>(key.timestamp.value_or(0));
        out.value<uint8_t>(key.chatname.has_value());
        out.text(key.chatname.value_or(std::string()));
        out.value<int64_t>(key.id);
    };
    for (const auto& [slot, key] : unorderedKeys_) {
        out.value<uint32_t>(slot);
        writeKey(key);
    }
    out.value<uint8_t>(hasNewest_);
    writeKey(newest_);
    out.array(builtById_);
    out.value<uint64_t>(writtenById_.size());
    for (const auto& [id, slot] : writtenById_) {
        out.value<int64_t>(id);
        out.value<uint32_t>(slot);
    }
    out.value<uint64_t>(convoSlots_.size());
    for (const auto& [convo, slots] : convoSlots_) {
        out.value<int64_t>(convo);
        out.bitmap(slots);
    }
    vocabulary_.write(out);
    postings_.write(out);
    out.array(bodies_);
    out.array(bodyStarts_);
    words_.write(out);
}

TIndexData TIndexData::read(TByteReader& in) {
    TIndexData d;
    d.slotIds_ = in.array<uint32_t>();
    d.slotStamps_ = in.array<int64_t>();
    d.live_ = in.bitmap();
    d.nullStamps_ = in.bitmap();
    d.unordered_ = in.bitmap();
    auto readKey = [&] {
        TMessageKey key;
        bool hasStamp = in.value<uint8_t>();
        int64_t stamp = in.value<int64_t>();
        bool hasChatname = in.value<uint8_t>();
        std::string chatname = in.text();
        key.id = in.value<int64_t>();
        if (hasStamp)
            key.timestamp = stamp;
        if (hasChatname)
            key.chatname = std::move(chatname);
        return key;
    };
    // Entries are counted without a size check, but each value read through the reader fails on a
    // short file.
    for (uint64_t n = in.count(0); n > 0; --n) {
        uint32_t slot = in.value<uint32_t>();
        d.unorderedKeys_.emplace(slot, readKey());
    }
    d.hasNewest_ = in.value<uint8_t>();
    d.newest_ = readKey();
    d.builtById_ = in.array<uint32_t>();
    for (uint64_t n = in.count(0); n > 0; --n) {
        int64_t id = in.value<int64_t>();
        d.writtenById_[id] = in.value<uint32_t>();
    }
    for (uint64_t n = in.count(0); n > 0; --n) {
        int64_t convo = in.value<int64_t>();
        d.convoSlots_[convo] = in.bitmap();
    }
    d.vocabulary_ = TVocabulary::read(in);
    // The postings and word index are checked against the slot count read above.
    d.postings_ = TTermPostings::read(in, d.slotIds_.size());
    d.bodies_ = in.array<uint8_t>();
    d.bodyStarts_ = in.array<uint32_t>();
    d.words_ = TWordIndex::read(in, d.slotIds_.size());

    // The checksum guards against damage; these guard the reads above against a file that
    // was written whole but does not describe one index.
    const size_t slots = d.slotIds_.size();
    const auto outside = [&](const Roaring& r) { return !r.isEmpty() && r.maximum() >= slots; };
    // slotStamps_ must be sorted, since slotsStamped searches it by binary search.
    bool consistent =
        d.slotStamps_.size() == slots && !outside(d.live_) && !outside(d.nullStamps_) &&
        !outside(d.unordered_) && d.unorderedKeys_.size() == d.unordered_.cardinality() &&
        d.builtById_.size() <= slots && std::is_sorted(d.slotStamps_.begin(), d.slotStamps_.end());
    // The body offsets must start at 0, end at the size of bodies_ and never fall, or readTerms
    // would read outside the bodies.
    consistent = consistent && d.postings_.termCount() == d.vocabulary_.size() &&
                 d.bodyStarts_.size() == slots + 1 && d.bodyStarts_.front() == 0 &&
                 d.bodyStarts_.back() == d.bodies_.size() &&
                 std::is_sorted(d.bodyStarts_.begin(), d.bodyStarts_.end());
    // Every slot named by a lookup table must index the slot arrays.
    for (uint32_t slot : d.builtById_)
        consistent = consistent && slot < slots;
    for (const auto& [id, slot] : d.writtenById_)
        consistent = consistent && slot < slots;
    for (const auto& [slot, key] : d.unorderedKeys_)
        consistent = consistent && d.unordered_.contains(slot);
    if (!consistent)
        throw TIndexFileDamaged("The search index file does not describe one index");
    return d;
}

}  // namespace search
