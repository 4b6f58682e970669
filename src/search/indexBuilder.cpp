#include "indexBuilder.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "rowOrder.h"
#include "searchText.h"

namespace search {

namespace {

// The searchable rows in the order of IX_Messages_timestamp. A body stored as a blob is left
// out: LIKE never matches a blob.
constexpr const char kRowsSql[] =
    "select id, rowid, timestamp, chatname, convo_id, body_xml, typeof(body_xml) = 'blob', "
    "author, from_dispname "
    "from Messages indexed by IX_Messages_timestamp "
    "where type = 61 and body_xml is not null and body_xml <> '' and ";
constexpr const char kInIndexOrder[] = " order by timestamp, chatname, id";

// Rows are read in short transactions, each ending where a time stamp ends, so that the
// owner's writes wait at most one of them; the writes hooked meanwhile are replayed after.
constexpr size_t kRowsPerTransaction = 20000;
constexpr auto kBusyPatience = std::chrono::seconds(30);

// Runs read() in a read transaction. A writer that holds the database gives way within moments,
// so a busy database is tried again for a while: a build must not give up because the owner
// wrote a message. read() adds nothing before its first row, where a busy database shows.
template <typename F>
void inReadTransaction(TSqliteConnection& db, const std::atomic<bool>& stop, F&& read) {
    const auto giveUp = std::chrono::steady_clock::now() + kBusyPatience;
    for (;;) {
        try {
            db.exec("begin");
            read();
            db.exec("commit");
            return;
        } catch (const TSqliteError&) {
            const int code = sqlite3_errcode(db.handle()) & 0xff;
            sqlite3_exec(db.handle(), "rollback", nullptr, nullptr, nullptr);
            if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() > giveUp)
                throw;
        } catch (...) {
            sqlite3_exec(db.handle(), "rollback", nullptr, nullptr, nullptr);
            throw;
        }
        if (stop)
            throw TBuildStopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int64_t> integerColumn(TSqliteStatement& st, int column, const char* name) {
    switch (sqlite3_column_type(st.handle(), column)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
            return st.columnInt64(column);
        default:
            throw TIndexUnsupported(std::string("A message has a ") + name +
                                    " that is not an integer");
    }
}

std::optional<std::string> textColumn(TSqliteStatement& st, int column, const char* name) {
    switch (sqlite3_column_type(st.handle(), column)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_TEXT:
            return st.columnText(column);
        default:
            throw TIndexUnsupported(std::string("A message has a ") + name + " that is not text");
    }
}

// Makes the word index of a build on a thread of its own, from batches of messages handed over
// in slot order, so that both indexes of a build are made side by side.
class TWordIndexMaker {
  public:
    TWordIndexMaker() : worker_([this] { run(); }) {}
    // A build that stops leaves what waits undone.
    ~TWordIndexMaker() {
        {
            std::lock_guard lock(mutex_);
            waiting_.clear();
        }
        close();
        if (worker_.joinable())
            worker_.join();
    }

    void add(std::string_view body, std::string_view author, std::string_view authorName,
             const std::optional<std::string>& chatname) {
        batch_.push_back({std::string(body), std::string(author), std::string(authorName), chatname});
        if (batch_.size() >= kBatch)
            handOver();
    }

    // Waits for every message to be added; rethrows what the thread met.
    TWordIndex finish() {
        handOver();
        close();
        worker_.join();
        if (failure_)
            std::rethrow_exception(failure_);
        return std::move(words_);
    }

  private:
    struct TMessage {
        std::string body, author, authorName;
        std::optional<std::string> chatname;
    };
    static constexpr size_t kBatch = 2048;
    static constexpr size_t kMostWaiting = 8;  // batches; the reader waits beyond

    void handOver() {
        if (batch_.empty())
            return;
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return waiting_.size() < kMostWaiting || closed_; });
        if (failure_)
            std::rethrow_exception(failure_);
        waiting_.push_back(std::move(batch_));
        batch_.clear();
        ready_.notify_one();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_one();
        room_.notify_all();
    }

    void run() {
        uint32_t slot = 0;
        for (;;) {
            std::vector<TMessage> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !waiting_.empty() || closed_; });
                if (waiting_.empty())
                    return;
                batch = std::move(waiting_.front());
                waiting_.pop_front();
                room_.notify_one();
            }
            try {
                for (const TMessage& m : batch)
                    words_.add(slot++, m.body, m.author, m.authorName, m.chatname);
            } catch (...) {
                std::lock_guard lock(mutex_);
                failure_ = std::current_exception();
                closed_ = true;
                waiting_.clear();
                room_.notify_all();
                return;
            }
        }
    }

    std::vector<TMessage> batch_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<TMessage>> waiting_;
    bool closed_ = false;
    std::exception_ptr failure_;
    TWordIndex words_;
    std::thread worker_;
};

}  // namespace

TIndexData BuildIndexData(TSqliteConnection& db, const std::atomic<bool>& stop,
                          TBuildStats* stats) {
    RequireTimestampIndex(db);
    TIndexData data;
    inReadTransaction(db, stop, [&] {
        // Counted on the smallest index: far quicker than the rows to come.
        auto count = db.prepare("select count(*) from Messages");
        data.reserve(count->step() ? static_cast<size_t>(count->columnInt64(0)) : 0);
    });
    TBuildStats counted;
    TWordIndexMaker words;
    std::string canonical;
    size_t rows = 0;
    // Adds the row and returns its time stamp.
    auto add = [&](TSqliteStatement& st) {
        if (++rows % 4096 == 0 && stop)
            throw TBuildStopped();
        TMessageKey key;
        key.timestamp = integerColumn(st, 2, "timestamp");
        if (st.columnInt64(6))
            return key.timestamp;
        key.id = st.columnInt64(0);
        if (key.id != st.columnInt64(1))
            throw TIndexUnsupported("Messages.id is not the rowid");
        key.chatname = textColumn(st, 3, "chatname");
        auto convoId = integerColumn(st, 4, "convo_id");
        const std::string_view bodyText = st.columnView(5);
        canonical.clear();
        AppendCanonicalText(canonical, bodyText);
        // The author as a row read for the search query reads it (any type as text, NULL empty).
        const std::string_view author = st.columnView(7);
        const std::string_view authorName = st.columnView(8);
        data.appendBuilt(key, convoId, {bodyText, canonical, author, authorName}, false);
        words.add(bodyText, author, authorName, key.chatname);
        ++counted.messages;
        counted.bodyBytes += bodyText.size();
        return key.timestamp;
    };

    // Rows without a time stamp come first in the index.
    inReadTransaction(db, stop, [&] {
        auto st = db.prepare(std::string(kRowsSql) + "timestamp is null" + kInIndexOrder);
        while (st->step())
            add(*st);
    });
    std::optional<int64_t> readUpTo;  // every row with a time stamp up to this one is read
    for (bool more = true; more;) {
        more = false;
        inReadTransaction(db, stop, [&] {
            auto st =
                db.prepare(std::string(kRowsSql) +
                           (readUpTo ? "timestamp > ?" : "timestamp is not null") + kInIndexOrder);
            if (readUpTo)
                st->bindInt64(1, *readUpTo);
            size_t inThisOne = 0;
            std::optional<int64_t> last;
            while (st->step()) {
                if (inThisOne >= kRowsPerTransaction && st->columnInt64(2) != *last) {
                    more = true;
                    break;
                }
                last = add(*st);
                ++inThisOne;
            }
            if (last)
                readUpTo = last;
        });
    }
    data.finishBuild(words.finish());
    if (stats)
        *stats = counted;
    return data;
}

}  // namespace search
