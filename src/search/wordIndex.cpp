/*
 * Indexes message bodies by word for phrase search, with per-slot postings for words, authors,
 * chatnames and chosen word pairs. add takes slots in order and stores each body's word numbers as
 * varints in forward_, with forwardStarts_ marking where each slot's run begins. pairFrequentWords
 * picks frequent words, decides which ordered pairs of them get postings, and re-reads every body
 * to fill those postings; adds made after it extend them. holding narrows candidates with the
 * postings and confirms the phrase by decoding forward runs in inARow.
 */
#include "wordIndex.h"

#include <algorithm>
#include <limits>

#include "queryText.h"
#include "searchErrors.h"

namespace search {

// The slot must equal the number of bodies added so far, because forwardStarts_ holds one more
// entry than there are bodies. The forward text keeps words in body order with repeats, since
// phrases are checked there; the postings get each word only once.
void TWordIndex::add(uint32_t slot, std::string_view bodyXml, std::string_view author,
                     std::string_view authorName, const std::optional<std::string>& chatname) {
    if (slot + 1 != forwardStarts_.size())
        throw std::logic_error("Word index slots out of step");
    BodyWords(bodyXml, buffer_, views_);
    ids_.clear();
    encoded_.clear();
    for (std::string_view word : views_) {
        const uint32_t id = words_.intern(word);
        // A new word's number equals the current term count, so the postings gain a term in step
        // with the vocabulary.
        if (id == wordSlots_.termCount())
            wordSlots_.addTerm();
        ids_.push_back(id);
        AppendVarint(encoded_, id);
    }
    if (forward_.size() + encoded_.size() > std::numeric_limits<uint32_t>::max())
        throw TIndexUnsupported("The message bodies are too large");
    forward_.append(encoded_.data(), encoded_.size());
    forwardStarts_.push_back(static_cast<uint32_t>(forward_.size()));
    addPairs(slot, ids_.data(), ids_.size());
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    for (uint32_t id : ids_)
        wordSlots_.add(id, slot);

    authorSlots_.add(authorNumber(author, authorName), slot);
    if (chatname)
        chatnameSlots_.add(chatnameNumber(*chatname), slot);
}

// Prefixing the handle's length keeps pairs apart: handle "ab" with name "c" gives "2:abc", while
// handle "a" with name "bc" gives "1:abc". A new pair gets the next number, its raw texts for
// write and its folded forms for byAuthor.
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

namespace {

// A word held by fewer slots is never paired: a phrase starting with it has few bodies to read.
constexpr uint64_t kLeastPaired = 64;

}  // namespace

// Keeps at most kMostPaired words held by at least kLeastPaired slots each, choosing those held by
// the most slots, then re-sorts them by word number so pairedRank can binary-search. An ordered
// pair is chosen (kNeverSeen) when the product of its two slot counts divided by the slot count
// reaches leastCandidates. Example: words in 1000 and 500 of 10000 slots give 50. Pair numbers are
// handed out anew as the bodies are re-read.
void TWordIndex::pairFrequentWords(uint64_t leastCandidates) {
    std::vector<std::pair<uint64_t, uint32_t>> counts;  // slots, word
    for (uint32_t word = 0; word < words_.size(); ++word)
        if (const uint64_t held = wordSlots_.slotCount(word); held >= kLeastPaired)
            counts.emplace_back(held, word);
    const size_t most = std::min<size_t>(counts.size(), kMostPaired);
    std::partial_sort(counts.begin(), counts.begin() + most, counts.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    counts.resize(most);
    std::sort(counts.begin(), counts.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<uint32_t> table(most * most, kNotPaired);
    const double slots = std::max<double>(1, slotCount());
    bool any = false;
    for (size_t a = 0; a < most; ++a)
        for (size_t b = 0; b < most; ++b)
            if (static_cast<double>(counts[a].first) * counts[b].first / slots >= leastCandidates) {
                table[a * most + b] = kNeverSeen;
                any = true;
            }
    pairSlots_ = {};
    if (!any) {
        frequent_ = {};
        pairTable_ = {};
        return;
    }
    std::vector<uint32_t> frequent;
    for (const auto& [held, word] : counts)
        frequent.push_back(word);
    frequent_ = TMappedArray<uint32_t>(std::move(frequent));
    pairTable_ = TMappedArray<uint32_t>(std::move(table));

    // Maps word number to rank, with -1 for words not kept, so the re-read of every body avoids a
    // binary search per word.
    std::vector<int16_t> rankOf(words_.size(), -1);
    for (size_t rank = 0; rank < frequent_.size(); ++rank)
        rankOf[frequent_[rank]] = static_cast<int16_t>(rank);
    for (uint32_t slot = 0; slot < slotCount(); ++slot) {
        const uint8_t* p = bodyWords(slot);
        const uint8_t* const end = p + (forwardStarts_[slot + 1] - forwardStarts_[slot]);
        ids_.clear();
        while (p < end)
            ids_.push_back(ReadVarint(p, end));
        addPairs(slot, ids_.data(), ids_.size(), rankOf.data());
    }
    ids_ = {};
}

int TWordIndex::pairedRank(uint32_t word) const {
    auto it = std::lower_bound(frequent_.begin(), frequent_.end(), word);
    return it != frequent_.end() && *it == word ? static_cast<int>(it - frequent_.begin()) : -1;
}

// Returns kNotPaired when either word was not kept. Otherwise it returns the table cell:
// kNotPaired, kNeverSeen for a chosen pair that no body has shown, or the pair's posting number.
uint32_t TWordIndex::pairOf(uint32_t first, uint32_t second) const {
    const int a = pairedRank(first), b = pairedRank(second);
    if (a < 0 || b < 0)
        return kNotPaired;
    return pairTable_[static_cast<size_t>(a) * frequent_.size() + b];
}

// Walks the adjacent word pairs of one body in order. A chosen pair met for the first time takes
// the next posting number in place of kNeverSeen. Each pair is then posted to the slot once.
void TWordIndex::addPairs(uint32_t slot, const uint32_t* words, size_t count,
                          const int16_t* rankOf) {
    if (frequent_.empty() || count < 2)
        return;
    const auto rank = [&](uint32_t word) { return rankOf ? rankOf[word] : pairedRank(word); };
    pairs_.clear();
    int previous = rank(words[0]);
    for (size_t i = 1; i < count; ++i) {
        const int next = rank(words[i]);
        if (previous >= 0 && next >= 0) {
            uint32_t& pair = pairTable_[static_cast<size_t>(previous) * frequent_.size() + next];
            if (pair == kNeverSeen) {
                pair = pairSlots_.termCount();
                pairSlots_.addTerm();
            }
            if (pair != kNotPaired)
                pairs_.push_back(pair);
        }
        previous = next;
    }
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    for (uint32_t pair : pairs_)
        pairSlots_.add(pair, slot);
}

// Keeps the candidates whose body holds the leading words in a row followed by any of lastWords,
// decoding only those slots' forward runs.
Roaring TWordIndex::inARow(const Roaring& candidates, const std::vector<uint32_t>& leading,
                           const std::vector<uint32_t>& lastWords) const {
    const uint32_t known = words_.size();
    // The last words as bits by number.
    std::vector<uint64_t> isLast((known + 63) / 64, 0);
    for (uint32_t id : lastWords)
        isLast[id / 64] |= uint64_t{1} << (id % 64);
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
    EachCandidateRun(candidates, forwardStarts_, forward_,
                     [&](uint32_t slot, const uint8_t* begin, uint32_t length) {
                         const uint8_t* const end = begin + length;
                         bool holds = false;
                         if (oneByte) {
                             for (const uint8_t* q = begin; q < end && !holds; ++q)
                                 holds = *q == firstByte && (q == begin || q[-1] < 0x80) &&
                                         phraseAt(q, end);
                         } else {
                             // Otherwise every word start is tried. phraseAt works on its own copy
                             // of q, and the ReadVarint after it moves q forward by one word.
                             for (const uint8_t* q = begin; q < end && !holds;) {
                                 holds = phraseAt(q, end);
                                 ReadVarint(q, end);
                             }
                         }
                         if (holds)
                             found.push_back(slot);
                     });
    Roaring out;
    out.addMany(found.size(), found.data());
    return out;
}

// The last word is matched as a prefix, so a phrase still being typed finds bodies. The earlier
// words must be whole known words, and one unknown word means no body holds the phrase. A single
// word is answered from postings alone.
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
    // Every body holding the phrase is among the slots of each leading word, and among the
    // slots of each paired two of them in a row: the smallest of these sets first.
    std::vector<std::pair<uint64_t, Roaring>> narrowing;  // slots held, the slots
    std::vector<bool> inPair(leading.size(), false);
    for (size_t i = 0; i + 1 < leading.size(); ++i) {
        const uint32_t pair = pairOf(leading[i], leading[i + 1]);
        // kNeverSeen means the pair was chosen but no body has these two words side by side, so no
        // body can hold the phrase.
        if (pair == kNeverSeen)
            return {};
        if (pair != kNotPaired) {
            narrowing.emplace_back(pairSlots_.slotCount(pair), pairSlots_.unite({pair}));
            inPair[i] = inPair[i + 1] = true;
        }
    }
    // A paired word's slots contain its pair's slots, so only words outside any pair add their own
    // set; sorting by size below lets the intersection start small and stop once it is empty.
    std::vector<uint32_t> alone;
    for (size_t i = 0; i < leading.size(); ++i)
        if (!inPair[i])
            alone.push_back(leading[i]);
    std::sort(alone.begin(), alone.end());
    alone.erase(std::unique(alone.begin(), alone.end()), alone.end());
    for (uint32_t word : alone)
        narrowing.emplace_back(wordSlots_.slotCount(word), wordSlots_.unite({word}));
    std::sort(narrowing.begin(), narrowing.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Roaring candidates = std::move(narrowing[0].second);
    for (size_t i = 1; i < narrowing.size() && !candidates.isEmpty(); ++i)
        candidates &= narrowing[i].second;

    // The last word after the last leading one: the slots of the paired ones are known, the
    // others' slots narrow the candidates when there are fewer of them than candidates.
    const uint32_t before = leading.back();
    // Last words split three ways: paired with the final leading word, unpaired, or kNeverSeen. A
    // kNeverSeen word never follows that word in any body, so it is dropped.
    std::vector<uint32_t> lastPairs, lastAlone;
    uint64_t pairsHeld = 0, aloneHeld = 0;
    for (uint32_t word : last) {
        const uint32_t pair = pairOf(before, word);
        if (pair == kNotPaired) {
            lastAlone.push_back(word);
            aloneHeld += wordSlots_.slotCount(word);
        } else if (pair != kNeverSeen) {
            lastPairs.push_back(pair);
            pairsHeld += pairSlots_.slotCount(pair);
        }
    }
    // Uniting a few words' slots, or fewer slots than there are candidates, costs less than
    // reading the candidates that uniting takes away.
    const auto worthUniting = [&](size_t words, uint64_t held) {
        return !candidates.isEmpty() && (words <= 16 || held < candidates.cardinality());
    };
    // With one leading word, a pair's slots are exactly the bodies with those two words in a row.
    // Only the unpaired last words need the forward scan.
    if (leading.size() == 1) {
        // A phrase of two words: where both are paired, the pair's slots are the answer.
        Roaring found = pairSlots_.unite(lastPairs);
        if (!lastAlone.empty()) {
            if (worthUniting(lastAlone.size(), aloneHeld))
                candidates &= wordSlots_.unite(lastAlone);
            found |= inARow(candidates, leading, lastAlone);
        }
        return found;
    }
    // For longer phrases the union only narrows the candidates; inARow still checks every
    // remaining candidate against the whole phrase.
    if (worthUniting(lastPairs.size() + lastAlone.size(), pairsHeld + aloneHeld))
        candidates &= pairSlots_.unite(lastPairs) | wordSlots_.unite(lastAlone);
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
    pairSlots_.compact();
    authorSlots_.compact();
    chatnameSlots_.compact();
    forward_.shrinkToFit();
    forwardStarts_.shrinkToFit();
    buffer_.clear();
    buffer_.shrink_to_fit();
    views_ = {};
    ids_ = {};
}

// Owned arrays and postings are counted from their own sizes. Author and chatname texts, kept in
// maps and lists, are estimated from their lengths with fixed multipliers plus a fixed 96 bytes
// per entry.
size_t TWordIndex::memoryBytes() const {
    size_t n = words_.memoryBytes() + wordSlots_.memoryBytes() + forward_.ownBytes() +
               forwardStarts_.ownBytes();
    n += frequent_.ownBytes() + pairTable_.ownBytes() + pairSlots_.memoryBytes();
    n += authorSlots_.memoryBytes() + chatnameSlots_.memoryBytes();
    for (const auto& [handle, name] : authorTexts_)
        n += 2 * (handle.size() + name.size()) + 96;
    for (const std::string& name : chatnames_)
        n += 3 * name.size() + 96;
    return n;
}

// read must follow this order. Lookup maps and folded forms are not written; read rebuilds them.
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
    out.array(frequent_);
    out.array(pairTable_);
    pairSlots_.write(out);
}

// Requires frequent_ to rise strictly, to name only known words and to fit kMostPaired, and
// requires the table to be square over it. Each posting number in the table must appear once, and
// together they must cover every pair posting with no gaps.
bool TWordIndex::pairsConsistent() const {
    const size_t paired = frequent_.size();
    if (paired > kMostPaired || pairTable_.size() != paired * paired ||
        std::adjacent_find(frequent_.begin(), frequent_.end(), std::greater_equal<>()) !=
            frequent_.end() ||
        (paired > 0 && frequent_[paired - 1] >= words_.size()))
        return false;
    // Every pair numbered once.
    std::vector<bool> seen(pairSlots_.termCount(), false);
    for (uint32_t pair : pairTable_) {
        if (pair == kNotPaired || pair == kNeverSeen)
            continue;
        if (pair >= seen.size() || seen[pair])
            return false;
        seen[pair] = true;
    }
    return std::find(seen.begin(), seen.end(), false) == seen.end();
}

// slots is the body count; it sets the expected length of forwardStarts_ and the slot range for
// each set of postings read.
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
    w.frequent_ = in.array<uint32_t>();
    w.pairTable_ = in.array<uint32_t>();
    w.pairSlots_ = TTermPostings::read(in, slots);
    if (!w.pairsConsistent())
        throw TIndexFileDamaged("The word pairs of the search index do not describe one index");
    // Each postings set must have one term per word, author or chatname. forwardStarts_ must hold
    // one entry per body plus one, start at 0, rise, and end at the forward text's size.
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
