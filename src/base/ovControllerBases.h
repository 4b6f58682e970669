// The abstract views through which the database layer, the content items and the HTTP
// handlers reach the chat-client controller and the two database controllers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavSqlCondition.h"

class TMavContact;
class TProfileLookupSource;
class TSqliteStatement;

// Look-ups in an account's database, made for the account asked: the rows' own connection
// when it is the account being read, another connection otherwise.
using TLookupSourceFactory =
    std::function<std::unique_ptr<TProfileLookupSource>(const std::string& skypeId)>;
// Consumes the rows of a message query: steps the statement from its start to its end. The
// statement and the look-ups are valid only during the call.
using TMessageRowsConsumer =
    std::function<void(TSqliteStatement& rows, const TLookupSourceFactory& lookups)>;

class TOvContentItemCollectionBase {
  public:
    virtual ~TOvContentItemCollectionBase() = default;
    virtual std::string AsJson() = 0;
    virtual int Count() = 0;
    // The local search answer: {"items": [...], "count": count}, indented, every stored text
    // unchanged (UTF-8 stays UTF-8).
    virtual std::string SearchAnswerJson(int64_t count) = 0;
};

// An open result set of Message rows handed to the caller together with its connection.
// Positioned on the first row; the caller reads forward and lets it go when done.
class TMessageRowSet {
  public:
    virtual ~TMessageRowSet() = default;
    virtual bool Eof() const = 0;
    virtual void Next() = 0;
    virtual TSqliteStatement& Row() = 0;
};

// Operations are added here as the database layer grows; every one is implemented by
// TMavSkypeDbController.
class TMavSkypeDbControllerBase {
  public:
    virtual ~TMavSkypeDbControllerBase() = default;

    // Look-ups and queries over Message rows. A condition's values are bound, never pasted;
    // the overloads taking a plain text are for fixed conditions such as "oldoptions is null".
    virtual std::string getParticipants(const std::string& skypeId,
                                        const std::string& chatName) = 0;
    // The contact, or nullptr when the account has none with that handle.
    virtual std::unique_ptr<TMavContact> getContact(const std::string& skypeId,
                                                    const std::string& contactHandle) = 0;
    virtual int32_t countMessages(const std::string& skypeId, const TSqlCondition& where) = 0;
    // Hands the Message rows of the condition, newest first, to consume.
    virtual void queryMessages(const std::string& skypeId, const TSqlCondition& where,
                               int64_t size, int64_t skip, const TMessageRowsConsumer& consume) = 0;
    // A search: the count and the rows of one condition, read on one read-only connection in
    // one read transaction, so both see the same database. Returns the count.
    virtual int32_t searchMessages(const std::string& skypeId, const TSqlCondition& where,
                                   int64_t size, int64_t skip,
                                   const TMessageRowsConsumer& consume) = 0;
    virtual std::unique_ptr<TMessageRowSet> rawQueryMessages(const std::string& skypeId,
                                                             const TSqlCondition& where,
                                                             int64_t size, int64_t skip) = 0;
    int32_t countMessages(const std::string& skypeId, const std::string& whereClause) {
        return countMessages(skypeId, TSqlCondition{whereClause, {}});
    }
    std::unique_ptr<TMessageRowSet> rawQueryMessages(const std::string& skypeId,
                                                     const std::string& whereClause, int64_t size,
                                                     int64_t skip) {
        return rawQueryMessages(skypeId, TSqlCondition{whereClause, {}}, size, skip);
    }
};

class TMavSkypeControllerBase {
  public:
    virtual ~TMavSkypeControllerBase() = default;
    virtual std::string GetSkypeHandle() = 0;
    virtual std::string GetSkypeFullName() = 0;
    virtual std::unique_ptr<TOvContentItemCollectionBase> SearchMessages(
        const std::string& skypeId, const std::string& text, const std::string& people,
        int64_t afterDate, int64_t beforeDate, int64_t skip, int64_t size, int64_t& count) = 0;

    // The cache database controller. The concrete controller replaces it when the cache
    // folder changes; a caller keeps the one it got alive for as long as it uses it.
    std::shared_ptr<TMavSkypeDbControllerBase> cacheDbController() const {
        std::lock_guard<std::mutex> lock(cacheDbMutex_);
        return cacheDbController_;
    }

  protected:
    void setCacheDbController(std::shared_ptr<TMavSkypeDbControllerBase> controller) {
        std::lock_guard<std::mutex> lock(cacheDbMutex_);
        cacheDbController_ = std::move(controller);
    }

  private:
    mutable std::mutex cacheDbMutex_;
    std::shared_ptr<TMavSkypeDbControllerBase> cacheDbController_;
};
