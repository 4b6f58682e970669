// The tray icon: the core's image and hint, its balloons, and the menu.
#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>

#include "agentCore.h"
#include "agentWindow.h"
#include "mavDesktopNotifier.h"
#include "mavTrayImages.h"

bool OpenInBrowser(const std::string& address) {
    const QUrl url(QString::fromStdString(address));
    // The desktop's own way first; a platform without one (off screen) still has xdg-open.
    return QDesktopServices::openUrl(url) ||
           QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString()});
}

// Unlike OpenInBrowser, this has no xdg-open fallback; the address is VendorUrl() with "/settings"
// appended.
bool VisitConfigPage() {
    return QDesktopServices::openUrl(
        QUrl(QString::fromStdString(VendorUrl() + "/settings")));
}

void TAgentWindow::createTray() {
    // The icon starts with image 0 until the core's trayChanged signal sets another.
    trayIcon_ = new QSystemTrayIcon(TrayImage(0), this);

    trayMenu_ = new QMenu(this);
    openConfigurationAction_ = trayMenu_->addAction("Configuration...");
    startClientAction_ = trayMenu_->addAction("Start Skype");
    // Every menu action runs through Guarded, so a throw such as OpenConfigurationClicked failing
    // to open the page is logged and never escapes the Qt slot.
    connect(openConfigurationAction_, &QAction::triggered, this, [this] {
        Guarded("OpenNimbocontrolpanel1Click", [this] { OpenConfigurationClicked(); });
    });
    connect(startClientAction_, &QAction::triggered, this,
            [this] { Guarded("StartSkype1Click", [this] { core_.StartClientClicked(); }); });
    // Right click opens the menu by itself; a single left click opens it too.
    trayIcon_->setContextMenu(trayMenu_);
    connect(trayIcon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Trigger is the single click; other activation reasons are left to the context
                // menu.
                if (reason == QSystemTrayIcon::Trigger)
                    trayMenu_->popup(QCursor::pos());
            });

    // The notifier writes its own messages to the core's log.
    notifier_ = new TDesktopNotifier(
        trayIcon_, [this](const std::string& m) { core_.LogStr(m); }, this);
    connect(notifier_, &TDesktopNotifier::clicked, this, [this] {
        Guarded("BalloonClicked", [this] {
            // The configuration page opens only when the core's BalloonClicked returns true.
            if (core_.BalloonClicked())
                OpenConfigurationClicked();
        });
    });
    // The core's balloon requests go straight to the notifier, without passing through the window.
    connect(&core_, &TAgentCore::balloonRequested, notifier_, &TDesktopNotifier::Show);
    connect(&core_, &TAgentCore::trayChanged, this, [this](int image, const QString& hint) {
        trayIcon_->setIcon(TrayImage(image));
        trayIcon_->setToolTip(hint);
    });
    trayIcon_->show();
}

void TAgentWindow::OpenConfigurationClicked() {
    // A false result is turned into an exception, which the Guarded callers log.
    if (!VisitConfigPage())
        throw std::runtime_error("Could not open " + VendorUrl() + "/settings");
}

