// The tray icon: its images, balloons, hint text and menu. The icon and hint change only on the
// main thread: callers on other threads hand the change over; the current hint and image are
// also kept under trayMutex_ for readers on any thread.
#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

#include "agentWindow.h"
#include "mavDesktopNotifier.h"
#include "mavSkypeController.h"
#include "mavTrayImages.h"
#include "mavTrayProgress.h"

namespace {
// How long a balloon stays up, and how much of its title and text the desktop keeps.
constexpr int kTitleChars = 63;
constexpr int kTextChars = 255;
}  // namespace

bool VisitConfigPage() {
    return QDesktopServices::openUrl(
        QUrl(QString::fromStdString(TAgentWindow::VendorUrl() + "/settings")));
}

void TAgentWindow::createTray() {
    trayIcon = new QSystemTrayIcon(TrayImage(0), this);

    trayMenu = new QMenu(this);
    openConfigurationAction = trayMenu->addAction("Configuration...");
    startClientAction = trayMenu->addAction("Start Skype");
    connect(openConfigurationAction, &QAction::triggered, this, [this] {
        Guarded("OpenNimbocontrolpanel1Click", [this] { OpenConfigurationClicked(); });
    });
    connect(startClientAction, &QAction::triggered, this,
            [this] { Guarded("StartSkype1Click", [this] { StartClientClicked(); }); });
    // Right click opens the menu by itself; a single left click opens it too.
    trayIcon->setContextMenu(trayMenu);
    connect(trayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    trayMenu->popup(QCursor::pos());
            });

    notifier_ = new TDesktopNotifier(
        trayIcon, [this](const std::string& m) { LogStr(m); }, this);
    connect(notifier_, &TDesktopNotifier::clicked, this,
            [this] { Guarded("BalloonClicked", [this] { BalloonClicked(); }); });
    trayIcon->show();
}

void TAgentWindow::ShowTrayMessage(const std::string& aTitle, const std::string& aMessage) {
    runOnMainThread([this, title = QString::fromStdString(aTitle).left(kTitleChars),
                     text = QString::fromStdString(aMessage).left(
                         kTextChars)] { notifier_->Show(title, text, static_cast<int>(timings_.balloon.count())); },
                    "ShowTrayMessage");
}

void TAgentWindow::BalloonClicked() {
    if (balloonClickAction_)
        balloonClickAction_();
}

void TAgentWindow::OpenConfigurationClicked() {
    if (!VisitConfigPage())
        throw std::runtime_error("Could not open " + VendorUrl() + "/settings");
}

void TAgentWindow::StartClientClicked() {
    if (SkypeController)
        SkypeController->Start();
}

void TAgentWindow::postTrayChange(std::optional<int> image, std::optional<std::string> hint,
                            bool onlyWhenChanged, const char* name) {
    // Under the lock, so that changes are handed over in the order they are recorded.
    std::lock_guard<std::mutex> lock(trayPostMutex_);
    if (onlyWhenChanged && (!image || *image == trayPosted_.image) &&
        (!hint || *hint == trayPosted_.hint))
        return;
    if (image)
        trayPosted_.image = *image;
    if (hint)
        trayPosted_.hint = *hint;
    runOnMainThread(
        [this, image, hint = std::move(hint)] {
            {
                std::lock_guard<std::mutex> lock(trayMutex_);
                if (image)
                    trayImageIndex_ = *image;
                if (hint)
                    trayHint_ = *hint;
            }
            if (image)
                trayIcon->setIcon(TrayImage(*image));
            if (hint)
                trayIcon->setToolTip(QString::fromStdString(*hint));
        },
        name);
}

void TAgentWindow::selectImage(int index) {
    postTrayChange(index, std::nullopt, false, "selectImage");
}

void TAgentWindow::ShowAsBusy() {
    selectImage(1);
}

void TAgentWindow::ShowAsAvailable() {
    selectImage(0);
}

void TAgentWindow::UpdateProgress(const std::string& kind, double percent) {
    // Reports that change nothing on the icon stay on the caller's thread: a delete reports
    // every message, and each handed over would wait in the main thread's queue.
    TTrayProgressView view = TrayProgressView(kind, percent);
    postTrayChange(view.image, std::move(view.hint), true, "UpdateProgress");
}

void TAgentWindow::UpdateTrayHint(const std::string& aHint) {
    postTrayChange(std::nullopt, aHint, false, "UpdateTrayHint");
}

std::string TAgentWindow::TrayHint() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayHint_;
}

int TAgentWindow::TrayImageIndex() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayImageIndex_;
}
