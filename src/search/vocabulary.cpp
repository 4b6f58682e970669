/*
 * Keeps each distinct term once in a NUL-separated text, with one start offset per term, and finds
 * a term's number through an open-addressed table of number + 1. intern and find share slotOf's
 * probe, and the table doubles once it passes seven tenths full. matching scans the text with
 * memmem for a piece framed by NULs, then maps each hit to its term by binary search over the
 * starts. read checks the saved text and starts, then rebuilds the table, which is never written.
 */
#include "vocabulary.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "searchErrors.h"

namespace search {

namespace {

// Linear probing stays quick up to seven tenths full.
bool crowded(size_t terms, size_t tableSize) {
    return terms * 10 > tableSize * 7;
}

}  // namespace

// The text begins with the leading NUL alone, and starts_ = {1} is the offset after it, so size()
// is 0. 1024 is a power of two, which slotOf's mask requires, and grow keeps it one by doubling.
TVocabulary::TVocabulary() : text_{'\0'}, starts_{1}, table_(1024, 0) {}

size_t TVocabulary::slotOf(std::string_view term) const {
    const size_t mask = table_.size() - 1;
    size_t slot = std::hash<std::string_view>{}(term)&mask;
    while (table_[slot] != 0 && this->term(table_[slot] - 1) != term)
        slot = (slot + 1) & mask;
    return slot;
}

void TVocabulary::grow() {
    std::vector<uint32_t> old = std::move(table_);
    table_.assign(old.size() * 2, 0);
    for (uint32_t entry : old)
        if (entry != 0)
            table_[slotOf(term(entry - 1))] = entry;
}

std::optional<uint32_t> TVocabulary::find(std::string_view term) const {
    uint32_t entry = table_[slotOf(term)];
    return entry ? std::optional<uint32_t>(entry - 1) : std::nullopt;
}

// Example: on an empty vocabulary, interning "tea" makes the text \0tea\0 and starts_ {1,5}, and
// puts 1 (id 0 + 1) in the probed slot. The slot stays valid between the probe and the store
// because the table grows only afterwards. Offsets are uint32_t, so the text plus the term and its
// NUL must stay within that range.
uint32_t TVocabulary::intern(std::string_view term) {
    size_t slot = slotOf(term);
    if (table_[slot] != 0)
        return table_[slot] - 1;
    if (text_.size() + term.size() + 1 > std::numeric_limits<uint32_t>::max())
        throw TIndexUnsupported("Too many distinct terms");
    const uint32_t id = size();
    text_.append(term.data(), term.size());
    text_.push_back('\0');
    starts_.push_back(static_cast<uint32_t>(text_.size()));
    table_[slot] = id + 1;
    if (crowded(size(), table_.size()))
        grow();
    return id;
}

// Equals is a hash lookup. For the other kinds, a NUL in front of the needle pins it to a term's
// start and a NUL after it pins it to a term's end. After each hit the scan resumes at the next
// term, so every term is reported at most once.
void TVocabulary::matching(const TTermPiece& piece, std::vector<uint32_t>& out) const {
    if (piece.match == TTermMatch::Equals) {
        if (auto id = find(piece.text))
            out.push_back(*id);
        return;
    }
    std::string needle = piece.text;
    if (piece.match == TTermMatch::StartsWith)
        needle.insert(needle.begin(), '\0');
    else if (piece.match == TTermMatch::EndsWith)
        needle += '\0';
    // The text lies in up to two parts (the mapped file's, then the terms added since), and no
    // term crosses from one to the other; the NUL in front of the first term of the second part
    // ends the first.
    size_t partStart = 0;
    text_.forEachPart([&](const char* part, size_t partSize) {
        // The next term: the one holding the hit at `at` of the part.
        const auto take = [&](size_t at) {
            const auto next = std::upper_bound(starts_.begin(), starts_.end(), partStart + at);
            const auto id = static_cast<uint32_t>(next - starts_.begin() - 1);
            out.push_back(id);
            // On to the next term; a prefix search needs the NUL that ends this one.
            return starts_[id + 1] - partStart -
                   (piece.match == TTermMatch::StartsWith ? 1 : 0);
        };
        size_t from = 0;
        // In a later part, the first term has no NUL in front of it there, because that NUL ended
        // the earlier part. So a prefix at the very start of the part is compared directly.
        if (piece.match == TTermMatch::StartsWith && partStart > 0 &&
            piece.text.size() <= partSize &&
            std::memcmp(part, piece.text.data(), piece.text.size()) == 0)
            from = take(0);
        while (from < partSize) {
            const void* hit = memmem(part + from, partSize - from, needle.data(), needle.size());
            if (!hit)
                break;
            size_t at = static_cast<const char*>(hit) - part;
            if (piece.match == TTermMatch::StartsWith)
                ++at;  // past the NUL in front of the term
            from = take(at);
        }
        partStart += partSize;
    });
}

void TVocabulary::compact() {
    text_.shrinkToFit();
    starts_.shrinkToFit();
}

size_t TVocabulary::memoryBytes() const {
    return text_.ownBytes() + starts_.ownBytes() + table_.capacity() * sizeof(uint32_t);
}

void TVocabulary::write(TByteWriter& out) const {
    out.array(text_);
    out.array(starts_);
}

// The text and starts are accepted only if the text begins with NUL, starts_ begins at 1 and ends
// at the text size, the offsets rise strictly, and each term ends in a NUL with none inside it.
// The table then gets the smallest power of two from 1024 that is not crowded. A slot that is
// already taken means a term is listed twice.
TVocabulary TVocabulary::read(TByteReader& in) {
    TVocabulary v;
    v.text_ = in.array<char>();
    v.starts_ = in.array<uint32_t>();
    bool whole = !v.starts_.empty() && v.starts_.front() == 1 && !v.text_.empty() &&
                 v.text_.front() == '\0' && v.starts_.back() == v.text_.size() &&
                 std::is_sorted(v.starts_.begin(), v.starts_.end());
    for (size_t i = 1; whole && i < v.starts_.size(); ++i)
        whole = v.starts_[i] > v.starts_[i - 1] && v.text_[v.starts_[i] - 1] == '\0' &&
                std::memchr(v.text_.run(v.starts_[i - 1], v.starts_[i] - v.starts_[i - 1]), 0,
                            v.starts_[i] - v.starts_[i - 1] - 1) == nullptr;
    if (!whole)
        throw TIndexFileDamaged("The terms of the search index are malformed");
    size_t tableSize = 1024;
    while (crowded(v.size(), tableSize))
        tableSize *= 2;
    v.table_.assign(tableSize, 0);
    for (uint32_t id = 0; id < v.size(); ++id) {
        size_t slot = v.slotOf(v.term(id));
        if (v.table_[slot] != 0)
            throw TIndexFileDamaged("A term of the search index is listed twice");
        v.table_[slot] = id + 1;
    }
    return v;
}

}  // namespace search
