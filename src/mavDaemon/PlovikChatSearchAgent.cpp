// Entry point of plovik-agent: one instance per user; the core, its local API and its window;
// then the event loop.
//
//   plovik-agent [visible] [start]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "agentCore.h"
#include "agentWindow.h"
#include "localApi.h"
#include "mavTimings.h"
#include "mavUtils.h"

namespace {

std::string lockFilePath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/PlovikChatSearch.lock";
    return getMyAppDataLocation() + "PlovikChatSearch.lock";
}

// The off-screen platform has no tray and no window manager; its notices about that are noise.
void dropPlatformNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const char* const noise[] = {"propagateSizeHints", "systemTrayWindowChanged"};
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
    // Without a display the agent still runs: Qt then draws off screen.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QLockFile instanceLock(QString::fromStdString(lockFilePath()));
    instanceLock.setStaleLockTime(0);
    if (!instanceLock.tryLock(0))
        return 0;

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
    core.StartUp();
    if (!core.Terminating())
        QApplication::exec();
    return core.ExitCode();
}
