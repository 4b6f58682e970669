// One chat-client data folder (the live one or the agent's cache): the account folders in it,
// the copy of those folders into a cache, and the database connection of each account.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mavDbCopier.h"
#include "mavDelegates.h"
#include "mavMessageIndex.h"
#include "mavProfileLookup.h"
#include "ovControllerBases.h"
#include "sqliteDb.h"

// The blob of a GUID text as the client gives it ("x" and hexadecimal digits): the digits read
// as bytes up to the first other character, half as many bytes as the whole text has characters
// (at most 1024).
std::vector<unsigned char> GuidBlob(const std::string& guid);
// The bytes named by a GUID in the form quote() prints them (upper-case hexadecimal digits
// without "X'"), or nullopt for text of any other form (lower-case digits, a leading "x").
std::optional<std::string> GuidBytesOfDigits(const std::string& digits);

// An account name is used as a folder name: it must be one plain path component.
// Empty names, ".", ".." and names holding "/" or "\" are refused.
bool IsValidSkypeId(const std::string& skypeId);

// Makes a copy of a client's database the agent's own cache database (nothing is done twice):
// - SQLite's write-ahead log, so that readers and the one writer never wait for each other;
// - an index of the messages not yet backed up, so the history import finds its next parcel at
//   once instead of stepping over every row it has already sent (its condition is the whole
//   filter of the row statement, MakeQueryString: rows the import never takes are never marked
//   and would pile up at the newest end of the index);
// - an index of the GUIDs by time, which finds a recent message by its GUID without reading
//   the rows (a message reported again, the catch-up) and which a new message only appends to
//   (an index of the GUIDs alone takes a write to a page of its own for each new message). It
//   is partial, so that only statements naming the GUID use it: the search's row statement
//   keeps walking IX_Messages_timestamp.
// - an index of the GUIDs alone, also partial, which finds the message a search item's url names
//   (the GUID, no time) for reading it among its neighbours.
// The client's own database is never given them. Throws when the file cannot be changed.
void MakeCacheDatabase(const std::string& dbFile);

// Whose files a controller works on: the chat client's own (kept as the client keeps them), or
// the agent's cache copy, which the agent alone writes: its databases use the write-ahead log
// and its connections wait for a lock held by another of the agent's connections.
enum class TFolderOwner { Client, Agent };

class TMavSkypeDbController : public TMavSkypeDbControllerBase {
  public:
    // With indexes (the cache's controller), searches ask them first and every write and
    // delete is passed on to them; the indexes of the accounts found are opened at once.
    TMavSkypeDbController(TMavSkypeControllerBase* skypeController, std::string aBaseFolder,
                          TLogMsgDelegate aLogMsgDelegate,
                          std::unique_ptr<TMessageIndexes> indexes = nullptr,
                          TFolderOwner owner = TFolderOwner::Client);

    // Rescans the base directory and copies every account folder into destFolder. An account
    // whose copy fails keeps its previous copy; the result counts both kinds.
    TCopyResult copyAllDatabases(const std::string& destFolder, const TCancelled& cancelled = {},
                                 const TSwapIn& swapIn = {});
    // Copies one account folder into destFolder (failures are logged); true when it was copied.
    bool copyDb(const std::string& skypeId, const std::string& destFolder,
                const TCancelled& cancelled = {}, std::string* error = nullptr,
                const TSwapIn& swapIn = {});
    // A connection to <baseDirectory>/<name>/main.db, not opened yet; the caller owns it.
    // Throws "Invalid skypeId" for a name that is not a plain folder name.
    std::unique_ptr<TSqliteConnection> makeDbConnection(
        const std::string& name, TSqliteConnection::Mode mode = TSqliteConnection::ReadWrite);
    // <baseDirectory>/<name>/main.db; throws "Invalid skypeId" as makeDbConnection does.
    std::string dbPath(const std::string& name) const;
    // Whether the account has a database file here (false for a name that is no valid
    // skypeId); the cache has none before its first copy.
    bool hasDatabase(const std::string& name) const;
    // The account databases were copied afresh: rescans the accounts; the index of each
    // replaced database is built again and those of new accounts are opened.
    void databasesReplaced();
    // Puts a fresh copy of an account's database in place of the current one (swap does the
    // move), with no write of this controller in between: the upload marks of the current copy
    // are carried over to the new one by GUID first, so nothing is sent to the cloud twice.
    void replaceDatabase(const std::string& skypeId, const std::string& newDbFile,
                         const std::function<void()>& swap);
    // Adds to the account's database the messages of the client's database at liveDbFile that
    // it lacks, by GUID, reading only the client's rows from shortly before the newest message
    // it has.
    struct TCatchUp {
        int64_t added = -1;  // -1: the account has no database here
        // The work itself, from the moment the account's index was at hand (at start-up it
        // may still be loading).
        std::chrono::milliseconds took{0};
    };
    TCatchUp catchUpWith(const std::string& skypeId, const std::string& liveDbFile);

    // The account folder names found by the last scan (a copy: safe while another thread
    // rescans).
    std::vector<std::string> availableSkypeHandles() const;
    const std::string& getBaseDirectory() const { return baseDirectory; }
    TMavSkypeControllerBase* getOwnerSkypeController() const { return ownerSkypeController; }

    // ---- Queries over Message rows and the look-ups of content items (mavSkypeDbQueries.cpp)
    using TMavSkypeDbControllerBase::countMessages;
    using TMavSkypeDbControllerBase::rawQueryMessages;
    std::string getParticipants(const std::string& skypeId, const std::string& chatName) override;
    std::unique_ptr<TMavContact> getContact(const std::string& skypeId,
                                            const std::string& contactHandle) override;
    int32_t countMessages(const std::string& skypeId, const TSqlCondition& where) override;
    // Logs the statement (values inlined). Look-ups run on the query's connection, or on one
    // more connection for another account.
    void queryMessages(const std::string& skypeId, const TSqlCondition& where, int64_t size,
                       int64_t skip, const TMessageRowsConsumer& consume) override;
    int32_t searchMessages(const std::string& skypeId, const TSqlCondition& where, int64_t size,
                           int64_t skip, const TMessageRowsConsumer& consume) override;
    std::optional<int64_t> searchMessagesByIndex(const std::string& skypeId,
                                                 const TMessageSearch& search,
                                                 const TMessageRowsConsumer& consume) override;
    int64_t searchMessagesFiltered(const std::string& skypeId, const TSqlCondition& where,
                                   const TMessageFilter& keep, int64_t size, int64_t skip,
                                   const TMessageRowsConsumer& consume) override;
    std::optional<int64_t> searchMessagesByQueryIndex(const std::string& skypeId,
                                                      const TMessageQuerySearch& search,
                                                      const TMessageRowsConsumer& consume) override;
    // Logs the statement; the row set keeps the connection open until it is let go.
    std::unique_ptr<TMessageRowSet> rawQueryMessages(const std::string& skypeId,
                                                     const TSqlCondition& where, int64_t size,
                                                     int64_t skip) override;
    // Statement texts. size and skip 0 mean none; a skip without a size gives "limit -1".
    static std::string MakeQueryString(const std::string& whereClause, int64_t size, int64_t skip);
    static std::string MakeCountQueryString(const std::string& whereClause);
    // Contact and participant look-ups on an open connection; statements stay prepared
    // between calls. The source must not outlive the connection.
    static std::unique_ptr<TProfileLookupSource> makeLookupSource(TSqliteConnection& connection);
    // Hands the Message rows with these ids, in this order, to consume with a search's columns,
    // read on connection (an account's database of this controller).
    void readRowsById(TSqliteConnection& connection, const std::string& skypeId,
                      const std::vector<int64_t>& ids, const TMessageRowsConsumer& consume);
    // ---- end of queries

    // ---- Writes (mavSkypeDbWrites.cpp)
    void saveMessage(const std::string& skypeId, const TNewMessage& message) override;
    // Logs "getMessageIdByGuid: " and the statement.
    int32_t getMessageIdByGuid(const std::string& skypeId, const std::string& quotedGuid) override;
    bool deleteMessages(const std::string& skypeId, const TSqlCondition& where) override;
    bool deleteMessagesByGuid(const std::string& skypeId, const std::vector<std::string>& guidList,
                              const TProgressDelegate& progress) override;
    // "update Messages set <setStatement> where <condition>" in one transaction; the rows as
    // they were before go to before when it is given.
    void updateMessages(const std::string& skypeId, const TSqlCondition& where,
                        const std::string& setStatement, const TMessageRowsConsumer& before = {});
    void markMessagesAsImported(const std::string& skypeId,
                                const std::string& messageIdList) override;
    void markMessageAsImported(const std::string& skypeId, int32_t messageId) override;
    void prepareDbForSearch(const std::string& skypeId, int32_t parcelSize,
                            const TParticipantText& participantsOf) override;
    void prepareAllDatabases(const TParticipantText& participantsOf) override;
    // ---- end of writes

  private:
    // The conversation id of a chat, or -1 when the database has no row for it.
    static int64_t getConvoIdFromChatName(TSqliteConnection& connection, const std::string& chatName);
    // Adds the conversation and chat rows of a new chat; returns the conversation's id.
    static int64_t makeNewConvoRecord(TSqliteConnection& connection, const TNewMessage& message);
    void runMessageQuery(TSqliteConnection& connection, const std::string& skypeId,
                         const TSqlCondition& where, int64_t size, int64_t skip,
                         const TMessageRowsConsumer& consume);
    // Hands the rows of stmt to consume, with look-ups on connection for the account read.
    void consumeRows(TSqliteConnection& connection, const std::string& skypeId,
                     TSqliteStatement& stmt, const TMessageRowsConsumer& consume);
    void FindAvailableSkypeHandles();
    // The database paths of the accounts found by the last scan that have a database.
    std::vector<std::string> existingDbPaths() const;
    // The account's index, or nullptr without indexes or database.
    std::shared_ptr<TMessageIndex> indexOf(const std::string& skypeId);
    // What to ask the index, on the read connection whose snapshot the rows come from.
    using TIndexQuestion = std::function<std::optional<TMessageSearchAnswer>(
        TMessageIndex& index, TSqliteConnection& connection)>;
    // Asks the account's index in agreement with the database file and its writes, then hands
    // the page's rows to consume; the count, or nothing when no index answers. times receives
    // the answer's times when given.
    std::optional<int64_t> answerByIndex(const std::string& skypeId, const TIndexQuestion& ask,
                                         const TMessageRowsConsumer& consume,
                                         std::optional<std::vector<int64_t>>* times);
    void log(const std::string& msg) const;
    // Held by every write of this controller from before its transaction begins until the
    // index was told of it, so the writes reach the index in the order they were committed
    // (a row id freed by a delete and taken by the next insert), and the agent's own writers
    // never meet each other's locks.
    std::unique_lock<std::mutex> writeTurn();
    // Commits and then tells the index (when there is one) with tell, holding indexAgreement_
    // alone in between.
    void commitForIndex(TSqliteTransaction& transaction, const std::shared_ptr<TMessageIndex>& index,
                        const std::function<void(TMessageIndex&)>& tell);
    // The newest message with this GUID stored at or after since, as the index keeps it
    // (without its body), or nullopt.
    static std::optional<TMessageIndexRow> recentRowOfGuid(TSqliteConnection& connection,
                                                           const std::vector<unsigned char>& guid,
                                                           int64_t since);

    TLogMsgDelegate LogMsg;
    TMavSkypeControllerBase* ownerSkypeController;  // not owned
    std::string baseDirectory;
    mutable std::mutex handlesMutex_;
    std::vector<std::string> AvailableSkypeHandles;  // guarded by handlesMutex_
    std::unique_ptr<TMessageIndexes> indexes_;
    const TFolderOwner owner_;
    std::mutex writeMutex_;
    // The agent's databases each keep one idle connection open while the controller lives: the
    // last connection to close moves the whole write-ahead log into the database and removes
    // it, which every operation would otherwise pay for with its own connection.
    void keepOpen(const std::string& name);
    void letGo(const std::string& name);
    std::mutex keepersMutex_;
    std::map<std::string, std::unique_ptr<TSqliteConnection>> keepers_;
    // A search answered by an index holds this shared from the start of its read snapshot until
    // the index has answered; every write that the index follows holds it alone from its commit
    // until the index has it. So the index's answer describes the very rows of the snapshot the
    // search then reads (and streams out, without the lock).
    std::shared_mutex indexAgreement_;
};
