// The abstract views through which the database layer, the content items and the HTTP
// handlers reach the chat-client controller and the two database controllers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavDelegates.h"
#include "mavMessageIndex.h"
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

// One searchable message as a filtered search reads it: views of the row's columns, valid only
// during the call they are handed to. NULL texts are empty.
struct TScannedMessage {
    int64_t id = 0;
    std::optional<int64_t> timestamp;
    std::string_view body;        // body_xml
    std::string_view author;      // the author's handle
    std::string_view authorName;  // from_dispname
    std::string_view chatname;
    std::string_view convoName;   // the conversation's display name
};
// Decides whether a message is a match of a filtered search.
using TMessageFilter = std::function<bool(const TScannedMessage&)>;

// One chat message to be written into a profile database, with everything the write needs
// already worked out by the caller (from a content item or from the client's message object).
struct TNewMessage {
    std::string chatName;
    std::string guid;            // "x" followed by hexadecimal digits
    std::string body;            // as the client gives it; encoded when written
    std::string authorHandle;    // "author"
    std::string authorName;      // "from_dispname"
    std::string participants;    // "reason": display names joined by " | "
    int64_t participantCount = 0;
    int64_t chatmsgStatus = 3;
    // For a chat the database has no row for yet: the new conversation's display name (names
    // joined by blanks) and the new chat's participants (handles joined by blanks).
    std::string newChatDisplayNames;
    std::string newChatHandles;
};

// The participant text stored for a message row: called with the row's chat name and its
// conversation's display name.
using TParticipantText =
    std::function<std::string(const std::string& chatName, const std::string& displayName)>;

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
    // The same search answered by the account's instant-search index: the page's rows, read by
    // id on one read-only connection, handed to consume in the index's order. Returns the
    // count, or nothing when no index can answer; searchMessages then runs the statements.
    virtual std::optional<int64_t> searchMessagesByIndex(const std::string& skypeId,
                                                         const TMessageSearch& search,
                                                         const TMessageRowsConsumer& consume) = 0;
    // A search whose matches a filter decides: every row of the condition (the rows a search
    // with that condition reads, in its order) is handed to keep; the count is the number kept,
    // and the page of size rows after skip (as a search pages) is read by id and handed to
    // consume, all in one read transaction. Returns the count.
    virtual int64_t searchMessagesFiltered(const std::string& skypeId, const TSqlCondition& where,
                                           const TMessageFilter& keep, int64_t size, int64_t skip,
                                           const TMessageRowsConsumer& consume) = 0;
    // A query search answered by the account's index alone: the page's rows read by id and
    // handed to consume in the index's order. The count, or nothing when no index can answer
    // (the caller then reads every row with searchMessagesFiltered).
    virtual std::optional<int64_t> searchMessagesByQueryIndex(
        const std::string& skypeId, const TMessageQuerySearch& search,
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

    // ---- writes
    // Inserts the message (and, for a chat the database does not know, its conversation and
    // chat rows) in one transaction.
    virtual void saveMessage(const std::string& skypeId, const TNewMessage& message) = 0;
    // The row id of the message whose guid is quotedGuid (X'0A1B'), or -1.
    virtual int32_t getMessageIdByGuid(const std::string& skypeId, const std::string& quotedGuid) = 0;
    // Deletes the messages of the condition in one transaction; true once done, errors thrown.
    virtual bool deleteMessages(const std::string& skypeId, const TSqlCondition& where) = 0;
    // Deletes the messages with these GUIDs (upper-case hexadecimal digits) in one transaction,
    // reporting progress per GUID; false (logged) when it failed, and then nothing is deleted.
    virtual bool deleteMessagesByGuid(const std::string& skypeId,
                                      const std::vector<std::string>& guidList,
                                      const TProgressDelegate& progress) = 0;
    // Sets oldoptions=1 on the messages with these ids (decimal, separated by commas).
    virtual void markMessagesAsImported(const std::string& skypeId,
                                        const std::string& messageIdList) = 0;
    virtual void markMessageAsImported(const std::string& skypeId, int32_t messageId) = 0;
    // Stores the participant text in "reason" of the parcelSize newest Message rows (all for 0).
    virtual void prepareDbForSearch(const std::string& skypeId, int32_t parcelSize,
                                    const TParticipantText& participantsOf) = 0;
    // prepareDbForSearch with parcel size 0 for every account the last scan found.
    virtual void prepareAllDatabases(const TParticipantText& participantsOf) = 0;
};

class TMavSkypeControllerBase {
  public:
    virtual ~TMavSkypeControllerBase() = default;
    virtual std::string GetSkypeHandle() = 0;
    virtual std::string GetSkypeFullName() = 0;
    // The same as last read from the client, without asking it again: what a search needs for
    // every item it builds, which must not wait for a client that is busy.
    virtual std::string KnownSkypeHandle() { return GetSkypeHandle(); }
    virtual std::string KnownSkypeFullName() { return GetSkypeFullName(); }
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
