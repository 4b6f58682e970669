// Entry point of plovik-agent: one instance per user; the core, its local API and its window;
// then the event loop.
//
//   plovik-agent [visible] [start]
//   plovik-agent --help | --version
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "agentCore.h"
#include "agentWindow.h"
#include "localApi.h"
#include "mavMemory.h"
#include "mavSecondStart.h"
#include "mavTimings.h"
#include "mavUtils.h"

namespace {

#ifndef PLOVIK_VERSION
#error "PLOVIK_VERSION (the project's version) must be defined by the build"
#endif
static_assert(std::string_view(PLOVIK_VERSION) == AGENT_VERSION,
              "the agent's version must be the project's version");

// The single-instance lock and, beside it, the socket a second start asks the running agent on.
std::string runtimeFilePath(const char* suffix) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/PlovikChatSearch" + suffix;
    return getMyAppDataLocation() + "PlovikChatSearch" + suffix;
}

std::string lockFilePath() {
    return runtimeFilePath(".lock");
}

std::string secondStartSocketPath() {
    return runtimeFilePath(".sock");
}

void printUsage() {
    std::cout << "Usage: plovik-agent [visible] [start]\n"
                 "       plovik-agent --help | --version\n"
                 "\n"
                 "Plovik Chat Search Agent " PLOVIK_VERSION
                 ": searches your chat history for the Plovik Chat Search\n"
                 "page and serves that page at "
              << SearchPageUrl()
              << "\n"
                 "\n"
                 "  visible     show the agent's window with its activity log, and print the log\n"
                 "              on standard output\n"
                 "  start       start the chat client once the agent is up\n"
                 "  --help      print this help and exit\n"
                 "  --version   print the version and exit\n"
                 "\n"
                 "\"visible\" and \"start\" may be written in any letter case; other words are\n"
                 "ignored. One agent runs per user: a second start asks the running agent to show\n"
                 "itself (its window in visible mode, else the search page in your browser).\n"
                 "\n"
                 "Environment: PLOVIK_HTTP_PORT (the port, default 8028), APPDATA (the folder\n"
                 "holding Skype/ and PlovikChatSearch/, default ~/.local/share),\n"
                 "PLOVIK_SKYPE_CLIENT (the chat client program), PLOVIK_VENDOR_URL.\n"
                 "See plovik-agent(1).\n";
}

// --help and --version answer and end the program; any other argument that starts with "--" is
// a mistake. Every other word (with one dash or none) is left to the agent, which reads
// "visible" and "start" and ignores the rest. Returns the exit status when the program ends here.
std::optional<int> answerOptions(int argc, char** argv) {
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h")
            help = true;
        else if (arg == "--version" || arg == "-V")
            version = true;
        else if (arg.substr(0, 2) == "--") {
            std::cerr << "plovik-agent: unknown option '" << arg << "'\nTry 'plovik-agent --help'."
                      << std::endl;
            return 2;
        }
    }
    if (help)
        printUsage();
    else if (version)
        std::cout << "plovik-agent (" << AGENT_PRODUCT << ") " << PLOVIK_VERSION << std::endl;
    else
        return std::nullopt;
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// Another agent runs for this user: ask it to show itself and say what it did.
int askRunningAgent() {
    const TSecondStartReply reply =
        AskRunningAgentToShow(secondStartSocketPath(), std::chrono::seconds(15));
    if (!reply.answered) {
        std::cerr << "plovik-agent: an agent already runs for this user but did not answer ("
                  << reply.error << ")" << std::endl;
        return 1;
    }
    std::cout << reply.text << std::endl;
    return 0;
}

// The off-screen platform has no tray, no window manager and no desktop services; its notices
// about that are noise.
void dropPlatformNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const char* const noise[] = {"propagateSizeHints", "systemTrayWindowChanged",
                                        "This plugin does not support"};
    for (const char* n : noise)
        if (message.contains(QLatin1String(n)))
            return;
    std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
}

// SIGTERM (every log-out), SIGINT and SIGHUP close the agent the orderly way: the handler only
// writes the signal's number into a pipe that the main thread watches.
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &number, 1);
}

void closeOnSignals(TAgentCore& core, QObject& parent) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &parent);
    QObject::connect(notifier, &QSocketNotifier::activated, &parent, [&core] {
        unsigned char number = 0;
        while (::read(signalPipe[0], &number, 1) == 1)
            core.CloseNow(std::string("Received ") + (number == SIGTERM  ? "SIGTERM"
                                                     : number == SIGINT ? "SIGINT"
                                                                        : "SIGHUP") +
                          ", closing");
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A terminal or pipe that went away costs the mirrored log lines, not the agent.
    std::signal(SIGPIPE, SIG_IGN);
}

// One thread and one descriptor per connection: the usual soft limit of 1,024 descriptors
// would run out long before the bound on connections.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> status = answerOptions(argc, argv))
        return *status;
    FixMallocThresholds();

    // Without a display the agent still runs: Qt then draws off screen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QLockFile instanceLock(QString::fromStdString(lockFilePath()));
    instanceLock.setStaleLockTime(0);
    if (!instanceLock.tryLock(0)) {
        if (instanceLock.error() == QLockFile::LockFailedError)
            return askRunningAgent();
        std::cerr << "plovik-agent: cannot take the single-instance lock " << lockFilePath()
                  << (instanceLock.error() == QLockFile::PermissionError ? ": permission denied"
                                                                         : ": unknown error")
                  << std::endl;
        return 1;
    }

    qInstallMessageHandler(dropPlatformNoise);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(AGENT_PRODUCT);
    QApplication::setApplicationDisplayName(AGENT_PRODUCT);

    raiseOpenFileLimit();
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    TTimings timings;
    if (const char* text = std::getenv("PLOVIK_TIMINGS"); text && *text) {
        // Meant for tests, which set it on purpose: a mistake in it is theirs to see at once.
        const std::string error = ParseTimings(text, timings);
        if (!error.empty()) {
            std::cerr << "PLOVIK_TIMINGS: " << error << " (known: " << TimingNames() << ")"
                      << std::endl;
            return 2;
        }
    }
    TAgentCore core(arguments, {}, timings);
    core.SetListener(MakeLocalApi(core));
    TAgentWindow window(core);
    closeOnSignals(core, app);
    // Listening before start-up: a second start meanwhile is answered once the loop runs.
    TSecondStartListener secondStarts(secondStartSocketPath(), [&core, &window] {
        const std::string line = ShowRunningAgent(window, !INVISIBLE_MODE, SearchPageUrl());
        core.LogStr("Second start: " + line);
        return line;
    });
    std::string listenError;
    const bool listening = secondStarts.Listen(listenError);
    core.StartUp();
    if (!listening && !core.Terminating())
        core.LogStr("A second start cannot reach this agent: " + listenError);
    if (!core.Terminating())
        QApplication::exec();
    return core.ExitCode();
}
