// The distinct terms of an index, each with a number, and the terms that hold a piece of text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byteStream.h"
#include "likePattern.h"
#include "mappedArray.h"

namespace search {

class TVocabulary {
  public:
    TVocabulary();

    // The number of a term, given the next free one when it is new.
    uint32_t intern(std::string_view term);
    std::optional<uint32_t> find(std::string_view term) const;
    std::string_view term(uint32_t id) const {
        const size_t length = starts_[id + 1] - starts_[id] - 1;
        return std::string_view(text_.run(starts_[id], length), length);
    }
    uint32_t size() const { return static_cast<uint32_t>(starts_.size() - 1); }

    // Appends the numbers of the terms that match the piece, each once.
    void matching(const TTermPiece& piece, std::vector<uint32_t>& out) const;

    // Gives back spare room (after a build).
    void compact();
    size_t memoryBytes() const;
    void write(TByteWriter& out) const;
    static TVocabulary read(TByteReader& in);

  private:
    size_t slotOf(std::string_view term) const;
    void grow();

    // "\0term0\0term1\0...termN\0": canonical text holds no NUL, so a piece with NULs around it
    // finds whole terms, prefixes and suffixes in one scan.
    TMappedArray<char> text_;
    TMappedArray<uint32_t> starts_;  // where each term starts in text_, and one past the last
    std::vector<uint32_t> table_;   // open addressing: term number + 1, 0 for empty
};

}  // namespace search
