/*
 * Each balloon goes one of three ways, chosen anew on every Show: the tray icon when it is visible
 * and a tray exists, else an asynchronous Notify call on the D-Bus connection, else a log line.
 * The constructor and UseBus subscribe to the service's ActionInvoked and NotificationClosed
 * signals. Ids returned by Notify are kept in ours_, so clicked() fires only for the "default"
 * action on one of our own notifications. Closed ids leave the list, and its length is capped.
 * shown() is emitted before any route is chosen.
 */
#include "mavDesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {

// Notification bodies may carry markup; plain text must not be read as such.
QString escapeMarkup(QString text) {
    // The ampersand goes first; otherwise the '&' of each "&lt;" and "&gt;" just made would become
    // "&amp;" again. For example "a<b" turns into "a&lt;b".
    return text.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
}

}  // namespace

TDesktopNotifier::TDesktopNotifier(QSystemTrayIcon* tray, TLogMsgDelegate log, QObject* parent)
    : QObject(parent), tray_(tray), log_(std::move(log)), bus_(QDBusConnection::sessionBus()) {
    // A null tray is allowed; clicks can then come only from notifications.
    if (tray_)
        connect(tray_, &QSystemTrayIcon::messageClicked, this, &TDesktopNotifier::clicked);
    // On a disconnected session bus this subscribes to nothing, and Show then skips the
    // notification route.
    listen();
}

void TDesktopNotifier::UseBus(const QDBusConnection& bus) {
    // The old connection's subscriptions are dropped first, so that connection can no longer
    // deliver actions to this object.
    if (bus_.isConnected()) {
        bus_.disconnect(kService, kPath, kInterface, "ActionInvoked", this,
                        SLOT(onActionInvoked(uint, QString)));
        bus_.disconnect(kService, kPath, kInterface, "NotificationClosed", this,
                        SLOT(onNotificationClosed(uint, uint)));
    }
    bus_ = bus;
    // Ids were issued by the old bus's service and mean nothing on the new one.
    ours_.clear();
    listen();
}

void TDesktopNotifier::listen() {
    if (!bus_.isConnected())
        return;
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this,
                 SLOT(onNotificationClosed(uint, uint)));
}

TDesktopNotifier::TRoute TDesktopNotifier::Show(const QString& title, const QString& text,
                                                int displayMs) {
    emit shown(title, text);
    if (tray_ && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_->showMessage(title, text, QSystemTrayIcon::Information, displayMs);
        return TRoute::Tray;
    }
    // A connected bus does not prove a notification service exists; that is learned only from the
    // reply, after Show has already returned Notification.
    if (bus_.isConnected()) {
        notify(title, text, displayMs);
        return TRoute::Notification;
    }
    logOnly(title, text);
    return TRoute::LogOnly;
}

void TDesktopNotifier::notify(const QString& title, const QString& text, int displayMs) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", QString(kAppIcon));
    // "default" is the action a click on the notification itself invokes.
    call << QString(kAppName) << uint(0) << QString(kAppIcon) << title << escapeMarkup(text)
         << QStringList{"default", "Open"} << hints << displayMs;
    // The watcher is parented to this object and deletes itself once its reply arrives.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, text](QDBusPendingCallWatcher* w) {
                // deleteLater postpones the deletion, so w can still be read below.
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                // On an error reply, such as no service owning the name, the balloon is logged
                // instead of being lost.
                if (reply.isError())
                    logOnly(title, text);
                else
                    remember(reply.value());
            });
}

void TDesktopNotifier::logOnly(const QString& title, const QString& text) {
    if (log_)
        log_("Balloon: " + title.toStdString() + ": " + text.toStdString());
}

// Every notification on the bus raises this signal, so ids that are not ours, and actions other
// than "default", are ignored.
void TDesktopNotifier::onActionInvoked(uint id, const QString& action) {
    if (action == "default" && ours_.contains(id))
        emit clicked();
}

void TDesktopNotifier::onNotificationClosed(uint id, uint) {
    ours_.removeAll(id);
}

// With 64 ids kept, a 65th pushes out the oldest, so the list never holds more than kRemembered
// ids.
void TDesktopNotifier::remember(uint id) {
    ours_.append(id);
    if (ours_.size() > kRemembered)
        ours_.removeFirst();
}
