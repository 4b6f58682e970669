// The icon's state: its image, its hint and the balloons it shows. The state changes only on
// the main thread, where trayChanged tells the tray: callers on other threads hand the change
// over; the current hint and image are also kept under trayMutex_ for readers on any thread.
#include <QString>

#include "agentCore.h"
#include "mavSkypeController.h"
#include "mavTrayProgress.h"

namespace {
// How much of a balloon's title and text the desktop keeps.
constexpr int kTitleChars = 63;
constexpr int kTextChars = 255;
}  // namespace

void TAgentCore::ShowTrayMessage(const std::string& aTitle, const std::string& aMessage) {
    runOnMainThread(
        [this, title = QString::fromStdString(aTitle).left(kTitleChars),
         text = QString::fromStdString(aMessage).left(kTextChars)] {
            emit balloonRequested(title, text, static_cast<int>(timings_.balloon.count()));
        },
        "ShowTrayMessage");
}

void TAgentCore::StartClientClicked() {
    if (SkypeController)
        SkypeController->Start();
}

void TAgentCore::postTrayChange(std::optional<int> image, std::optional<std::string> hint,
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
            int shownImage;
            std::string shownHint;
            {
                std::lock_guard<std::mutex> lock(trayMutex_);
                if (image)
                    trayImageIndex_ = *image;
                if (hint)
                    trayHint_ = *hint;
                shownImage = trayImageIndex_;
                shownHint = trayHint_;
            }
            emit trayChanged(shownImage, QString::fromStdString(shownHint));
        },
        name);
}

void TAgentCore::selectImage(int index) {
    postTrayChange(index, std::nullopt, false, "selectImage");
}

void TAgentCore::ShowAsBusy() {
    selectImage(1);
}

void TAgentCore::ShowAsAvailable() {
    selectImage(0);
}

void TAgentCore::UpdateProgress(const std::string& kind, double percent) {
    // Reports that change nothing on the icon stay on the caller's thread: a delete reports
    // every message, and each handed over would wait in the main thread's queue.
    TTrayProgressView view = TrayProgressView(kind, percent);
    postTrayChange(view.image, std::move(view.hint), true, "UpdateProgress");
}

void TAgentCore::UpdateTrayHint(const std::string& aHint) {
    postTrayChange(std::nullopt, aHint, false, "UpdateTrayHint");
}

std::string TAgentCore::TrayHint() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayHint_;
}

int TAgentCore::TrayImageIndex() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayImageIndex_;
}
