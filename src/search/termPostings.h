// Which slots hold each term. Most terms of a real history are held by a few messages (names,
// numbers, pieces of links), and a compressed bitmap costs over a hundred bytes however few
// slots it holds; so a term keeps its first slots in one shared array and gets a bitmap only
// once it is held by many.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <vector>

#include "byteStream.h"
#include "mappedArray.h"

namespace search {

class TTermPostings {
  public:
    uint32_t termCount() const { return static_cast<uint32_t>(entries_.size()); }
    // Makes room for term number termCount().
    void addTerm() { entries_.push_back({0, 0, 0}); }
    // Slots of one term come in increasing order.
    void add(uint32_t term, uint32_t slot);
    uint64_t slotCount(uint32_t term) const;
    // The slots that hold any of the terms.
    Roaring unite(const std::vector<uint32_t>& terms) const;

    // Packs the shared array and the bitmaps tight (after a build).
    void compact();
    size_t memoryBytes() const;
    void write(TByteWriter& out) const;
    // Fails with TIndexFileDamaged unless every slot is below slots.
    static TTermPostings read(TByteReader& in, size_t slots);

  private:
    // A term in the shared array: its slots are shared_[offset, offset + count), with room for
    // capacity. A term with a bitmap has capacity kInBitmap and its bitmap at bitmaps_[offset].
    struct TEntry {
        uint32_t offset;
        uint16_t count;
        uint16_t capacity;
        bool inBitmap() const { return capacity == kInBitmap; }
    };
    static constexpr uint16_t kMostShared = 32;
    static constexpr uint16_t kInBitmap = 0xFFFF;

    TMappedArray<TEntry> entries_;
    TMappedArray<uint32_t> shared_;
    std::vector<TMappedBitmap> bitmaps_;
};

}  // namespace search
