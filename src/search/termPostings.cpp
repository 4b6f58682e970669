/*
 * Keeps, for each term, the set of slots it occurs in. A small set is a run in one shared array
 * that moves to the end with doubled room as it fills; a run full at kMostShared becomes a roaring
 * bitmap, and the entry then holds the bitmap's index with capacity kInBitmap. unite merges sets
 * for a query, compact packs the runs, and write and read save and reload the three arrays, read
 * checking them.
 */
#include "termPostings.h"

#include <algorithm>
#include <limits>
#include <new>

namespace search {

void TTermPostings::add(uint32_t term, uint32_t slot) {
    TEntry& e = entries_[term];
    if (e.inBitmap()) {
        // A term that reached a bitmap stays there.
        bitmaps_[e.offset].own().add(slot);
        return;
    }
    if (e.count == e.capacity) {
        // The full run plus the new slot becomes the bitmap; the entry keeps its index and count
        // 0.
        if (e.capacity == kMostShared) {
            Roaring slots(e.count, shared_.run(e.offset, e.count));
            slots.add(slot);
            bitmaps_.emplace_back(std::move(slots));
            e = {static_cast<uint32_t>(bitmaps_.size() - 1), 0, kInBitmap};
            return;
        }
        // Moves to the end with twice the room; the old place stays unused until compact().
        const uint16_t capacity =
            e.capacity == 0 ? 1 : std::min<uint16_t>(e.capacity * 2, kMostShared);
        // Offsets are 32-bit, so the shared array may not grow past their range.
        if (shared_.size() + capacity > std::numeric_limits<uint32_t>::max())
            throw TIndexUnsupported("Too many term postings");
        const auto offset = static_cast<uint32_t>(shared_.size());
        shared_.growTo(shared_.size() + capacity);
        std::copy_n(shared_.run(e.offset, e.count), e.count, shared_.run(offset, capacity));
        e.offset = offset;
        e.capacity = capacity;
    }
    shared_[e.offset + e.count++] = slot;
}

uint64_t TTermPostings::slotCount(uint32_t term) const {
    const TEntry& e = entries_[term];
    return e.inBitmap() ? roaring_bitmap_get_cardinality(bitmaps_[e.offset].get()) : e.count;
}

// Bitmap terms are merged in one library call, or copied when alone; run slots from all the other
// terms are gathered, sorted and added as one bitmap. A null result from the library throws
// bad_alloc.
Roaring TTermPostings::unite(const std::vector<uint32_t>& terms) const {
    std::vector<const roaring_bitmap_t*> bitmaps;
    std::vector<uint32_t> slots;
    for (uint32_t term : terms) {
        const TEntry& e = entries_[term];
        if (e.inBitmap()) {
            bitmaps.push_back(bitmaps_[e.offset].get());
        } else {
            const uint32_t* held = shared_.run(e.offset, e.count);
            slots.insert(slots.end(), held, held + e.count);
        }
    }
    Roaring result;
    if (!bitmaps.empty()) {
        roaring_bitmap_t* united = bitmaps.size() == 1
                                       ? roaring_bitmap_copy(bitmaps[0])
                                       : roaring_bitmap_or_many(bitmaps.size(), bitmaps.data());
        if (!united)
            throw std::bad_alloc();
        result = Roaring(united);
    }
    if (!slots.empty()) {
        std::sort(slots.begin(), slots.end());
        result |= Roaring(slots.size(), slots.data());
    }
    return result;
}

// Rewrites every run back to back with capacity equal to its count, dropping the places left by
// moved runs: runs of 3 and 5 slots end at offsets 0 and 3. The next add to any such term moves it
// again.
void TTermPostings::compact() {
    std::vector<uint32_t> packed;
    size_t held = 0;
    for (const TEntry& e : entries_)
        if (!e.inBitmap())
            held += e.count;
    packed.reserve(held);
    for (size_t term = 0; term < entries_.size(); ++term) {
        TEntry& e = entries_[term];
        if (e.inBitmap())
            continue;
        const auto offset = static_cast<uint32_t>(packed.size());
        const uint32_t* held = shared_.run(e.offset, e.count);
        packed.insert(packed.end(), held, held + e.count);
        e = {offset, e.count, e.count};
    }
    shared_ = TMappedArray<uint32_t>(std::move(packed));
    for (TMappedBitmap& b : bitmaps_) {
        Roaring& r = b.own();
        r.runOptimize();
        r.shrinkToFit();
    }
}

size_t TTermPostings::memoryBytes() const {
    size_t n = entries_.ownBytes() + shared_.ownBytes() +
               bitmaps_.capacity() * sizeof(TMappedBitmap);
    for (const TMappedBitmap& b : bitmaps_)
        n += b.ownBytes();
    return n;
}

void TTermPostings::write(TByteWriter& out) const {
    out.array(entries_);
    out.array(shared_);
    out.value<uint64_t>(bitmaps_.size());
    for (const TMappedBitmap& b : bitmaps_)
        out.frozenBitmap(b.get());
}

TTermPostings TTermPostings::read(TByteReader& in, size_t slots) {
    TTermPostings p;
    p.entries_ = in.array<TEntry>();
    p.shared_ = in.array<uint32_t>();
    for (uint64_t n = in.count(8); n > 0; --n)
        p.bitmaps_.push_back(in.frozenBitmap());
    // A file is accepted only when every run lies within the shared array and kMostShared, every
    // bitmap index exists, every bitmap is non-empty, and no slot reaches slots; otherwise it
    // counts as damaged.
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
    for (const TMappedBitmap& b : p.bitmaps_)
        whole = whole && !roaring_bitmap_is_empty(b.get()) &&
                roaring_bitmap_maximum(b.get()) < slots;
    if (!whole)
        throw TIndexFileDamaged("The term postings of the search index are malformed");
    return p;
}

}  // namespace search
