// A stand-in for every view of the core that the local API is served over: each call is
// written down by name, and the answers are small fixed ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agentServices.h"

// Implements all six service interfaces in one object, so a single instance can be handed to every
// Add...Routes call and a test can read one shared log of what the routes asked for.
class RecordingCore : public IStatusService,
                      public ISearchService,
                      public IDeleteService,
                      public IChatService,
                      public ICloudService,
                      public IBrowseService {
  public:
    // Calls in the order they happened, each a bare name or a name followed by the arguments that
    // matter, such as "deleteGuids alice 2"; tests clear it before a request and compare it whole,
    // so an extra or reordered entry fails.
    std::vector<std::string> calls;

    // Logging records nothing, so log lines written by a handler never appear in the expected call
    // lists.
    void LogStr(const std::string&) override {}
    std::string GetInfoJson() override { return note("info", "{}"); }
    std::string GetSkypeStatusJson() override { return note("skypeStatus", "{}"); }
    std::string GetAttachmentStatus() override { return note("attachStatus", "Success"); }
    void SetAppInstallationFolder(const std::string& f) override { calls.push_back("folder " + f); }
    void SaveConfig() override { calls.push_back("save"); }
    bool RequestPrepare() override { return note("prepare", true); }
    TPassRequest RequestParticipantsPass() override {
        // Answers Started with empty text, the outcome the /prepare2 handler turns into a 200
        // reply.
        return note("participants", TPassRequest{TPassStart::Started, ""});
    }
    bool StopClient(int) override { return note("stop", true); }
    void StartClient() override { calls.push_back("start"); }
    void ShutDown() override { calls.push_back("bye"); }
    // These two getters leave no entry, which is why "/log" expects an empty call list.
    std::vector<std::string> LogViewLines() const override { return {"a line"}; }
    std::string KnownSkypeHandle() override { return "alice"; }
    std::vector<TTimelineBucket> SearchTimeline(const TSearch&, TTimelineUnit) override {
        return note("timeline", std::vector<TTimelineBucket>{});
    }
    void WriteSearchAnswer(const TSearch& s, const TTextSink& sink,
                           const std::vector<TTimelineBucket>*) override {
        // Records the parsed skypeId and text, so "search alice hi" shows that the route passed
        // the request fields through.
        calls.push_back("search " + s.skypeId + " " + s.text);
        // Gives the route a fixed body to send; on JSONP routes the test checks that the sent body
        // starts with "mCallback(".
        sink(R"({"items": [], "count": 0})");
    }
    bool BeginDelete() override { return note("beginDelete", true); }
    void EndDelete() override { calls.push_back("endDelete"); }
    void DeleteMessagesByGuid(const std::string& id, std::vector<std::string> g, bool,
                              const std::string&) override {
        // Only the number of guids is kept: a list of "a" and "b" gives "deleteGuids alice 2".
        calls.push_back("deleteGuids " + id + " " + std::to_string(g.size()));
    }
    void DeleteMessagesInRange(const std::string& id, int64_t, int64_t) override {
        calls.push_back("deleteRange " + id);
    }
    void CallSupport() override { calls.push_back("callSupport"); }
    void OpenChat(const std::string& name) override { calls.push_back("openChat " + name); }
    std::string SetCredentials(const std::string&) override { return note("credentials", "{}"); }
    void StartImport() override { calls.push_back("importStart"); }
    void StopImport() override { calls.push_back("importStop"); }
    std::string SendTest(const std::string& t) override { return note("test", t); }
    std::optional<std::string> MessageContextJson(const std::string&, const std::string& url,
                                                  int64_t, int64_t) override {
        // The url is part of the entry, so one log can tell apart requests for different messages.
        return note("context " + url, std::optional<std::string>("{}"));
    }
    std::string ChatListJson(const std::string&, const std::string&, int64_t, int64_t) override {
        return note("chats", std::string("{}"));
    }
    std::optional<std::string> ChatMessagesJson(const std::string&, const std::string& name,
                                                int64_t, int64_t) override {
        return note("chatMessages " + name, std::optional<std::string>("{}"));
    }
    bool ExportSourceExists(const TExport&) override { return note("exportSource", true); }
    void WriteExport(const TExport&, const TTextSink& sink) override {
        calls.push_back("export");
        // Writes one CRLF-ended CSV line through the sink, so an export route has a body to pass
        // on.
        sink("a,b\r\n");
    }

  private:
    // Records the name, then returns value unchanged, so a getter can log and answer in one
    // expression; T is deduced from value, so a literal comes back as const char* and the
    // override's return type converts it.
    template <class T>
    T note(const std::string& name, T value) {
        calls.push_back(name);
        return value;
    }
};
