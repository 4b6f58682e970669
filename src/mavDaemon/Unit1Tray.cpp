// The tray icon: its images, balloons and hint text. Callers on listener threads hand the
// change to the main thread; the current hint and image are also kept here for readers.
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "Unit1.h"

namespace {

// Image 0: idle, 1: busy, 2..11: delete progress in ten steps.
QIcon trayImage(int index) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (index == 0) {
        p.setBrush(QColor(0, 120, 215));
        p.setPen(Qt::NoPen);
        p.drawEllipse(1, 1, 14, 14);
    } else if (index == 1) {
        p.setBrush(QColor(230, 140, 0));
        p.setPen(Qt::NoPen);
        p.drawEllipse(1, 1, 14, 14);
    } else {
        const int step = index - 1;  // 1..10
        p.setPen(QColor(0, 120, 215));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(1, 1, 14, 14);
        p.setBrush(QColor(0, 120, 215));
        p.setPen(Qt::NoPen);
        p.drawPie(1, 1, 14, 14, 90 * 16, -step * 36 * 16);
    }
    return QIcon(pixmap);
}

}  // namespace

void TForm1::createTray() {
    TrayIcon1 = new QSystemTrayIcon(trayImage(0), this);
    TrayIcon1->show();
}

void TForm1::ShowTrayMessage(const std::string& aTitle, const std::string& aMessage) {
    runOnMainThread([this, title = QString::fromStdString(aTitle).left(63),
                     text = QString::fromStdString(aMessage).left(255)] {
        TrayIcon1->showMessage(title, text, QSystemTrayIcon::Information, 30000);
    });
}

void TForm1::UpdateTrayHint(const std::string& aHint) {
    {
        std::lock_guard<std::mutex> lock(trayMutex_);
        trayHint_ = aHint;
    }
    runOnMainThread([this, hint = QString::fromStdString(aHint)] { TrayIcon1->setToolTip(hint); });
}

std::string TForm1::TrayHint() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayHint_;
}

int TForm1::TrayImageIndex() const {
    std::lock_guard<std::mutex> lock(trayMutex_);
    return trayImageIndex_;
}
