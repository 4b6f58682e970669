// What the local API may ask of the agent's core, one narrow view per group of routes, and what
// the core asks of the listener that serves them. The route groups depend on these only, so a
// group can be served and tested over a stand-in of its view.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavDelegates.h"

// The status and lifecycle routes: the agent and the chat client, the cache's preparation,
// the log, the close.
class IStatusService {
  public:
    virtual ~IStatusService() = default;
    virtual void LogStr(const std::string& message) = 0;
    // The "/info" document (indented JSON).
    virtual std::string GetInfoJson() = 0;
    // {"attachStatus", "currentHandle", "currentName"}.
    virtual std::string GetSkypeStatusJson() = 0;
    virtual std::string GetAttachmentStatus() = 0;
    // The web application's folder as "/hello" names it ("\\"-separated, with a trailing one);
    // SaveConfig keeps it.
    virtual void SetAppInstallationFolder(const std::string& folder) = 0;
    virtual void SaveConfig() = 0;
    // Claims and starts the copy of the client's databases into the cache; false while one is
    // pending or running.
    virtual bool RequestPrepare() = 0;
    // The participants pass over the cached messages: what asking for it started.
    enum class TPassStart { Started, StillPreparing, StartingClient, NotAttached };
    struct TPassRequest {
        TPassStart outcome;
        std::string attachStatus;  // with NotAttached
    };
    virtual TPassRequest RequestParticipantsPass() = 0;
    // Stops the chat client, waiting at most seconds; false when it still runs.
    virtual bool StopClient(int seconds) = 0;
    virtual void StartClient() = 0;
    // The close of "/bye": the agent ends about a second later.
    virtual void ShutDown() = 0;
    // The log's newest lines, oldest first.
    virtual std::vector<std::string> LogViewLines() const = 0;
};

// A request the core cannot answer as asked: answered 400 with the message.
class TBadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A request naming what the agent does not have (an account): answered 404 with the message.
class TNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The message search.
class ISearchService {
  public:
    virtual ~ISearchService() = default;
    // The account the client is signed in to as last read; empty when none is known.
    virtual std::string KnownSkypeHandle() = 0;
    struct TSearch {
        std::string skypeId, text, people;
        // The query language's search; when not blank it is the search instead of text.
        std::string query;
        int64_t afterDate = 0, beforeDate = 0, skip = 0, size = 0;
    };
    // The matches counted per calendar period of the agent's time zone, from the oldest
    // match's period to the newest's, oldest first, empty periods included; from and to (the
    // next period's start) in Unix milliseconds.
    enum class TTimelineUnit { Year, Month, Day };
    struct TTimelineBucket {
        int64_t from = 0, to = 0, count = 0;
    };
    // The most periods a timeline has; a longer one is refused with TBadRequest.
    static constexpr int64_t kMaxTimelineBuckets = 4000;
    virtual std::vector<TTimelineBucket> SearchTimeline(const TSearch& search,
                                                        TTimelineUnit unit) = 0;
    // Writes the search's answer ({"items": [...], "count": n}, and "timeline" after the count
    // when one is given) into sink as its rows are read. Throws before writing anything when
    // the search cannot run.
    virtual void WriteSearchAnswer(const TSearch& search, const TTextSink& sink,
                                   const std::vector<TTimelineBucket>* timeline) = 0;
};

// Conversations read as conversations: the chats, a message among its neighbours, a chat page
// by page, and exports of a search, a chat or a message's neighbourhood. Chats are named by
// their chat name, messages by the url of their search item.
class IBrowseService {
  public:
    virtual ~IBrowseService() = default;
    virtual std::string KnownSkypeHandle() = 0;
    // {"items": [...], "chat": {...}, "hasEarlier", "hasLater"}, the items oldest first;
    // nullopt when no message has url.
    virtual std::optional<std::string> MessageContextJson(const std::string& skypeId,
                                                          const std::string& url, int64_t before,
                                                          int64_t after) = 0;
    // {"items": [{"name", "title", "participants", "messages", "lastTimeStamp"}], "count"}.
    virtual std::string ChatListJson(const std::string& skypeId, const std::string& text,
                                     int64_t skip, int64_t size) = 0;
    // {"items": [...], "chat": {...}, "hasEarlier"}, the items newest first, older than
    // beforeTimeStamp (Unix milliseconds; 0: the newest); nullopt for an unknown chat.
    virtual std::optional<std::string> ChatMessagesJson(const std::string& skypeId,
                                                        const std::string& name,
                                                        int64_t beforeTimeStamp, int64_t size) = 0;
    enum class TExportFormat { Csv, Html, Txt };
    struct TExport {
        TExportFormat format = TExportFormat::Csv;
        // What is exported: the chat when chatName is set, else the neighbourhood of url when
        // that is set, else every match of the search.
        ISearchService::TSearch search;
        std::string chatName, url;
        int64_t before = 20, after = 20;
    };
    // Whether the export names something there (a chat or message); a search always is.
    virtual bool ExportSourceExists(const TExport& request) = 0;
    // Writes the export into sink as the messages are read, newest first (a context oldest
    // first). Throws before writing anything when it cannot run.
    virtual void WriteExport(const TExport& request, const TTextSink& sink) = 0;
};

// The message delete: one at a time, the tray busy meanwhile.
class IDeleteService {
  public:
    virtual ~IDeleteService() = default;
    virtual void LogStr(const std::string& message) = 0;
    // Claims the delete; false while another runs. EndDelete releases it.
    virtual bool BeginDelete() = 0;
    virtual void EndDelete() = 0;
    // Deletes the messages with these GUIDs (from folder when manualLocation, else from the live
    // and the cached database), then their cloud copies when signed in. Throws with the reason
    // when not everything was deleted: TNotFound for an account without a database and
    // TBadRequest before anything is touched, a plain error with what was and was not deleted.
    virtual void DeleteMessagesByGuid(const std::string& skypeId, std::vector<std::string> guids,
                                      bool manualLocation, const std::string& folder) = 0;
    // The messages of a time range (a bound of 0 or less is open; TBadRequest when both are),
    // and their cloud copies; throws as DeleteMessagesByGuid does.
    virtual void DeleteMessagesInRange(const std::string& skypeId, int64_t afterDate,
                                       int64_t beforeDate) = 0;
};

// Chats opened and calls placed in the chat client.
class IChatService {
  public:
    virtual ~IChatService() = default;
    virtual void LogStr(const std::string& message) = 0;
    // Calls the maker's support account.
    virtual void CallSupport() = 0;
    // Opens the chat whose name holds chatName (or starts one with that contact), starting the
    // client first when it does not run; the work follows on the main thread.
    virtual void OpenChat(const std::string& chatName) = 0;
};

// The cloud backup.
class ICloudService {
  public:
    virtual ~ICloudService() = default;
    // Takes the credentials (JSON text), saves them, and signs in with them, waiting for the
    // attempt at most the cloud's answer time; answers the credentials as kept, secrets masked.
    virtual std::string SetCredentials(const std::string& json) = 0;
    // "/sync/start" and "/sync/stop".
    virtual void StartImport() = 0;
    virtual void StopImport() = 0;
    // Sends text to the service's test route; answers what it sent back.
    virtual std::string SendTest(const std::string& text) = 0;
};

// The listener the core starts when it is up and stops first when it closes, so that no
// request is served while the controllers are made or after they went.
class IAgentListener {
  public:
    virtual ~IAgentListener() = default;
    // Throws with a readable message when it cannot listen on port.
    virtual void Activate(int port) = 0;
    virtual void Deactivate() = 0;
};
