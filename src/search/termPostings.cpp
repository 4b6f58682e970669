#include "termPostings.h"

#include <algorithm>
#include <limits>

namespace search {

void TTermPostings::add(uint32_t term, uint32_t slot) {
    TEntry& e = entries_[term];
    if (e.inBitmap()) {
        bitmaps_[e.offset].add(slot);
        return;
    }
    if (e.count == e.capacity) {
        if (e.capacity == kMostShared) {
            Roaring slots(e.count, shared_.data() + e.offset);
            slots.add(slot);
            bitmaps_.push_back(std::move(slots));
            e = {static_cast<uint32_t>(bitmaps_.size() - 1), 0, kInBitmap};
            return;
        }
        // Moves to the end with twice the room; the old place stays unused until compact().
        const uint16_t capacity =
            e.capacity == 0 ? 1 : std::min<uint16_t>(e.capacity * 2, kMostShared);
        if (shared_.size() + capacity > std::numeric_limits<uint32_t>::max())
            throw TIndexUnsupported("Too many term postings");
        const auto offset = static_cast<uint32_t>(shared_.size());
        shared_.resize(shared_.size() + capacity);
        std::copy_n(shared_.begin() + e.offset, e.count, shared_.begin() + offset);
        e.offset = offset;
        e.capacity = capacity;
    }
    shared_[e.offset + e.count++] = slot;
}

uint64_t TTermPostings::slotCount(uint32_t term) const {
    const TEntry& e = entries_[term];
    return e.inBitmap() ? bitmaps_[e.offset].cardinality() : e.count;
}

Roaring TTermPostings::unite(const std::vector<uint32_t>& terms) const {
    std::vector<const Roaring*> bitmaps;
    std::vector<uint32_t> slots;
    for (uint32_t term : terms) {
        const TEntry& e = entries_[term];
        if (e.inBitmap())
            bitmaps.push_back(&bitmaps_[e.offset]);
        else
            slots.insert(slots.end(), shared_.begin() + e.offset,
                         shared_.begin() + e.offset + e.count);
    }
    Roaring result;
    if (bitmaps.size() == 1)
        result = *bitmaps[0];
    else if (!bitmaps.empty())
        result = Roaring::fastunion(bitmaps.size(), bitmaps.data());
    if (!slots.empty()) {
        std::sort(slots.begin(), slots.end());
        result |= Roaring(slots.size(), slots.data());
    }
    return result;
}

void TTermPostings::compact() {
    std::vector<uint32_t> packed;
    size_t held = 0;
    for (const TEntry& e : entries_)
        if (!e.inBitmap())
            held += e.count;
    packed.reserve(held);
    for (TEntry& e : entries_) {
        if (e.inBitmap())
            continue;
        const auto offset = static_cast<uint32_t>(packed.size());
        packed.insert(packed.end(), shared_.begin() + e.offset,
                      shared_.begin() + e.offset + e.count);
        e = {offset, e.count, e.count};
    }
    shared_ = std::move(packed);
    for (Roaring& r : bitmaps_) {
        r.runOptimize();
        r.shrinkToFit();
    }
}

size_t TTermPostings::memoryBytes() const {
    size_t n = entries_.capacity() * sizeof(TEntry) + shared_.capacity() * sizeof(uint32_t) +
               bitmaps_.capacity() * sizeof(Roaring);
    for (const Roaring& r : bitmaps_)
        n += r.getSizeInBytes(false);
    return n;
}

void TTermPostings::write(TByteWriter& out) const {
    out.array(entries_);
    out.array(shared_);
    out.value<uint64_t>(bitmaps_.size());
    for (const Roaring& r : bitmaps_)
        out.bitmap(r);
}

TTermPostings TTermPostings::read(TByteReader& in, size_t slots) {
    TTermPostings p;
    p.entries_ = in.array<TEntry>();
    p.shared_ = in.array<uint32_t>();
    for (uint64_t n = in.count(8); n > 0; --n)
        p.bitmaps_.push_back(in.bitmap());
    bool whole = true;
    for (const TEntry& e : p.entries_) {
        if (e.inBitmap())
            whole = whole && e.offset < p.bitmaps_.size();
        else
            whole = whole && e.count <= e.capacity && e.capacity <= kMostShared &&
                    static_cast<uint64_t>(e.offset) + e.capacity <= p.shared_.size();
    }
    for (uint32_t slot : p.shared_)
        whole = whole && slot < slots;
    for (const Roaring& r : p.bitmaps_)
        whole = whole && !r.isEmpty() && r.maximum() < slots;
    if (!whole)
        throw TIndexFileDamaged("The term postings of the search index are malformed");
    return p;
}

}  // namespace search
