// Entry point of plovik-agent: one instance per user, then the main window's event loop.
//
//   plovik-agent [visible] [start]
#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <QStandardPaths>
#include <cstdlib>
#include <iostream>

#include "Unit1.h"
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

    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    TForm1 form(arguments);
    form.FormCreate();
    if (!form.Terminating())
        QApplication::exec();
    return 0;
}
