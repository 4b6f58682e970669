// The index against today's LIKE statements on the same generated history: many generated
// searches must agree item by item and in the count, before and after live writes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>

#include "searchFixture.h"
#include "searchIndex.h"

using namespace search;
using namespace searchtest;

namespace {

// The generator's date cases 3 and 4 and the live writes all use this second, so that a date bound
// falls exactly on the tied rows: after kTie - 1 and before kTie + 1 keeps only them, while after
// kTie alone leaves them all out.
constexpr int64_t kTie = 1500000000;  // a second many edge rows share

// Rows the generator does not make: ties, NULLs, odd bodies, missing conversations.
void addEdgeRows(TDb& db) {
    // The doubled quote is SQL's escape for O'Brien. The NULL name is skipped by Generator, so no
    // people filter is drawn from it.
    db.exec(
        "insert into Conversations (id, displayname) values (9001, 'Renée O''Brien'), "
        "(9002, NULL), (9003, 'ÉMILE Zoë'), (9004, 'Anna Smith, Bo')");
    int64_t id = 5000000;
    // Each unset optional becomes a NULL column. The type defaults to 61, the type that Generator
    // samples and that counts as a chat line.
    auto add = [&](std::optional<int64_t> ts, std::optional<std::string> chat,
                   std::optional<int64_t> convo, std::optional<std::string> body,
                   int64_t type = 61) {
        // The id is taken after use, so successive calls get consecutive ids starting from
        // whatever id holds at that moment.
        db.insert({id++, type, ts, convo, chat, body});
    };
    // Equal time stamps: the order comes from the chat name, then the id.
    for (const char* chat : {"#b", "#a", "#c", "#a", "#b"})
        add(kTie, std::string(chat), 9001, std::string("tieword the meeting"));
    add(kTie, std::nullopt, 9003, std::string("tieword with no chat the"));
    // These two rows share kTie with the five above but have smaller ids. The "#a" row here meets
    // two other "#a" rows, so only the id can order it among them.
    id = 4999000;  // lower ids at the same second
    add(kTie, std::string("#a"), 9003, std::string("tieword lower id the"));
    add(kTie, std::string("#zz"), 9004, std::string("tieword lower id meeting"));
    // A tie with a generated message.
    const int64_t generated =
        db.scalar("select timestamp from Messages where type = 61 order by id limit 1 offset 777");
    add(generated, std::string("#tie-with-generated"), 1, std::string("the meeting tie"));
    add(generated, std::string("#0"), 2, std::string("the meeting tie"));
    // The first rows took 5000000 to 5000005. Restarting at 5000100 keeps the rows below from
    // reusing those ids.
    id = 5000100;
    add(std::nullopt, std::string("#n"), 9001, std::string("nullstamp the meeting"));
    add(std::nullopt, std::nullopt, 9003, std::string("nullstamp twice the"));
    // The first row has no conversation at all. The next names conversation 7777, which no
    // Conversations row holds.
    add(kTie + 5, std::string("#o"), std::nullopt, std::string("orphan the meeting"));
    add(kTie + 6, std::string("#o"), 7777, std::string("orphan with a lost conversation"));
    // These bodies cover case folding across UTF-8, literal % and _, cut, overlong and stray
    // bytes, four-byte characters, and entity text. The query texts in Generator probe each of
    // them.
    const char* bodies[] = {
        "\xC3\x89mile \xC3\xA9tait l\xC3\xA0",  // Émile était là
        "\xC3\xA9mile",                         // émile
        "\xC3\x89MILE",                         // ÉMILE
        "stra\xC3\x9F"
        "e STRASSE",  // straße
        "50% off_the price",
        "under_score a%b",
        "caf\xC3",  // cut short
        "\xE0\x83\xA9t\xC3\xA9 overlong",
        "x\x80y lone continuation",
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 party",
        "O&apos;Brien&apos;s meeting",
    };
    // The ids run from 5000104 to 5000114 here. Since 5000100 % 7 is 0, the stamps go kTie+14,
    // +15, +16, +10, … and wrap, so several bodies share a second.
    for (const char* body : bodies)
        add(kTie + 10 + id % 7, std::string("#odd"), 9003, std::string(body));
    // The explicit length of 22 keeps the embedded NUL and the text after it. Generator queries
    // both "visible" and "hidden" and requires an answer, so both paths must treat the NUL the
    // same way.
    add(kTie + 20, std::string("#odd"), 9003, std::string("visible\0hidden meeting", 22));
    // The generated text "345" looks for a match inside a run of digits.
    add(kTie + 21, std::string("#odd"), 9003, std::string("123456"));
    add(kTie + 22, std::string("#odd"), 9003, std::string(""));  // empty: never a row
    add(kTie + 23, std::string("#odd"), 9003, std::nullopt);     // NULL: never a row
    add(kTie + 24, std::string("#odd"), 9003, std::string("the meeting"), 30);  // not a chat line
    // This row is written directly in SQL to store the body as a blob. Generator's typeof filter
    // keeps it out of the sampled bodies, but the fixed text "blob" still searches for it.
    db.exec(
        "insert into Messages (id, type, timestamp, chatname, convo_id, body_xml) values "
        "(5000300, 61, 1500000100, '#blob', 9003, cast('the meeting blob' as blob))");
}

// One generated request, plus whether the index is required to answer it.
struct TSearchCase {
    TSearchRequest request;
    bool mustAnswer = false;  // the text has a run of 3 characters free of wildcards
};

// Only the choices drawn from rng_ follow the seed. The 400 sampled bodies come from SQLite's
// random(), so the exact requests differ from run to run.
class Generator {
  public:
    Generator(TDb& db, uint64_t seed) : rng_(seed) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.handle(),
                           "select body_xml from Messages where type = 61 and "
                           "typeof(body_xml) = 'text' order by random() limit 400",
                           -1, &st, nullptr);
        // Reading with column_bytes keeps bodies that contain a NUL whole. The typeof filter
        // guarantees the text pointer is never NULL.
        while (sqlite3_step(st) == SQLITE_ROW)
            bodies_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                 sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
        sqlite3_prepare_v2(db.handle(), "select displayname from Conversations", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            if (auto* name = sqlite3_column_text(st, 0))
                names_.emplace_back(reinterpret_cast<const char*>(name));
        sqlite3_finalize(st);
        // min and max skip NULL stamps, so lo_ and hi_ span only the rows that have a time.
        lo_ = db.scalar("select min(timestamp) from Messages");
        hi_ = db.scalar("select max(timestamp) from Messages");
    }

    // The text, people, dates and paging are drawn independently of one another, so every
    // combination of them occurs.
    TSearchCase next() {
        TSearchCase c;
        TSearchRequest& r = c.request;
        std::tie(r.text, c.mustAnswer) = text();
        // Cases 3 to 5 leave people empty, so half of all requests have no people filter.
        switch (pick(6)) {
            case 0:
                // Fragments are cut by bytes, so one may split a multibyte character of a name.
                r.people = {fragment(names_[pick(names_.size())], 2, 6)};
                break;
            case 1:
                r.people = {fragment(names_[pick(names_.size())], 2, 5),
                            fragment(names_[pick(names_.size())], 1, 3)};
                break;
            case 2: {
                // This list holds an empty name, LIKE wildcards, a name matching nothing, and a
                // pair of names.
                static const std::vector<std::vector<std::string>> fixed = {
                    {"O'Brien"},       {"Zo\xC3\xAB"}, {"\xC3\x89MILE"},
                    {"\xC3\xA9mile"},  {""},           {"Anna", "Smith"},
                    {"nobody at all"}, {"a_n"},        {"%"}};
                r.people = fixed[pick(fixed.size())];
                break;
            }
            default:
                break;
        }
        // Only cases 0 to 4 set a date, so two requests in seven have no date bounds.
        switch (pick(7)) {
            case 0:
                r.afterDate = between(lo_, hi_);
                break;
            case 1:
                r.beforeDate = between(lo_, hi_);
                break;
            case 2:
                r.afterDate = between(lo_, hi_);
                // between never goes below afterDate. When it returns afterDate itself, the strict
                // bounds leave no row.
                r.beforeDate = between(r.afterDate, hi_ + 10);
                break;
            case 3:
                r.afterDate = kTie - 1;
                r.beforeDate = kTie + 1;
                break;
            case 4:
                r.afterDate = kTie;  // strictly after: the ties are out
                break;
            default:
                break;
        }
        // Paging cases cover no limit, a page, a random page, a skip past the end, a skip alone,
        // small pages, and negative values.
        switch (pick(7)) {
            case 0:
                break;  // every row
            case 1:
                r.size = 20;
                break;
            case 2:
                r.size = 1 + pick(50);
                r.skip = pick(40);
                break;
            case 3:
                r.size = 20;
                r.skip = 100000;  // past the end
                break;
            case 4:
                r.skip = 1 + pick(30);  // an offset without a limit
                break;
            case 5:
                r.size = 3;
                r.skip = pick(8);
                break;
            default:  // negative: no limit, no offset
                // Size ranges from -1 to -3. Skip ranges from 0 to -2, so a 0 can still come out
                // of this case.
                r.size = -1 - static_cast<int64_t>(pick(3));
                r.skip = -static_cast<int64_t>(pick(3));
                break;
        }
        return c;
    }

  private:
    // The argument n must be at least 1. Every caller passes either a container size or a value
    // that is at least 1.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    // Taking the max keeps the range valid: when a is above b, the result is a.
    int64_t between(int64_t a, int64_t b) {
        return std::uniform_int_distribution<int64_t>(a, std::max(a, b))(rng_);
    }
    // For example, "Anna Smith" with shortest 2 and longest 6 gives a length from 2 to 6 starting
    // anywhere. A string no longer than shortest is returned whole.
    std::string fragment(const std::string& s, size_t shortest, size_t longest) {
        if (s.size() <= shortest)
            return s;
        size_t n = std::min(s.size(), shortest + pick(longest - shortest + 1));
        return s.substr(pick(s.size() - n + 1), n);
    }
    std::pair<std::string, bool> text() {
        // A false entry means the index may decline the text. compareSearches still compares the
        // text with LIKE whenever the index does answer.
        static const std::vector<std::pair<std::string, bool>> fixed = {
            {"the", true},
            {"THE", true},
            {"meeting", true},
            {"Meeting tomorrow", true},
            {"don&apos;t", true},
            {"caf\xC3\xA9", true},
            {"CAF\xC3\x89", true},
            {"\xC3\x89mile", true},
            {"\xC3\xA9mile", true},
            {"\xC3\x89MILE", true},
            {"stra\xC3\x9F"
             "e",
             true},
            {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true},  // привет
            {"\xF0\x9F\x98\x80", false},                                 // one character
            {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ", true},
            {"50%", false},
            {"off_the", true},
            {"a%b", false},
            {"t_e", false},
            {"th%ing", false},
            {"%the", true},
            {"the%", true},
            {"xyzzy", true},
            {"tieword", true},
            {"nullstamp", true},
            {"orphan", true},
            {"345", true},
            {"hidden", true},
            {"visible", true},
            {"quot;final", true},
            {"Q&amp;A", true},
            {"O'Brien", true},
            {"___", false},
            {"%%%the", true},
            {"ab", false},
            {"\xC3\xA9", false},
            {"blob", true},
            {"x\x80y", true},
            {"\xC3", false},
            {"lone continuation", true},
        };
        // Cases 0 and 1 give the fixed texts half of all draws. A plain fragment and a fragment
        // with a wildcard take a quarter each.
        switch (pick(4)) {
            case 0:
            case 1:
                return fixed[pick(fixed.size())];
            case 2:  // a piece of a real body, cut anywhere, UTF-8 or not
                // Because the cut can fall anywhere in the bytes, the index is not required to
                // answer these texts.
                return {fragment(bodies_[pick(bodies_.size())], 3, 12), false};
            default: {  // the same with a wildcard in it
                std::string s = fragment(bodies_[pick(bodies_.size())], 4, 12);
                // The position ranges over 0 to s.size(), so the wildcard can land at either end.
                s.insert(pick(s.size() + 1), pick(2) ? "%" : "_");
                return {s, false};
            }
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::string> bodies_;
    std::vector<std::string> names_;
    // These hold the time-stamp range read at construction, used by between for the date cases.
    int64_t lo_ = 0;
    int64_t hi_ = 0;
};

// Runs the searches through both paths; returns how many the index answered.
int compareSearches(TSearchIndex& index, const std::string& dbPath, Generator& generator,
                    int searches) {
    int answered = 0;
    for (int i = 0; i < searches; ++i) {
        TSearchCase c = generator.next();
        // An empty result means the index declined the request. Declined requests are neither
        // counted nor compared.
        std::optional<TSearchAnswer> byIndex = index.search(c.request);
        if (c.mustAnswer) {
            EXPECT_TRUE(byIndex.has_value()) << Describe(c.request);
        }
        if (!byIndex)
            continue;
        ++answered;
        // LikeSearch runs the existing LIKE statements on the database file, which gives the
        // reference answer.
        TSearchAnswer byLike = LikeSearch(dbPath, c.request);
        EXPECT_EQ(byIndex->count, byLike.count) << Describe(c.request);
        EXPECT_EQ(byIndex->ids, byLike.ids) << Describe(c.request);
        // HasFailure covers the whole test so far. After the first disagreement the loop stops,
        // and any later call would stop after its first answered search.
        if (testing::Test::HasFailure())
            break;
    }
    return answered;
}

// Both tests share one history built per suite. The live test works on its own copy because it
// writes.
class Differential : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TTempDir>();
        dbPath_ = dir_->file("main.db");
        // The edge rows go in after the generated history. addEdgeRows depends on this order when
        // it reads a generated stamp.
        MakeHistory(dbPath_, 20000, 60, 3);
        TDb db(dbPath_);
        addEdgeRows(db);
    }
    // Removing the temporary directory deletes both main.db and the copy made by the live test.
    static void TearDownTestSuite() { dir_.reset(); }

    static std::unique_ptr<TTempDir> dir_;
    static std::string dbPath_;
};
std::unique_ptr<TTempDir> Differential::dir_;
std::string Differential::dbPath_;

}  // namespace

TEST_F(Differential, GeneratedSearchesAgreeWithTheLikeStatements) {
    TSearchIndex index(dbPath_);
    index.open();
    // The build runs in the background. Searching before it is Ready could just be declined, which
    // would hide disagreements.
    ASSERT_TRUE(index.waitForBuild(std::chrono::seconds(60)));
    ASSERT_EQ(index.state(), TIndexState::Ready);
    TDb db(dbPath_);
    Generator generator(db, 1);
    int answered = compareSearches(index, dbPath_, generator, 700);
    // The threshold of 450 out of 700 checks that the index answers most requests, rather than
    // passing by declining them.
    EXPECT_GT(answered, 450);
}

TEST_F(Differential, SearchesAgreeAfterLiveWritesAndAfterARestart) {
    // A copy of the history of its own: this test writes.
    const std::string path = dir_->file("live.db");
    {
        TDb source(dbPath_);
        // VACUUM INTO writes a full copy to path. The inner scope closes the source connection
        // before the index opens the copy.
        source.exec("vacuum into '" + path + "'");
    }
    TDb db(path);
    std::mt19937_64 rng(5);
    auto pick = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
    // The newest and oldest stamps are read before any writes, so late arrivals always fall inside
    // the generated range.
    const int64_t newest = db.scalar("select max(timestamp) from Messages");
    const int64_t oldest = db.scalar("select min(timestamp) from Messages");
    const char* words[] = {"the",      "meeting", "tieword",  "caf\xC3\xA9",
                           "livemark", "Q&amp;A", "tomorrow", "\xC3\x89mile"};
    const char* chats[] = {"#a", "#b", "#zz", "#0"};

    // The index is held by pointer so it can be destroyed and opened again later for the restart.
    auto index = std::make_unique<TSearchIndex>(path);
    index->open();
    ASSERT_TRUE(index->waitForBuild(std::chrono::seconds(60)));
    ASSERT_EQ(index->state(), TIndexState::Ready);

    // Ids from 6000000 up stay clear of every id the edge rows used.
    int64_t nextId = 6000000;
    std::vector<int64_t> written;
    for (int i = 0; i < 300; ++i) {
        TIndexedMessage m;
        m.id = nextId++;
        // One message in ten is type 30, which must not appear in either answer.
        m.type = pick(10) == 0 ? 30 : 61;
        m.chatname = chats[pick(4)];
        m.convoId = 1 + pick(60);
        switch (pick(5)) {
            case 0:
                m.timestamp = newest + i;  // the usual case: newer than everything
                break;
            case 1:
                m.timestamp = kTie;  // ties with the edge rows
                break;
            case 2:
                // This requires newest to be above oldest, which a generated history of many
                // messages has.
                m.timestamp = oldest + pick(newest - oldest);  // late arrivals
                break;
            case 3:
                m.timestamp = std::nullopt;
                break;
            default:
                m.timestamp = newest;  // ties with the newest
                break;
        }
        // Every written body starts with "livemark", so that mark search covers every written chat
        // line.
        std::string body = "livemark";
        for (int w = 0; w < 4; ++w)
            body += std::string(" ") + words[pick(8)];
        m.body = body;
        // The row is written to the database first and the index is notified after. LIKE and the
        // index then see the same state.
        index->messageWritten(db.insert(m));
        written.push_back(m.id);

        // The victim may be a generated id or a written id, and may already be gone. Both the
        // database and the index are told about it.
        if (pick(4) == 0) {  // a delete, of a generated message or a written one
            int64_t victim = pick(2) ? 1 + pick(20000) : written[pick(written.size())];
            db.remove(victim);
            index->messagesDeleted({victim});
        }
        if (pick(6) == 0) {  // a changed body or type
            TIndexedMessage changed = m;
            changed.id = written[pick(written.size())];
            // The stamp read here is used only if the row exists: the count check below skips
            // missing rows, and the IS NULL check turns a NULL stamp back into an empty optional.
            changed.timestamp = db.scalar("select timestamp from Messages where id = " +
                                          std::to_string(changed.id));
            if (db.scalar("select count(*) from Messages where id = " +
                          std::to_string(changed.id)) == 0)
                continue;
            if (db.scalar("select timestamp is null from Messages where id = " +
                          std::to_string(changed.id)))
                changed.timestamp = std::nullopt;
            // The chat name and conversation are changed in the database by hand and in the
            // message given to the index, so that both agree.
            changed.chatname = std::nullopt;
            db.exec("update Messages set chatname = NULL, convo_id = " +
                    std::to_string(*changed.convoId) + " where id = " + std::to_string(changed.id));
            // One time in three the type becomes 68 instead of 61. Half the time the body becomes
            // empty, which the edge rows show is never a result row.
            changed.type = pick(3) == 0 ? 68 : 61;
            changed.body = pick(2) ? "changed meeting body" : "";
            db.update(changed);
            index->messageWritten(changed);
        }
    }

    // The generator is built after the writes, so it samples the changed database. A new seed
    // gives new requests.
    Generator generator(db, 2);
    std::vector<TSearchRequest> marks;
    // These make four texts, each asked with size 0 and size 20, for eight requests that must be
    // answered. "livemark" and "changed meeting" reach only the live writes.
    for (const char* text : {"livemark", "changed meeting", "tieword", "the"})
        for (int64_t size : {0, 20})
            marks.push_back(TSearchRequest{text, {}, 0, 0, 0, size});
    for (const TSearchRequest& r : marks) {
        auto byIndex = index->search(r);
        ASSERT_TRUE(byIndex) << Describe(r);
        EXPECT_EQ(byIndex->ids, LikeSearch(path, r).ids) << Describe(r);
        EXPECT_EQ(byIndex->count, LikeSearch(path, r).count) << Describe(r);
    }
    EXPECT_GT(compareSearches(*index, path, generator, 300), 200);

    // Saved and loaded again, out-of-order messages and all.
    index.reset();
    // The old index is destroyed before the new one opens the same path.
    index = std::make_unique<TSearchIndex>(path);
    index->open();
    // No waitForBuild call is made, so Ready right after open can only come from loading the saved
    // file.
    ASSERT_EQ(index->state(), TIndexState::Ready) << "a restart without changes loads the file";
    for (const TSearchRequest& r : marks) {
        auto byIndex = index->search(r);
        ASSERT_TRUE(byIndex) << Describe(r);
        EXPECT_EQ(byIndex->ids, LikeSearch(path, r).ids) << Describe(r);
    }
    // The generator carries on with its sequence, so these 150 requests differ from the 300 above.
    EXPECT_GT(compareSearches(*index, path, generator, 150), 90);
}
