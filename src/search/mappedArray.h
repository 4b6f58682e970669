// An array of the index whose first part may lie in the mapped index file and whose elements
// appended since are the index's own. The mapping is private and writable: an element of the
// first part can be changed in place, and the kernel copies only the page written; the pages
// never written stay the file's, which the kernel can drop and read again. Every run of elements
// the index appends at once lies in one part, so a run can be read through one pointer.
#pragma once

#include <roaring/roaring.hh>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace search {

template <typename T>
class TMappedArray {
  public:
    TMappedArray() = default;
    TMappedArray(std::initializer_list<T> values) : tail_(values) {}
    explicit TMappedArray(std::vector<T> values) : tail_(std::move(values)) {}
    // One copy writing into the mapped part would change the other's elements.
    TMappedArray(const TMappedArray&) = delete;
    TMappedArray& operator=(const TMappedArray&) = delete;
    TMappedArray(TMappedArray&& o) noexcept { *this = std::move(o); }
    TMappedArray& operator=(TMappedArray&& o) noexcept {
        keep_ = std::move(o.keep_);
        base_ = std::exchange(o.base_, nullptr);
        baseSize_ = std::exchange(o.baseSize_, 0);
        tail_ = std::move(o.tail_);
        o.tail_.clear();
        return *this;
    }

    // The n elements at base, kept alive by keep (the mapping).
    static TMappedArray view(std::shared_ptr<void> keep, T* base, size_t n) {
        TMappedArray a;
        a.keep_ = std::move(keep);
        a.base_ = base;
        a.baseSize_ = n;
        return a;
    }

    size_t size() const { return baseSize_ + tail_.size(); }
    bool empty() const { return size() == 0; }
    const T& operator[](size_t i) const { return i < baseSize_ ? base_[i] : tail_[i - baseSize_]; }
    T& operator[](size_t i) { return i < baseSize_ ? base_[i] : tail_[i - baseSize_]; }
    const T& front() const { return (*this)[0]; }
    const T& back() const { return (*this)[size() - 1]; }

    // The elements [i, i + n), which lie in one part.
    const T* run(size_t i, size_t n) const {
        if (i < baseSize_) {
            if (i + n > baseSize_)
                throw std::logic_error("A run of an index array crosses the mapped part");
            return base_ + i;
        }
        return tail_.data() + (i - baseSize_);
    }
    T* run(size_t i, size_t n) {
        return const_cast<T*>(static_cast<const TMappedArray*>(this)->run(i, n));
    }

    void push_back(const T& v) { tail_.push_back(v); }
    // Grows the own part by a quarter at a time: the largest arrays are appended to with every
    // message, and doubling one would briefly hold three times its size.
    void append(const T* values, size_t n) {
        if (tail_.capacity() < tail_.size() + n)
            tail_.reserve(std::max(tail_.size() + n,
                                   tail_.capacity() + tail_.capacity() / 4 + 4096 / sizeof(T)));
        tail_.insert(tail_.end(), values, values + n);
    }
    // Appends elements until there are n (never fewer than the mapped part).
    void growTo(size_t n) { tail_.resize(n - baseSize_); }
    void reserve(size_t n) { tail_.reserve(n > baseSize_ ? n - baseSize_ : 0); }
    // Gives back the spare room of the own part.
    void shrinkToFit() { tail_.shrink_to_fit(); }
    // The same, when the room is worth the copy.
    void trim() {
        if (tail_.capacity() - tail_.size() > tail_.size() / 8)
            tail_.shrink_to_fit();
    }
    // Bytes of the index's own memory.
    size_t ownBytes() const { return tail_.capacity() * sizeof(T); }

    // Both parts, for writing the array out.
    template <typename F>
    void forEachPart(F&& f) const {
        if (baseSize_)
            f(base_, baseSize_);
        if (!tail_.empty())
            f(tail_.data(), tail_.size());
    }

    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        const_iterator(const TMappedArray* a, size_t i) : a_(a), i_(i) {}
        reference operator*() const { return (*a_)[i_]; }
        reference operator[](difference_type n) const { return (*a_)[i_ + n]; }
        const_iterator& operator++() { return ++i_, *this; }
        const_iterator operator++(int) { return const_iterator(a_, i_++); }
        const_iterator& operator--() { return --i_, *this; }
        const_iterator operator--(int) { return const_iterator(a_, i_--); }
        const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
        const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.i_ == b.i_;
        }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
            return a.i_ <=> b.i_;
        }

      private:
        const TMappedArray* a_ = nullptr;
        size_t i_ = 0;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

  private:
    std::shared_ptr<void> keep_;
    T* base_ = nullptr;
    size_t baseSize_ = 0;
    std::vector<T> tail_;
};

// A compressed bitmap of the index: its own, or a view of the mapped index file (the frozen
// form of the bitmap library) until it is first changed, when it becomes a copy of its own.
class TMappedBitmap {
  public:
    TMappedBitmap() = default;
    explicit TMappedBitmap(Roaring own) : own_(std::move(own)) {}
    // A view of the frozen bitmap of length bytes at data (32-byte aligned), which keep keeps
    // alive; false when the bytes are not one.
    bool view(std::shared_ptr<void> keep, const char* data, size_t length) {
        frozen_ = roaring_bitmap_frozen_view(data, length);
        if (!frozen_)
            return false;
        keep_ = std::move(keep);
        return true;
    }
    ~TMappedBitmap() { dropView(); }
    TMappedBitmap(const TMappedBitmap&) = delete;
    TMappedBitmap& operator=(const TMappedBitmap&) = delete;
    TMappedBitmap(TMappedBitmap&& o) noexcept
        : own_(std::move(o.own_)),
          frozen_(std::exchange(o.frozen_, nullptr)),
          keep_(std::move(o.keep_)) {}
    TMappedBitmap& operator=(TMappedBitmap&& o) noexcept {
        dropView();
        own_ = std::move(o.own_);
        frozen_ = std::exchange(o.frozen_, nullptr);
        keep_ = std::move(o.keep_);
        return *this;
    }

    const roaring_bitmap_t* get() const { return frozen_ ? frozen_ : &own_.roaring; }
    // The bitmap to change: a view is copied first.
    Roaring& own() {
        if (frozen_) {
            roaring_bitmap_t* copy = roaring_bitmap_copy(frozen_);
            if (!copy)
                throw std::bad_alloc();
            own_ = Roaring(copy);
            dropView();
        }
        return own_;
    }
    // Bytes of the index's own memory (a view's are the file's).
    size_t ownBytes() const { return frozen_ ? 0 : own_.getSizeInBytes(false); }

  private:
    void dropView() {
        if (frozen_)
            roaring_bitmap_free(const_cast<roaring_bitmap_t*>(frozen_));
        frozen_ = nullptr;
        keep_.reset();
    }

    Roaring own_;
    const roaring_bitmap_t* frozen_ = nullptr;
    std::shared_ptr<void> keep_;
};

// Calls read(slot, run, length) for each slot of candidates in increasing order, where run is
// data[starts[slot], starts[slot + 1]). The runs of scattered slots lie far apart: where the
// runs a few slots ahead start, and then the runs themselves, are asked for early.
template <class T, class Read>
void EachCandidateRun(const Roaring& candidates, const TMappedArray<uint32_t>& starts,
                      const TMappedArray<T>& data, Read&& read) {
    std::vector<uint32_t> slots(candidates.cardinality());
    candidates.toUint32Array(slots.data());
    constexpr size_t kStartsAhead = 16, kRunAhead = 8;
    for (size_t c = 0; c < slots.size(); ++c) {
        if (c + kStartsAhead < slots.size())
            __builtin_prefetch(&starts[slots[c + kStartsAhead]]);
        if (c + kRunAhead < slots.size())
            __builtin_prefetch(data.run(starts[slots[c + kRunAhead]], 0));
        const uint32_t slot = slots[c];
        const uint32_t length = starts[slot + 1] - starts[slot];
        read(slot, data.run(starts[slot], length), length);
    }
}

}  // namespace search
