// Balloons for the user on any common Linux desktop: at the tray icon where the desktop has a
// notification area, else as a freedesktop notification (org.freedesktop.Notifications on the
// session bus), as on a stock GNOME desktop. With neither, a balloon is only logged. Clicking
// the balloon or the notification emits clicked().
//
// Main thread only. Nothing here waits for the bus: notifications are sent asynchronously.
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include "mavDelegates.h"

class QSystemTrayIcon;

class TDesktopNotifier : public QObject {
    Q_OBJECT

  public:
    enum class TRoute { Tray, Notification, LogOnly };

    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    // The application's name and icon as the notification shows them.
    static constexpr const char* kAppName = "Plovik Chat Search Agent";
    static constexpr const char* kAppIcon = "plovik-chat-search";

    // tray shows balloons where there is a notification area; log gets the balloons that
    // nothing can show. Notifications go to the session bus.
    TDesktopNotifier(QSystemTrayIcon* tray, TLogMsgDelegate log, QObject* parent = nullptr);

    // Sends notifications to that bus from now on (a private bus in tests).
    void UseBus(const QDBusConnection& bus);

    // Shows a balloon for displayMs milliseconds and says which way it went. A notification
    // that the bus then refuses (no notification service) is logged instead.
    TRoute Show(const QString& title, const QString& text, int displayMs);

  signals:
    // The user clicked a balloon or one of our notifications.
    void clicked();
    // A balloon was handed on (whatever its route); for whoever keeps an eye on them.
    void shown(const QString& title, const QString& text);

  private:
    void notify(const QString& title, const QString& text, int displayMs);
    void logOnly(const QString& title, const QString& text);
    void remember(uint id);
    void listen();

  private slots:
    void onActionInvoked(uint id, const QString& action);
    void onNotificationClosed(uint id, uint reason);

  private:
    QSystemTrayIcon* tray_;
    TLogMsgDelegate log_;
    QDBusConnection bus_;
    // Our notifications not yet closed, newest last; only the last kRemembered can be clicked
    // (a service that never says "closed" must not make the list grow for ever).
    static constexpr qsizetype kRemembered = 64;
    QList<uint> ours_;
};
