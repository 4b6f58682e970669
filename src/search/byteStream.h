// Fixed-width values, arrays, texts and compressed bitmaps in a byte buffer, in this machine's
// byte order (the index file is a cache of this machine's own database). Reading past the end
// or meeting a malformed bitmap fails with TIndexFileDamaged.
#pragma once

#include <roaring/roaring.hh>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mappedArray.h"
#include "searchErrors.h"

namespace search {

// Where arrays and frozen bitmaps start, counted from the start of the writing.
constexpr size_t kArrayAlignment = 8;
constexpr size_t kFrozenAlignment = 32;

// Numbers of a forward index as base-128 varints, the low seven bits first; a byte below 0x80
// ends a number.
inline void AppendVarint(std::vector<uint8_t>& out, uint32_t v) {
    for (;; v >>= 7) {
        out.push_back(static_cast<uint8_t>(v < 0x80 ? v : (v & 0x7F) | 0x80));
        if (v < 0x80)
            return;
    }
}

// The number at p (before end), moving p past it.
inline uint32_t ReadVarint(const uint8_t*& p, const uint8_t* end) {
    uint32_t v = *p++;
    if (v < 0x80)
        return v;
    v &= 0x7F;
    for (int shift = 7; p < end; shift += 7) {
        const uint8_t b = *p++;
        v |= static_cast<uint32_t>(b & 0x7F) << shift;
        if (b < 0x80)
            break;
    }
    return v;
}

// Hands the bytes to a sink a mebibyte at a time (and a large array at once), so that an index
// is written out without a second copy of it in memory. The last bytes reach the sink with
// flush(); a writer dropped without it (a sink that failed) drops them.
class TByteWriter {
  public:
    using TSink = std::function<void(std::string_view)>;
    explicit TByteWriter(TSink sink) : sink_(std::move(sink)) {}
    TByteWriter(const TByteWriter&) = delete;
    TByteWriter& operator=(const TByteWriter&) = delete;

    template <typename T>
    void value(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // An array starts at a multiple of 8 bytes from the start of the writing, so that a reader
    // of a mapped file can use it where it lies.
    template <typename T>
    void array(const TMappedArray<T>& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        value<uint64_t>(v.size());
        align(kArrayAlignment);
        v.forEachPart([&](const T* part, size_t n) {
            append(reinterpret_cast<const char*>(part), n * sizeof(T));
        });
    }
    void text(std::string_view s) {
        value<uint64_t>(s.size());
        append(s.data(), s.size());
    }
    void bitmap(const Roaring& r) {
        size_t n = r.getSizeInBytes(true);
        value<uint64_t>(n);
        fill(n, [&](char* at) { r.write(at, true); });
    }
    // A bitmap in the frozen form, which a reader of a mapped file can use where it lies: at a
    // multiple of 32 bytes from the start of the writing.
    void frozenBitmap(const roaring_bitmap_t* r) {
        const size_t n = roaring_bitmap_frozen_size_in_bytes(r);
        value<uint64_t>(n);
        align(kFrozenAlignment);
        fill(n, [&](char* at) { roaring_bitmap_frozen_serialize(r, at); });
    }
    void flush() {
        if (!buffer_.empty())
            sink_(buffer_);
        buffer_.clear();
    }

  private:
    static constexpr size_t kChunk = 1 << 20;

    // n bytes that write puts straight into the buffer.
    template <typename F>
    void fill(size_t n, F&& write) {
        const size_t at = buffer_.size();
        buffer_.resize(at + n);
        write(buffer_.data() + at);
        written_ += n;
        if (buffer_.size() >= kChunk)
            flush();
    }
    void align(size_t alignment) {
        static constexpr char kZeros[kFrozenAlignment] = {};
        if (const size_t over = written_ % alignment)
            append(kZeros, alignment - over);
    }
    void append(const char* data, size_t n) {
        written_ += n;
        if (n >= kChunk) {
            flush();
            sink_(std::string_view(data, n));
            return;
        }
        buffer_.append(data, n);
        if (buffer_.size() >= kChunk)
            flush();
    }

    TSink sink_;
    std::string buffer_;
    uint64_t written_ = 0;
};

// Reads what TByteWriter wrote, from data on; origin is where the writing started (data when
// not given), from which the padding of arrays and frozen bitmaps is counted.
class TByteReader {
  public:
    TByteReader(const char* data, size_t size, std::shared_ptr<void> keep = nullptr,
                const char* origin = nullptr)
        : p_(data), end_(data + size), origin_(origin ? origin : data), keep_(std::move(keep)) {}

    template <typename T>
    T value() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }
    // An array of a reader given what keeps its bytes alive (the mapped file) is a view of
    // them, which the index's later appends do not copy; otherwise it is a copy.
    template <typename T>
    TMappedArray<T> array() {
        static_assert(std::is_trivially_copyable_v<T>);
        uint64_t n = count(0);
        skipPadding();
        if (n > static_cast<uint64_t>(end_ - p_) / sizeof(T))
            throw TIndexFileDamaged("The search index file is cut short");
        const char* at = take(n * sizeof(T));
        if (keep_ && reinterpret_cast<uintptr_t>(at) % alignof(T) == 0)
            return TMappedArray<T>::view(keep_, reinterpret_cast<T*>(const_cast<char*>(at)), n);
        // With room to grow: the index appends to its arrays with every new message, and the
        // first append to one read to its exact size would copy all of it while searches wait.
        std::vector<T> v;
        v.reserve(withRoom(n));
        v.resize(n);
        std::memcpy(v.data(), at, n * sizeof(T));
        return TMappedArray<T>(std::move(v));
    }
    std::string text() {
        uint64_t n = count(1);
        std::string s;
        s.reserve(withRoom(n));
        s.append(take(n), n);
        return s;
    }
    Roaring bitmap() {
        uint64_t n = count(1);
        const char* at = take(n);
        if (roaring_bitmap_portable_deserialize_size(at, n) != n)
            throw TIndexFileDamaged("A bitmap of the search index is malformed");
        return Roaring::readSafe(at, n);
    }
    TMappedBitmap frozenBitmap() {
        const uint64_t n = count(1);
        skipPadding(kFrozenAlignment);
        const char* at = take(n);
        TMappedBitmap b;
        if (keep_ && reinterpret_cast<uintptr_t>(at) % kFrozenAlignment == 0) {
            if (!b.view(keep_, at, n))
                throw TIndexFileDamaged("A bitmap of the search index is malformed");
            return b;
        }
        // Not kept: a copy of its own, made from a view of an aligned copy of the bytes.
        std::unique_ptr<char, decltype(&std::free)> aligned(
            static_cast<char*>(std::aligned_alloc(kFrozenAlignment,
                                                  (n + kFrozenAlignment - 1) / kFrozenAlignment *
                                                      kFrozenAlignment)),
            &std::free);
        if (!aligned)
            throw std::bad_alloc();
        std::memcpy(aligned.get(), at, n);
        if (!b.view(nullptr, aligned.get(), n))
            throw TIndexFileDamaged("A bitmap of the search index is malformed");
        b.own();
        return b;
    }
    // The number of elements that follows, checked against the bytes left.
    uint64_t count(size_t elementSize) {
        uint64_t n = value<uint64_t>();
        if (elementSize && n > static_cast<uint64_t>(end_ - p_) / elementSize)
            throw TIndexFileDamaged("The search index file is cut short");
        return n;
    }
    bool atEnd() const { return p_ == end_; }

  private:
    static size_t withRoom(uint64_t n) { return static_cast<size_t>(n + n / 16 + 64); }
    void skipPadding(size_t alignment = kArrayAlignment) {
        if (const size_t over = static_cast<size_t>(p_ - origin_) % alignment)
            take(alignment - over);
    }
    const char* take(size_t n) {
        if (n > static_cast<size_t>(end_ - p_))
            throw TIndexFileDamaged("The search index file is cut short");
        const char* at = p_;
        p_ += n;
        return at;
    }

    const char* p_;
    const char* end_;
    const char* origin_;
    std::shared_ptr<void> keep_;
};

}  // namespace search
