// The tray icon: its images, balloons, hint text and menu. The icon and hint change only on the
// main thread: callers on other threads hand the change over; the current hint and image are
// also kept under trayMutex_ for readers on any thread.
#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "Unit1.h"
#include "mavDesktopNotifier.h"
#include "mavSkypeController.h"
#include "mavTrayImages.h"

namespace {
// How long a balloon stays up, and how much of its title and text the desktop keeps.
constexpr int kBalloonMs = 30000;
constexpr int kTitleChars = 63;
constexpr int kTextChars = 255;
}  // namespace

bool VisitConfigPage() {
    return QDesktopServices::openUrl(
        QUrl(QString::fromStdString(TForm1::VendorUrl() + "/settings")));
}

void TForm1::createTray() {
    TrayIcon1 = new QSystemTrayIcon(TrayImage(0), this);

    PopupMenu1 = new QMenu(this);
    OpenNimbocontrolpanel1 = PopupMenu1->addAction("Configuration...");
    StartSkype1 = PopupMenu1->addAction("Start Skype");
    connect(OpenNimbocontrolpanel1, &QAction::triggered, this, [this] {
        Guarded("OpenNimbocontrolpanel1Click", [this] { OpenNimbocontrolpanel1Click(); });
    });
    connect(StartSkype1, &QAction::triggered, this,
            [this] { Guarded("StartSkype1Click", [this] { StartSkype1Click(); }); });
    // Right click opens the menu by itself; a single left click opens it too.
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    PopupMenu1->popup(QCursor::pos());
            });

    notifier_ = new TDesktopNotifier(
        TrayIcon1, [this](const std::string& m) { LogStr(m); }, this);
    connect(notifier_, &TDesktopNotifier::clicked, this,
            [this] { Guarded("BalloonClicked", [this] { BalloonClicked(); }); });
    TrayIcon1->show();
}

void TForm1::ShowTrayMessage(const std::string& aTitle, const std::string& aMessage) {
    runOnMainThread([this, title = QString::fromStdString(aTitle).left(kTitleChars),
                     text = QString::fromStdString(aMessage).left(
                         kTextChars)] { notifier_->Show(title, text, kBalloonMs); },
                    "ShowTrayMessage");
}

void TForm1::BalloonClicked() {
    if (balloonClickAction_)
        balloonClickAction_();
}

void TForm1::OpenNimbocontrolpanel1Click() {
    if (!VisitConfigPage())
        throw std::runtime_error("Could not open " + VendorUrl() + "/settings");
}

void TForm1::StartSkype1Click() {
    if (SkypeController)
        SkypeController->Start();
}

void TForm1::selectImage(int index) {
    runOnMainThread(
        [this, index] {
            {
                std::lock_guard<std::mutex> lock(trayMutex_);
                trayImageIndex_ = index;
            }
            TrayIcon1->setIcon(TrayImage(index));
        },
        "selectImage");
}

void TForm1::ShowAsBusy() {
    selectImage(1);
}

void TForm1::ShowAsAvailable() {
    selectImage(0);
}

void TForm1::UpdateProgress(const std::string& kind, double percent) {
    runOnMainThread(
        [this, kind, percent] {
            std::string k = kind;
            for (char& c : k)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            // Below nothing and beyond any sense count as the nearest sensible value.
            const double p = std::isfinite(percent) ? std::clamp(percent, 0.0, 1e6) : 0.0;
            double realPercent = 0;
            if (k == "delete") {
                realPercent = p * 0.95;
                int step = static_cast<int>(std::floor(realPercent / 100 * PROGRESS_ICON_COUNT));
                step = std::min(step, TRAY_IMAGE_COUNT - 1);
                selectImage(step + 2);
            } else if (k == "deletenimbo") {
                realPercent = 100;
                selectImage(PROGRESS_ICON_COUNT + 2);
            }
            const long whole = static_cast<long>(std::floor(realPercent));
            if (whole % 5 == 0)
                UpdateTrayHint("Delete " + std::to_string(whole) + "% complete");
        },
        "UpdateProgress");
}

void TForm1::UpdateTrayHint(const std::string& aHint) {
    runOnMainThread(
        [this, aHint] {
            {
                std::lock_guard<std::mutex> lock(trayMutex_);
                trayHint_ = aHint;
            }
            TrayIcon1->setToolTip(QString::fromStdString(aHint));
        },
        "UpdateTrayHint");
}

std::string TForm1::TrayHint() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayHint_;
}

int TForm1::TrayImageIndex() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayImageIndex_;
}
