// TAgentWindow: the agent's main window and main controller. It owns the HTTP listener, the tray
// icon, the timers and the chat-client controller, and holds the state the request handlers
// share. Method bodies are spread by concern:
//   agentWindow.cpp        start-up, shut-down, timers
//   agentLog.cpp     activity log
//   agentConfig.cpp  configuration file
//   agentTray.cpp    tray icon, balloons, hint, menu
//   agentWarnings.cpp  the warning queue
//   agentChat.cpp    chat action endpoints and contact authorisation
//   agentRoutes.cpp    route table and HTTP conventions
//   agentStatus.cpp  status, information and lifecycle endpoints
//   agentSearch.cpp  message search endpoint
//   agentCloud.cpp   cloud connection, history import, cloud endpoints
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SkypeApi.h"
#include "mavDbCopier.h"
#include "mavDelegates.h"
#include "mavStreamedReply.h"
#include "mavTimings.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

class QAction;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class TMavCredentials;
class TMavHistoryImporter;
class TNimboController;
class TConsoleMirror;
class TDesktopNotifier;
class TMavHttpServer;
class TMavSkypeController;
class TOriginPolicy;

inline constexpr const char* AGENT_VERSION = "3.0.40";
inline constexpr const char* AGENT_PRODUCT = "Plovik Chat Search Agent";
inline constexpr const char* JSONP_CALLBACK = "mCallback";
inline constexpr int DEFAULT_HTTP_PORT = 8028;
inline constexpr int DEFAULT_IMPORT_PARCEL_SIZE = 100;
// The vendor web site when $PLOVIK_VENDOR_URL does not name another.
inline constexpr const char* DEFAULT_VENDOR_URL = "https://www.plovik.example";
// Longest log line kept; longer messages are cut with a marker.
inline constexpr size_t MAX_LOG_LINE_BYTES = 4000;
// Lines the log view (and "/log") keep: the newest ones.
inline constexpr size_t MAX_LOG_VIEW_LINES = 5000;
// Most bytes of a request value that an error reply or a log line repeats.
inline constexpr size_t MAX_ECHO_BYTES = 200;

// The configuration text with the values of "apiSecret" and "accessToken" masked.
std::string MaskConfigSecrets(const std::string& text);

// Opens the vendor web site's "/settings" page in the user's browser; false when no browser
// took it. Needs no cloud credentials.
bool VisitConfigPage();

// Process-wide switches.
extern std::atomic<bool> INVISIBLE_MODE;
extern std::atomic<bool> AUTOSTART_SKYPE;
extern std::atomic<bool> IMPORT_TO_NIMBO;

class TAgentWindow : public QMainWindow {
    Q_OBJECT

  public:
    using SkypeFactory = std::function<std::unique_ptr<ISkype>()>;
    using HandlerFn = void (TAgentWindow::*)(const httplib::Request&, bool, httplib::Response&);

    // One row of the route table.
    struct TRoute {
        enum Match { Exact, Contains } match;
        const char* path;
        HandlerFn handler;  // nullptr: routing ends with an untouched reply
        bool returnJsonP;
    };
    static const std::vector<TRoute>& RouteTable();
    // The route a path takes; nullptr for an unknown path.
    static const TRoute* FindRoute(const std::string& path);

    // skypeFactory makes the chat-client component; empty means the socket component that
    // talks to the real client program. timings holds every interval the agent waits.
    explicit TAgentWindow(QStringList arguments, SkypeFactory skypeFactory = {},
                    const TTimings& timings = {});
    const TTimings& timings() const { return timings_; }
    ~TAgentWindow() override;

    // --- start-up and shut-down
    void StartUp();
    // True once start-up decided that the agent ends (e.g. no client installed).
    bool Terminating() const { return terminating_; }
    // The process's exit status: 0, or 1 when the agent could not serve its API.
    int ExitCode() const { return exitCode_; }
    // The orderly close of "/bye" without its one-second wait (SIGTERM, SIGINT, SIGHUP).
    void CloseNow(const std::string& reason);
    void GoInvisible();
    void ClockTimerTimer();
    void ShutDown();
    void ByeTimerTimer();
    void CloseAgent();
    // The component's attachment event: re-attach when the client becomes available.
    void SkypeAttachmentStatus(ISkype* sender, TAttachmentStatus status);

    // --- activity log
    // Messages longer than MAX_LOG_LINE_BYTES are cut with a marker; the view keeps the newest
    // MAX_LOG_VIEW_LINES lines. Never blocks on the terminal in visible mode.
    void LogStr(const std::string& msg);
    void ClearLog();
    std::vector<std::string> LogViewLines() const;
    std::string LogFilePath() const;

    // --- configuration
    void LoadConfig();
    void SaveConfig();
    std::string GetConfigFilePath();
    std::string fGetDataFolder();

    // --- tray
    void ShowTrayMessage(const std::string& aTitle, const std::string& aMessage);
    void UpdateTrayHint(const std::string& aHint);
    // Image 1 (busy) and image 0 (available).
    void ShowAsBusy();
    void ShowAsAvailable();
    // Progress of a delete: "delete" selects one of the ten progress images, "deletenimbo" the
    // icon's standard image; the hint tells the percentage in steps of five.
    void UpdateProgress(const std::string& kind, double percent);
    std::string TrayHint() const;
    int TrayImageIndex() const;
    // A balloon was clicked: runs the click action, which the first warning shown sets.
    void BalloonClicked();
    // The icon's menu: "Configuration..." and "Start Skype".
    void OpenConfigurationClicked();
    void StartClientClicked();
    TDesktopNotifier* Notifier() const { return notifier_; }

    // --- warning queue: one balloon at most every WarningTimer run, by priority. Any thread
    // may queue (the code is not used); the queue itself lives on the main thread.
    void QueueWarnComputerNotApprovedForNimbo(int code, const std::string& aMessage);
    void QueueWarnSkypeAccountNotApprovedForNimbo(int code, const std::string& aMessage);
    void QueueWarnNimboSigninFailed(int code, const std::string& aMessage);
    void QueueWarnNimboTransmissionFailed(int code, const std::string& aMessage);
    void QueueWarnWillTransmit(int code, const std::string& aMessage);
    void ShowWarnings();
    void WarningTimerTimer();

    // --- HTTP conventions
    void ConnectionOpened();
    void RouteRequest(const httplib::Request& request, httplib::Response& response);
    void RouteOtherMethod(const httplib::Request& request, httplib::Response& response);
    void HandleOptions(const httplib::Request& request, httplib::Response& response);
    void HandleGet_UnknownCommand(const httplib::Request& request, httplib::Response& response);
    void SetResponseHeaders(httplib::Response& response, bool json = true);
    std::string MakeJsonP(const httplib::Request& request, const std::string& json);
    std::string GetRequestBody(const httplib::Request& request, bool fromUrl);
    // The text GetRequestBody returns, without copying it; valid while the request is.
    static std::string_view RequestJsonText(const httplib::Request& request, bool fromUrl);
    // Answers with the JSON that produce writes (in JSONP form on a JSONP route), status 200.
    // An answer too long to hold at once is sent as it is written (see mavStreamedReply.h);
    // an error before the first byte is thrown here, a later one logged as "<name>(): ...".
    void ServeJsonAnswer(const httplib::Request& request, bool returnJsonP,
                         httplib::Response& response, const char* name, TReplyProducer produce);
    // The port the plain listener uses: $PLOVIK_HTTP_PORT, else 8028.
    static int HttpPort();
    // $PLOVIK_VENDOR_URL, else DEFAULT_VENDOR_URL.
    static std::string VendorUrl();

    // --- endpoints (the returnJsonP argument is ignored by routes without a JSONP form)
    void HandlePost_Hello(const httplib::Request& request, bool returnJsonP,
                          httplib::Response& response);
    void HandleGet_DbCloseAll(const httplib::Request& request, bool returnJsonP,
                              httplib::Response& response);
    void HandleGet_Info(const httplib::Request& request, bool returnJsonP,
                        httplib::Response& response);
    void HandleGet_Prepare(const httplib::Request& request, bool returnJsonP,
                           httplib::Response& response);
    void HandleGet_SkypeStatus(const httplib::Request& request, bool returnJsonP,
                               httplib::Response& response);
    void HandleGet_SkypeStatusTxt(const httplib::Request& request, bool returnJsonP,
                                  httplib::Response& response);
    void HandleGet_SkypeStop(const httplib::Request& request, bool returnJsonP,
                             httplib::Response& response);
    void HandleGet_SkypeStart(const httplib::Request& request, bool returnJsonP,
                              httplib::Response& response);
    void HandleGet_Bye(const httplib::Request& request, bool returnJsonP,
                       httplib::Response& response);
    void HandleGet_Log(const httplib::Request& request, bool returnJsonP,
                       httplib::Response& response);
    void HandlePost_SkypeMessageSearch(const httplib::Request& request, bool returnJsonP,
                                       httplib::Response& response);
    void HandlePost_SkypeMessageDelete(const httplib::Request& request, bool returnJsonP,
                                       httplib::Response& response);
    void HandleGet_PrepareParticipants(const httplib::Request& request, bool returnJsonP,
                            httplib::Response& response);
    void ParticipantsTimerTimer();
    // The component's message event: a message sent or received goes into the cache.
    void SkypeMessageStatus(ISkype* sender, IChatMessagePtr pMessage, TChatMessageStatus Status);
    void HandleGet_SkypeCallSupport(const httplib::Request& request, bool returnJsonP,
                                    httplib::Response& response);
    void HandleGet_SkypeNewChat(const httplib::Request& request, bool returnJsonP,
                                httplib::Response& response);
    void HandleGet_SkypeConversationOpen(const httplib::Request& request, bool returnJsonP,
                                         httplib::Response& response);

    // --- chat actions
    // Opens the requested chat, starting the client first when it does not run; the wait for
    // the client runs on a worker, the chat work on the main thread.
    void CreateChatTimerTimer();
    // The component's contact-authorisation event: the maker's two accounts are let in.
    void SkypeUserAuthRequest(ISkype* sender, IUserPtr user);
    std::string CreateChatNameValue() const;
    std::string CreateChatStartTextValue() const;

    std::string GetInfoJson();
    void AddPageState(nlohmann::ordered_json& info);  // agentPageState.cpp
    void noteCloudProblem(const char* kind);
    std::string GetSkypeStatusJson();
    std::string GetAttachmentStatus();
    void PrepareTimerTimer();

    // --- cloud (agentCloud.cpp). The network work runs on the cloud controller's worker; what
    // it changes here (timers, counters, the importer) is changed on the main thread.
    // One connection attempt; done runs on the main thread once it has ended, whichever way.
    void ConnectToNimboTimerAction(std::function<void()> done = {});
    void NimboConnectTimerTimer();
    // One parcel of history (the timer's step; also the "Import a parcel" button).
    void HistoryImportTimerAction();
    void HistoryImportTimerTimer();
    void ImportParcelClicked();
    void HandlePost_Credentials(const httplib::Request& request, bool returnJsonP,
                                httplib::Response& response);
    void HandleGet_NimboImportStart(const httplib::Request& request, bool returnJsonP,
                                    httplib::Response& response);
    void HandleGet_NimboImportStop(const httplib::Request& request, bool returnJsonP,
                                   httplib::Response& response);
    void HandlePost_Test(const httplib::Request& request, bool returnJsonP,
                         httplib::Response& response);
    // The cloud controller (none until the first connection attempt with credentials). The
    // agent profile of its last sign-in is its agent().
    std::shared_ptr<TNimboController> nimboController() const;
    TMavHistoryImporter* historyImporter() const { return HistoryImporter.get(); }
    int32_t importParcelSizeValue() const;

    TMavSkypeController* skypeController() const { return SkypeController.get(); }

    // --- shared state (guarded by stateMutex_ where strings are involved)
    bool prepared = false;
    int32_t importParcelSize = 0;
    // Claimed by the "/prepare" request that starts a preparation, released when it ends.
    std::atomic<bool> Preparing{false};
    std::atomic<bool> Deleting{false};
    std::string installationFolderValue() const;
    void setInstallationFolder(const std::string& folder);
    std::string appInstallationFolderValue() const;
    std::string lastErrorValue() const;
    bool preparedValue() const;

    // Timers (all on the main thread).
    QTimer* ClockTimer = nullptr;
    QTimer* ByeTimer = nullptr;
    QTimer* PrepareTimer = nullptr;
    QTimer* ParticipantsTimer = nullptr;
    QTimer* WarningTimer = nullptr;
    QTimer* CreateChatTimer = nullptr;
    QTimer* NimboConnectTimer = nullptr;
    QTimer* HistoryImportTimer = nullptr;

    // The tray icon's menu.
    QMenu* trayMenu = nullptr;
    QAction* openConfigurationAction = nullptr;
    QAction* startClientAction = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;

  private:
    void createWindow();
    void createTimers();
    void createTray();
    void selectImage(int index);
    // Hands a change of the icon's image and/or hint to the main thread. With onlyWhenChanged
    // a change that would show what the last one handed over shows already is dropped.
    void postTrayChange(std::optional<int> image, std::optional<std::string> hint,
                        bool onlyWhenChanged, const char* name);
    // Runs fn on the main thread without waiting (directly when already there). Errors fn
    // throws are logged as "<name>(): <message>".
    void runOnMainThread(std::function<void()> fn, const char* name = "runOnMainThread");
    // Runs fn, logging what it throws as "<name>(): <message>": the entries that Qt calls
    // (timers, posted work, events) let nothing escape.
    void Guarded(const char* name, const std::function<void()>& fn);
    // The end of a preparation, on the main thread.
    void PrepareFinished(const TCopyResult& result);
    // Refuses requests a browser sends from a site that may not use the agent (403), and names
    // the allowed origin in the CORS answer. False when the request was refused.
    bool AdmitOrigin(const httplib::Request& request, httplib::Response& response);
    void NameAllowedOrigin(const httplib::Request& request, httplib::Response& response);
    // Runs a handler's work; an error is logged as "<name>(): <message>" and answered with
    // status 500 and the message as body, keeping the headers already added.
    void RunHandler(const char* name, httplib::Response& response,
                    const std::function<void()>& work);
    void setLastError(const std::string& message);

    QStringList arguments_;
    SkypeFactory skypeFactory_;
    const TTimings timings_;
    bool terminating_ = false;
    int exitCode_ = 0;
    bool closed_ = false;
    // The copy of a preparation runs here, off the main thread; its end is posted back. The
    // second preparation (the participants of every message) has a worker of its own.
    std::thread prepareWorker_;
    std::thread participantsWorker_;
    bool indexing_ = false;  // main thread only

    mutable std::mutex stateMutex_;
    std::string cloudProblem_;  // the cloud's last warning as a kind, "" once signed in
    std::string installationFolder;
    std::string appInstallationFolder;
    std::string lastError;
    std::string lastGuid;
    std::unique_ptr<TMavCredentials> loadedCredentials;
    std::vector<std::string> allowedOrigins;  // "allowedOrigins" of the configuration
    std::shared_ptr<const TOriginPolicy> originPolicy_;

    // Log: the view's lines are kept here (the widget mirrors them); file writes are serialised.
    mutable std::mutex logMutex_;
    std::deque<std::string> logLines_;
    std::vector<std::string> pendingView_;
    bool viewFlushScheduled_ = false;
    void flushLogView();
    std::unique_ptr<TConsoleMirror> console_;  // visible mode: the log on standard output
    std::mutex configMutex_;

    QPlainTextEdit* logView = nullptr;
    QPushButton* importButton = nullptr;
    QSystemTrayIcon* trayIcon = nullptr;
    TDesktopNotifier* notifier_ = nullptr;
    mutable std::mutex trayMutex_;
    std::string trayHint_;
    int trayImageIndex_ = 0;
    // What the last change handed to the main thread leaves on the icon (under trayPostMutex_).
    std::mutex trayPostMutex_;
    struct {
        int image = 0;
        std::string hint;
    } trayPosted_;

    // The warning queue and the balloon click action: main thread only.
    bool warnComputerNotApprovedForNimbo_Ready = false;
    std::string warnComputerNotApprovedForNimbo_Msg;
    bool warnSkypeAccountNotApprovedForNimbo_Ready = false;
    std::string warnSkypeAccountNotApprovedForNimbo_Msg;
    bool warnNimboSigninFailed_Ready = false;
    std::string warnNimboSigninFailed_Msg;
    bool warnNimboTransmissionFailed_Ready = false;
    std::string warnNimboTransmissionFailed_Msg;
    bool warnWillTransmit_Ready = false;
    std::string warnWillTransmit_Msg;
    int32_t nimboTransmissionFailedCount = 0;
    int32_t computerNotApprovedCount = 0;
    std::function<void()> balloonClickAction_;

    // Chat actions. The name and text are written by listener threads (under stateMutex_).
    std::string CreateChat_ChatName;
    std::string CreateChat_StartText;
    void setCreateChat(const std::string& chatName);
    // The chat work of CreateChatTimerTimer, on the main thread, with the client up.
    void CreateChat();
    // Starts the client for a chat request and waits for it off the main thread; the chat
    // work follows on the main thread. At most one runs; a request meanwhile joins it.
    std::thread chatWorker_;
    bool chatWaitRunning_ = false;  // main thread only

    // Cloud. NimboController is set and freed on the main thread, read anywhere under
    // stateMutex_. While loadedCredentialsAreControllers_ holds, the controller was made from
    // loadedCredentials and its sign-ins fill them in too.
    void connectToNimbo(std::function<void()> then);
    // Hands work to the main thread for the cloud controller; nothing runs once the form closed.
    void postCloudWork(std::function<void()> fn);
    std::shared_ptr<TNimboController> NimboController;
    std::unique_ptr<TMavHistoryImporter> HistoryImporter;  // main thread only
    bool loadedCredentialsAreControllers_ = false;         // under stateMutex_
    // Set first thing at close: listeners waiting for the cloud stop waiting.
    std::atomic<bool> cloudClosing_{false};
    // Counts "/sync/stop" requests: an attempt under way when one came leaves the timer off.
    std::atomic<uint64_t> importStops_{0};

    std::unique_ptr<TMavHttpServer> httpListener_;
    std::unique_ptr<TMavSkypeController> SkypeController;
};
