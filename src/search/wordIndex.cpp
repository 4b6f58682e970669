#include "wordIndex.h"

#include <algorithm>
#include <limits>

#include "queryText.h"
#include "searchErrors.h"

namespace search {

void TWordIndex::add(uint32_t slot, std::string_view bodyXml, std::string_view author,
                     std::string_view authorName, const std::optional<std::string>& chatname) {
    if (slot + 1 != forwardStarts_.size())
        throw std::logic_error("Word index slots out of step");
    BodyWords(bodyXml, buffer_, views_);
    ids_.clear();
    encoded_.clear();
    for (std::string_view word : views_) {
        const uint32_t id = words_.intern(word);
        if (id == wordSlots_.termCount())
            wordSlots_.addTerm();
        ids_.push_back(id);
        AppendVarint(encoded_, id);
    }
    if (forward_.size() + encoded_.size() > std::numeric_limits<uint32_t>::max())
        throw TIndexUnsupported("The message bodies are too large");
    forward_.append(encoded_.data(), encoded_.size());
    forwardStarts_.push_back(static_cast<uint32_t>(forward_.size()));
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    for (uint32_t id : ids_)
        wordSlots_.add(id, slot);

    authorSlots_.add(authorNumber(author, authorName), slot);
    if (chatname)
        chatnameSlots_.add(chatnameNumber(*chatname), slot);
}

uint32_t TWordIndex::authorNumber(std::string_view author, std::string_view name) {
    // One text for a handle and a name, told apart from every other pair.
    key_ = std::to_string(author.size());
    key_ += ':';
    key_ += author;
    key_ += name;
    if (auto it = authorNumbers_.find(key_); it != authorNumbers_.end())
        return it->second;
    const auto number = static_cast<uint32_t>(authorTexts_.size());
    authorNumbers_.emplace(key_, number);
    authorTexts_.emplace_back(author, name);
    authors_.push_back({FoldText(author), FoldedWords(name)});
    authorSlots_.addTerm();
    return number;
}

uint32_t TWordIndex::chatnameNumber(std::string_view chatname) {
    if (auto it = chatnameNumbers_.find(chatname); it != chatnameNumbers_.end())
        return it->second;
    const auto number = static_cast<uint32_t>(chatnames_.size());
    chatnameNumbers_.emplace(std::string(chatname), number);
    chatnames_.emplace_back(chatname);
    foldedChatnames_.push_back(FoldText(chatname));
    chatnameSlots_.addTerm();
    return number;
}

Roaring TWordIndex::inARow(const Roaring& candidates, const std::vector<uint32_t>& leading,
                           const std::vector<uint32_t>& lastWords) const {
    const uint32_t known = words_.size();
    // The last words as bits by number.
    std::vector<uint64_t> isLast((known + 63) / 64, 0);
    for (uint32_t id : lastWords)
        isLast[id / 64] |= uint64_t{1} << (id % 64);
    std::vector<uint32_t> slots(candidates.cardinality());
    candidates.toUint32Array(slots.data());

    // True when the words from p on start with the leading words and then a last word.
    const auto phraseAt = [&](const uint8_t* p, const uint8_t* end) {
        for (uint32_t want : leading)
            if (p >= end || ReadVarint(p, end) != want)
                return false;
        if (p >= end)
            return false;
        const uint32_t id = ReadVarint(p, end);
        if (id >= known)
            throw TIndexFileDamaged("A body in the search index names an unknown word");
        return (isLast[id / 64] >> (id % 64) & 1) != 0;
    };
    // A word number below 128 is one byte, and a byte below 128 ends a number: so the first
    // leading word, when it is such a number, starts wherever its byte follows another such
    // byte (or starts the body), and only those places are decoded.
    const bool oneByte = leading[0] < 0x80;
    const auto firstByte = static_cast<uint8_t>(leading[0]);
    std::vector<uint32_t> found;
    // The bodies are far apart in memory: the ones a few candidates ahead are asked for early.
    constexpr size_t kAhead = 8;
    for (size_t c = 0; c < slots.size(); ++c) {
        if (c + kAhead < slots.size())
            __builtin_prefetch(bodyWords(slots[c + kAhead]));
        const uint32_t slot = slots[c];
        const uint8_t* const begin = bodyWords(slot);
        const uint8_t* const end = begin + (forwardStarts_[slot + 1] - forwardStarts_[slot]);
        bool holds = false;
        if (oneByte) {
            for (const uint8_t* q = begin; q < end && !holds; ++q)
                holds = *q == firstByte && (q == begin || q[-1] < 0x80) && phraseAt(q, end);
        } else {
            for (const uint8_t* q = begin; q < end && !holds;) {
                holds = phraseAt(q, end);
                ReadVarint(q, end);
            }
        }
        if (holds)
            found.push_back(slot);
    }
    Roaring out;
    out.addMany(found.size(), found.data());
    return out;
}

Roaring TWordIndex::holding(const std::vector<std::string>& phrase) const {
    if (phrase.empty() || phrase.back().empty())
        return {};
    std::vector<uint32_t> last;
    words_.matching({phrase.back(), TTermMatch::StartsWith}, last);
    if (last.empty())
        return {};
    if (phrase.size() == 1)
        return wordSlots_.unite(last);

    std::vector<uint32_t> leading;
    for (size_t i = 0; i + 1 < phrase.size(); ++i) {
        const std::optional<uint32_t> id = words_.find(phrase[i]);
        if (!id)
            return {};
        leading.push_back(*id);
    }
    // The slots holding every leading word, the rarest first.
    std::vector<uint32_t> distinct = leading;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::sort(distinct.begin(), distinct.end(), [&](uint32_t a, uint32_t b) {
        return wordSlots_.slotCount(a) < wordSlots_.slotCount(b);
    });
    Roaring candidates = wordSlots_.unite({distinct[0]});
    for (size_t i = 1; i < distinct.size() && !candidates.isEmpty(); ++i)
        candidates &= wordSlots_.unite({distinct[i]});
    // The slots of a last word that few words start are worth uniting first.
    if (last.size() <= 16 && !candidates.isEmpty())
        candidates &= wordSlots_.unite(last);
    return inARow(candidates, leading, last);
}

Roaring TWordIndex::byAuthor(const std::function<bool(const TAuthor&)>& accepts) const {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n < authors_.size(); ++n)
        if (accepts(authors_[n]))
            numbers.push_back(n);
    return authorSlots_.unite(numbers);
}

Roaring TWordIndex::byChatname(const std::function<bool(const std::string&)>& accepts) const {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 0; n < foldedChatnames_.size(); ++n)
        if (accepts(foldedChatnames_[n]))
            numbers.push_back(n);
    return chatnameSlots_.unite(numbers);
}

void TWordIndex::compact() {
    words_.compact();
    wordSlots_.compact();
    authorSlots_.compact();
    chatnameSlots_.compact();
    forward_.shrinkToFit();
    forwardStarts_.shrinkToFit();
    buffer_.clear();
    buffer_.shrink_to_fit();
    views_ = {};
    ids_ = {};
}

size_t TWordIndex::memoryBytes() const {
    size_t n = words_.memoryBytes() + wordSlots_.memoryBytes() + forward_.ownBytes() +
               forwardStarts_.ownBytes();
    n += authorSlots_.memoryBytes() + chatnameSlots_.memoryBytes();
    for (const auto& [handle, name] : authorTexts_)
        n += 2 * (handle.size() + name.size()) + 96;
    for (const std::string& name : chatnames_)
        n += 3 * name.size() + 96;
    return n;
}

void TWordIndex::write(TByteWriter& out) const {
    words_.write(out);
    wordSlots_.write(out);
    out.array(forward_);
    out.array(forwardStarts_);
    out.value<uint64_t>(authorTexts_.size());
    for (const auto& [handle, name] : authorTexts_) {
        out.text(handle);
        out.text(name);
    }
    authorSlots_.write(out);
    out.value<uint64_t>(chatnames_.size());
    for (const std::string& name : chatnames_)
        out.text(name);
    chatnameSlots_.write(out);
}

TWordIndex TWordIndex::read(TByteReader& in, size_t slots) {
    TWordIndex w;
    w.words_ = TVocabulary::read(in);
    w.wordSlots_ = TTermPostings::read(in, slots);
    w.forward_ = in.array<uint8_t>();
    w.forwardStarts_ = in.array<uint32_t>();
    // The numberings are made again as they were (a pair saved twice is damage); the postings
    // read after them take the place of the room they made.
    for (uint64_t n = in.count(16); n > 0; --n) {
        const std::string handle = in.text();
        w.authorNumber(handle, in.text());
    }
    w.authorSlots_ = TTermPostings::read(in, slots);
    for (uint64_t n = in.count(8); n > 0; --n)
        w.chatnameNumber(in.text());
    w.chatnameSlots_ = TTermPostings::read(in, slots);
    const bool consistent =
        w.wordSlots_.termCount() == w.words_.size() && w.forwardStarts_.size() == slots + 1 &&
        w.forwardStarts_.front() == 0 && w.forwardStarts_.back() == w.forward_.size() &&
        std::is_sorted(w.forwardStarts_.begin(), w.forwardStarts_.end()) &&
        w.authorSlots_.termCount() == w.authorTexts_.size() &&
        w.chatnameSlots_.termCount() == w.chatnames_.size();
    if (!consistent)
        throw TIndexFileDamaged("The word index of the search index does not describe one index");
    return w;
}

}  // namespace search
