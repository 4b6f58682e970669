// The index data on its own: matches against LIKE over every body, and the order of a page
// when messages were written out of order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <random>

#include "indexData.h"
#include "queryText.h"
#include "searchFixture.h"
#include "searchText.h"

using namespace search;
using searchtest::CanonicalOf;

namespace {

// Bodies and patterns built from the same parts, so that patterns often match.
const std::vector<std::string> kParts = {
    "the",   "meet", "ing", "tomorrow", " ",   " ",        ", ",       ".",   "&apos;",
    "&amp;", "Q",    "a",   "e",        "THE", "\xC3\xA9", "\xC3\x89", "caf", "\xF0\x9F\x98\x80",
    "\x80",  "\xC3", "50",  "%",        "_",   "...",      "x"};

// Each text has 1 to most parts. With wildcards on, each part is a % or _ one time in six. Bodies
// can still hold % and _ as literal parts.
std::string randomText(std::mt19937& rng, int most, bool wildcards) {
    std::string s;
    int n = std::uniform_int_distribution<int>(1, most)(rng);
    for (int i = 0; i < n; ++i) {
        if (wildcards && std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
            s += std::uniform_int_distribution<int>(0, 1)(rng) ? "%" : "_";
            continue;
        }
        s += kParts[std::uniform_int_distribution<size_t>(0, kParts.size() - 1)(rng)];
    }
    return s;
}

// This lookup fails the test if called. It is used where no tie needs a chat name.
TChatnameLookup noLookup() {
    return [](int64_t) -> std::optional<std::string> {
        ADD_FAILURE() << "no tie to break";
        return std::nullopt;
    };
}

}  // namespace

TEST(IndexData, MatchesAreExactlyTheBodiesLikeMatches) {
    std::mt19937 rng(17);
    std::vector<std::string> bodies;
    TIndexData data;
    for (int64_t i = 0; i < 3000; ++i) {
        bodies.push_back(randomText(rng, 10, false));
        // Slot i gets stamp 1000 + i, conversation i % 7 and id i + 1. The expected loop below
        // relies on exactly these values.
        data.appendBuilt({1000 + i, std::nullopt, i + 1}, i % 7,
                         {bodies.back(), CanonicalOf(bodies.back()), "", ""});
    }
    data.finishBuild();
    int nonEmpty = 0;
    for (int q = 0; q < 1500; ++q) {
        const TLikePattern pattern(randomText(rng, 4, true));
        // Patterns with no literal character, such as "%_", are skipped, since there is nothing to
        // look up.
        if (pattern.longestLiteralChars() == 0)
            continue;
        TDateBounds bounds;
        // A before of 0 means no upper bound, which matches the check on bounds.before below.
        // Rounds with q % 3 == 1 set only after; rounds with q % 3 == 2 set both.
        if (q % 3 == 1)
            bounds = {1000 + static_cast<int64_t>(rng() % 3000), 0};
        if (q % 3 == 2)
            bounds = {1000 + static_cast<int64_t>(rng() % 1500),
                      2500 + static_cast<int64_t>(rng() % 1500)};
        // Conversation 9 holds no slot, because slots use 0 to 6. The expected loop can therefore
        // filter on convos[0] alone.
        std::vector<int64_t> convos{static_cast<int64_t>(rng() % 7), 9};
        const std::vector<int64_t>* people = q % 4 == 0 ? &convos : nullptr;

        Roaring expected;
        for (uint32_t slot = 0; slot < bodies.size(); ++slot) {
            const int64_t stamp = 1000 + slot;
            if ((bounds.after && !(stamp > bounds.after)) ||
                (bounds.before && !(stamp < bounds.before)))
                continue;
            if (people && slot % 7 != convos[0])
                continue;
            // sqlite3_strlike returns 0 on a match. With no escape character, % and _ in the
            // pattern are always wildcards. Case folding comes from SQLite's LIKE rules.
            if (sqlite3_strlike(pattern.value().c_str(), bodies[slot].c_str(), 0) == 0)
                expected.add(slot);
        }
        Roaring got = data.matching(pattern, bounds, people);
        ASSERT_EQ(got, expected) << "pattern " << pattern.value() << " q " << q;
        nonEmpty += !expected.isEmpty();
    }
    // More than 500 of the 1500 patterns must match something, so the comparison is not won on
    // empty sets.
    EXPECT_GT(nonEmpty, 500);
}

TEST(IndexData, APageMergesMessagesWrittenOutOfOrder) {
    TIndexData data;
    // Built: time stamps 10, 20, 30 (ids 1, 2, 3), all in chat "#m".
    for (int64_t i = 1; i <= 3; ++i)
        data.appendBuilt({i * 10, std::string("#m"), i}, 1, {"word", "word", "", ""});
    data.finishBuild();
    const TLikePattern word("word");
    // A size of 0 returns every matching slot from skip onward, as the first check shows with
    // three ids.
    auto ids = [&](const TChatnameLookup& lookup, int64_t skip = 0, int64_t size = 0) {
        std::vector<int64_t> out;
        for (uint32_t slot : data.page(data.matching(word, {}, nullptr), skip, size, lookup))
            out.push_back(data.messageId(slot));
        return out;
    };
    // Built slots are already in order, so no chat name is looked up.
    EXPECT_EQ(ids(noLookup()), (std::vector<int64_t>{3, 2, 1}));

    data.put({4, 61, 40, 1, std::string("#m"), std::string("word")});       // newest: in order
    data.put({5, 61, 15, 1, std::string("#m"), std::string("word")});       // late
    data.put({6, 61, std::nullopt, 1, std::nullopt, std::string("word")});  // no time stamp
    data.put({7, 61, 20, 1, std::string("#a"), std::string("word")});       // ties with id 2
    data.put({8, 61, 20, 1, std::string("#z"), std::string("word")});       // ties with id 2
    // Ids 5, 6, 7 and 8 are out of order. Id 4 is newest and is appended in order.
    EXPECT_EQ(data.outOfOrderCount(), 4u);
    int lookups = 0;
    TChatnameLookup lookup = [&](int64_t id) -> std::optional<std::string> {
        ++lookups;
        EXPECT_EQ(id, 2) << "only the message tied with a late one is looked up";
        return std::string("#m");
    };
    // Newest first; equal stamps by chat name, descending; no stamp last.
    EXPECT_EQ(ids(lookup), (std::vector<int64_t>{4, 3, 8, 2, 7, 5, 1, 6}));
    EXPECT_GT(lookups, 0);
    // Skipping 2 and taking 3 gives positions 2 to 4 of the full order.
    EXPECT_EQ(ids(lookup, 2, 3), (std::vector<int64_t>{8, 2, 7}));
    EXPECT_EQ(ids(lookup, 7, 5), (std::vector<int64_t>{6}));
    // Skipping all eight leaves an empty page.
    EXPECT_TRUE(ids(lookup, 8, 5).empty());

    TDateBounds bounds{15, 40};  // 20 and 30 only: the late 15 and the NULL stay out
    std::vector<int64_t> within;
    for (uint32_t slot : data.page(data.matching(word, bounds, nullptr), 0, 0, lookup))
        within.push_back(data.messageId(slot));
    EXPECT_EQ(within, (std::vector<int64_t>{3, 8, 2, 7}));

    // Id 8 is erased, and id 2 is rewritten to a body without "word". The other ties keep their
    // places.
    data.erase(8);
    data.put({2, 61, 20, 1, std::string("#m"), std::string("other")});  // a changed body
    EXPECT_EQ(ids(lookup), (std::vector<int64_t>{4, 3, 7, 5, 1, 6}));
}

// Pairs the words of these small histories that often come together, and leaves the others to
// the phrase check: both ways are taken.
constexpr uint64_t kSomePairs = 16;

TEST(IndexData, ASavedIndexReadsBackTheSame) {
    std::mt19937 rng(23);
    TIndexData data;
    for (int64_t i = 0; i < 500; ++i) {
        const std::string body = randomText(rng, 8, false);
        // The last two fields are the author and the name; "from:" queries below search them.
        data.appendBuilt({i, std::string("#c"), i + 1}, i % 5,
                         {body, CanonicalOf(body), i % 2 ? "bo" : "ann", "Ann Lee"});
    }
    data.finishBuild({}, kSomePairs);
    // Stamp 3 is earlier than built stamps 3 to 499, so this message is the one out-of-order entry
    // counted after the read.
    data.put({9001, 61, 3, 2, std::string("#b"), std::string("late tomorrow")});
    data.erase(17);

    std::string bytes;
    {
        TByteWriter writer([&](std::string_view chunk) { bytes.append(chunk); });
        data.write(writer);
        // The flush pushes buffered bytes to the callback before bytes is read.
        writer.flush();
    }
    TByteReader reader(bytes.data(), bytes.size());
    TIndexData again = TIndexData::read(reader);
    // The read must consume exactly what was written, no more and no less.
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(again.liveCount(), data.liveCount());
    EXPECT_EQ(again.outOfOrderCount(), 1u);
    for (const char* text : {"tomorrow", "the meet", "caf%", "e_t", "late"}) {
        TLikePattern p(text);
        EXPECT_EQ(again.matching(p, {}, nullptr), data.matching(p, {}, nullptr)) << text;
    }
    // This callback names no conversation for any item.
    const TConvosNamed none = [](const TQueryItem&) { return std::vector<int64_t>{}; };
    int nonEmpty = 0;
    for (const char* text : {"tomorrow", "\"the meet\"", "\"e caf\"", "\"meet ing\"", "caf",
                             "from:bo", "from:lee -late", "in:c OR meet"}) {
        const TQuery q = ParseQuery(text);
        const Roaring want = data.matching(q, {}, nullptr, none);
        EXPECT_EQ(again.matching(q, {}, nullptr, none), want) << text;
        nonEmpty += !want.isEmpty();
    }
    // At least six of the eight queries must match, so the equality checks mean something.
    EXPECT_GE(nonEmpty, 6);

    // Read again as the agent reads its file: the arrays stay where they lie in the bytes, and
    // what is written afterwards (new terms among them, the first term after the read's last,
    // changed bodies, deletes, a late message) goes beside them.
    // Aligned as a mapping is, so that the bitmaps are read where they lie too.
    std::shared_ptr<char> kept(
        static_cast<char*>(std::aligned_alloc(4096, (bytes.size() / 4096 + 1) * 4096)), &std::free);
    std::memcpy(kept.get(), bytes.data(), bytes.size());
    // The reader is given shared ownership of the buffer, so arrays read in place can keep
    // referring to it.
    TByteReader mappedReader(kept.get(), bytes.size(), kept);
    TIndexData mapped = TIndexData::read(mappedReader);
    // The mapped index leaves its arrays in kept, so it must use under half the memory of the
    // built one.
    EXPECT_LT(mapped.memoryBytes(), data.memoryBytes() / 2);
    // The same writes go to both indexes: new messages, a changed body for id 5, a late message at
    // stamp 4, and deletes including 9001, the late message written before the save.
    for (TIndexData* d : {&data, &mapped}) {
        d->put({9002, 61, 600, 1, std::string("#c"), std::string("quokka tomorrow")});
        d->put({9003, 61, 601, 1, std::string("#c"), std::string("the quokkas meet")});
        d->put({5, 61, 1000, 0, std::string("#c"), std::string("quokka changed")});
        d->put({9004, 61, 4, 2, std::string("#a"), std::string("late caf\xC3\xA9 quokka")});
        for (int64_t id : {1, 2, 250, 9001})
            d->erase(id);
    }
    EXPECT_EQ(mapped.liveCount(), data.liveCount());
    for (const char* text : {"quokka", "quok", "okka", "a tomorrow", "caf%", "late", "e_t"}) {
        TLikePattern p(text);
        EXPECT_EQ(mapped.matching(p, {}, nullptr), data.matching(p, {}, nullptr)) << text;
    }
    for (const char* text : {"quok", "quokkas", "\"the quok\"", "tomorrow -quokka", "meet",
                             "in:c quokka"}) {
        const TQuery q = ParseQuery(text);
        const Roaring want = data.matching(q, {}, nullptr, none);
        // Each of these queries must match something, so an index that missed the new terms would
        // fail here.
        EXPECT_FALSE(want.isEmpty()) << text;
        EXPECT_EQ(mapped.matching(q, {}, nullptr, none), want) << text;
    }
    // Pattern "%" matches every body, so the whole order of the two indexes is compared.
    const Roaring all = data.matching(TLikePattern("%"), {}, nullptr);
    EXPECT_EQ(mapped.page(all, 0, 0, noLookup()), data.page(all, 0, 0, noLookup()));

    // A file that was written whole but does not describe one index is refused.
    std::string cut = bytes.substr(0, bytes.size() / 2);
    TByteReader short_(cut.data(), cut.size());
    // Half a file must be refused with TIndexFileDamaged rather than read.
    EXPECT_THROW(TIndexData::read(short_), TIndexFileDamaged);
}

// Every form of the query language decided by the index, against the matcher deciding one
// message at a time: over built slots, messages written late or without a time, changed bodies
// and deletes, with and without the request's date bounds and people.
TEST(IndexData, QueriesAreDecidedAsTheMatcherDecidesEachMessage) {
    const std::vector<std::string> pieces = {
        "meet", "Meeting", "unmeet", "café", "CAFE", "Straße", "strasse", "w1", "w12", "the",
        "東京", "タワー", "привет", "🎉", "don&apos;t", "Q&amp;A", "<b>co</b>ffee", "e-mail",
        "3.14", "it's", "a.b", "@home", "<quote>old</quote> friday", " ", ", ", "to the meeting"};
    const std::vector<std::pair<std::string, std::string>> authors = {
        {"bo.k", "Bo Kowalski"}, {"ann", "Ann Lee"}, {"ÉMILE", "Émile Zola"}, {"", ""}};
    const std::vector<std::string> convoNames = {"Project Ürsula", "東京 trip", "Café CREW", ""};
    const std::vector<std::optional<std::string>> chatnames = {
        std::string("19:project@thread"), std::string("#bo.k/$ann;1"), std::nullopt};
    const std::vector<std::string> queries = {
        "meet", "meeting", "caf", "strasse", "Straße", "w1", "\"meet cafe\"", "\"the w\"", "東京",
        "京", "タワ", "🎉", "dont", "don't", "q&a", "coffee", "co", "e-mail", "mail", "3.14", "it",
        "a.b", "@home", "home", "old friday", "-meet", "meet OR cafe", "-\"the w1\" OR 🎉",
        "from:bo", "from:BO.K", "from:lee", "from:\"ann lee\"", "from:emile", "from:z", "in:project",
        "in:ursula", "in:東京", "in:thread", "in:\"cafe crew\"", "in:bo.k", "-in:trip",
        "after:2024-01-03", "before:2024-01-05", "-after:2024-01-04", "meet after:2024-01-02",
        "\"to the\"", "\"to the m\"", "\"the meet\"", "\"meeting to the\"", "-\"to the\" meet"};

    std::mt19937 rng(99);
    // The lambda returns a reference into v, chosen by rng() % v.size().
    auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
    struct Message {
        std::optional<int64_t> time;
        int64_t convo;
        std::optional<std::string> chatname;
        std::string body, author, name;
    };
    // This model of the live messages is keyed by id and kept in step with every put and erase.
    std::map<int64_t, Message> live;
    // Built stamps step by 450 seconds from this day start, so message 800 lands 360000 seconds
    // later. That is a little over four days, which the after: and before: queries cut into.
    const int64_t start = *LocalDayStart(2024, 1, 1);
    auto makeMessage = [&](std::optional<int64_t> time) {
        Message m{time, static_cast<int64_t>(rng() % convoNames.size()), pick(chatnames), "", "", ""};
        for (int w = 1 + static_cast<int>(rng() % 5); w > 0; --w)
            m.body += pick(pieces) + (rng() % 4 ? " " : "");
        std::tie(m.author, m.name) = pick(authors);
        return m;
    };
    TIndexData data;
    int64_t id = 1;
    for (; id <= 800; ++id) {
        Message m = makeMessage(start + id * 450);
        const std::string c = CanonicalOf(m.body);
        data.appendBuilt({m.time, m.chatname, id}, m.convo, {m.body, c, m.author, m.name});
        live[id] = m;
    }
    data.finishBuild({}, kSomePairs);
    auto put = [&](int64_t at, const Message& m) {
        data.put({at, 61, m.time, m.convo, m.chatname, m.body, m.author, m.name});
        live[at] = m;
    };
    // Times up to 400000 seconds past start mostly fall before the newest built stamp of 360000,
    // so most writes are late. Choice 0 has no time, and choice 1 rewrites a built id.
    for (int i = 0; i < 200; ++i) {
        const int choice = static_cast<int>(rng() % 4);
        std::optional<int64_t> time = start + static_cast<int64_t>(rng() % 400000);
        if (choice == 0)
            time.reset();
        if (choice == 1)  // a changed body
            put(1 + static_cast<int64_t>(rng() % 800), makeMessage(time));
        else
            put(id++, makeMessage(time));
    }
    for (int i = 0; i < 60; ++i) {
        // The id is drawn from 1 to id, and id is the next unused id, so an erase may name a
        // message that is already gone.
        const int64_t gone = 1 + static_cast<int64_t>(rng() % id);
        data.erase(gone);
        live.erase(gone);
    }
    // More than 100 out-of-order messages must exist, so the late paths are the ones being tested.
    ASSERT_GT(data.outOfOrderCount(), 100u);

    // Conversations are named by the same folded-phrase test the matcher applies to a conversation
    // name.
    const TConvosNamed convosNamed = [&](const TQueryItem& item) {
        std::vector<int64_t> ids;
        for (size_t c = 0; c < convoNames.size(); ++c)
            if (HoldsPhrase(FoldedWords(convoNames[c]), item.words))
                ids.push_back(static_cast<int64_t>(c));
        return ids;
    };
    int nonEmpty = 0, round = 0;
    for (const std::string& first : queries)
        for (int second = 0; second < 6; ++second, ++round) {
            const std::string text = second == 0 ? first : first + " " + pick(queries);
            const TQuery query = ParseQuery(text);
            TDateBounds bounds;
            if (round % 3 == 1)
                bounds = {start + 90000, start + 300000};
            // People apply only when round % 4 is 2, so the filter always names conversation 2.
            const std::vector<int64_t> convos{static_cast<int64_t>(round % 4)};
            const std::vector<int64_t>* people = round % 4 == 2 ? &convos : nullptr;

            TQueryMatcher matcher(query);
            std::set<int64_t> want;
            for (const auto& [at, m] : live) {
                // With bounds set, the model keeps only stamps strictly inside them and drops
                // messages with no time.
                if (bounds.any() && !(m.time && *m.time > bounds.after && *m.time < bounds.before))
                    continue;
                if (people && m.convo != convos[0])
                    continue;
                const std::string& convoName = convoNames[static_cast<size_t>(m.convo)];
                // A missing chat name is passed to the matcher as an empty string.
                if (matcher.matches({m.time, m.body, m.author, m.name, convoName,
                                     m.chatname.value_or("")}))
                    want.insert(at);
            }
            std::set<int64_t> got;
            for (uint32_t slot : data.matching(query, bounds, people, convosNamed))
                got.insert(data.messageId(slot));
            ASSERT_EQ(got, want) << text << " round " << round;
            nonEmpty += !want.empty();
        }
    // Over half of the 300 rounds must match something.
    EXPECT_GT(nonEmpty, round / 2);
}

TEST(TermPostings, TermsMoveFromTheSharedArrayToBitmapsAndBack) {
    TTermPostings postings;
    // Term t is held by every slot divisible by t + 1, up to 200 slots: terms 0 to 5 outgrow
    // the shared array, the others stay in it.
    const uint32_t terms = 40;
    for (uint32_t t = 0; t < terms; ++t)
        postings.addTerm();
    auto expected = [&](uint32_t t) {
        Roaring r;
        // Term t holds ceil(200 / (t + 1)) slots. Term 5 holds 34 and term 6 holds 29, which fall
        // on either side of kMostShared, 32.
        for (uint32_t slot = 0; slot < 200; slot += t + 1)
            r.add(slot);
        return r;
    };
    // The slot is the outer loop, so each term receives its slots in increasing order, as add
    // requires.
    for (uint32_t slot = 0; slot < 200; ++slot)
        for (uint32_t t = 0; t < terms; ++t)
            if (slot % (t + 1) == 0)
                postings.add(t, slot);
    auto check = [&](const TTermPostings& p) {
        for (uint32_t t = 0; t < terms; ++t) {
            EXPECT_EQ(p.slotCount(t), expected(t).cardinality()) << t;
            EXPECT_EQ(p.unite({t}), expected(t)) << t;
        }
        EXPECT_EQ(p.unite({4, 9, 39}), expected(4) | expected(9) | expected(39));
        EXPECT_TRUE(p.unite({}).isEmpty());
    };
    check(postings);
    // The same check is run before and after compact, so packing must not change any answer.
    postings.compact();
    check(postings);
    postings.add(39, 500);  // a live write after the build
    // The first argument of bitmapOf is the number of values, so this bitmap holds only 500.
    EXPECT_EQ(postings.unite({39}), expected(39) | Roaring::bitmapOf(1, 500u));

    std::string bytes;
    {
        TByteWriter writer([&](std::string_view chunk) { bytes.append(chunk); });
        postings.write(writer);
        writer.flush();
    }
    TByteReader reader(bytes.data(), bytes.size());
    // The highest slot is 500, so a limit of 501 passes. A limit of 300 fails because 500 is not
    // below it.
    EXPECT_EQ(TTermPostings::read(reader, 501).unite({0, 39}), postings.unite({0, 39}));
    TByteReader tooFewSlots(bytes.data(), bytes.size());
    EXPECT_THROW(TTermPostings::read(tooFewSlots, 300), TIndexFileDamaged);
}
