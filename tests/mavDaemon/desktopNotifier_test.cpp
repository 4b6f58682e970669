// Balloons as freedesktop notifications, on a private session bus (dbus-daemon) with a
// stand-in notification service in the test.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "agentWindow.h"
#include "coreProbe.h"
#include "mavDesktopNotifier.h"
#include "testSupport.h"
#include "urlCatcher.h"

namespace {

// Lets the replies and signals on their way arrive.
void pumpEvents() {
    // The predicate is never true, so this always waits the full 200 ms while the event loop
    // turns.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
}

// What a desktop's notification service does, as far as the agent can tell.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public:
    // Each call keeps what the agent sent to Notify, for the tests to read back.
    struct TCall {
        QString appName, appIcon, summary, body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    std::vector<TCall> calls;

  public slots:
    uint Notify(const QString& appName, uint, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        calls.push_back({appName, appIcon, summary, body, actions, hints, timeout});
        // Ids are handed out from 101 upward in call order, which is why the tests click 101 for
        // the first notification and 102 for the second.
        return static_cast<uint>(100 + calls.size());
    }
    QStringList GetCapabilities() { return {"actions", "body", "body-markup"}; }
    void CloseNotification(uint) {}
};

// A session bus of the test's own.
class PrivateBus {
  public:
    PrivateBus() {
        // If dbus-daemon cannot be found or started, address_ stays empty, up() is false, and the
        // fixture skips the test.
        const QString program = QStandardPaths::findExecutable("dbus-daemon");
        if (program.isEmpty())
            return;
        // The daemon prints its address on standard output and listens on a socket in a directory
        // of its own.
        daemon_.start(program, {"--session", "--nofork", "--print-address=1",
                                "--address=unix:dir=" + QString::fromStdString(dir_.path())});
        if (!daemon_.waitForStarted(5000))
            return;
        // The loop waits for the address line for up to 50 tries of 100 ms each.
        for (int i = 0; i < 50 && !daemon_.canReadLine(); ++i)
            daemon_.waitForReadyRead(100);
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        // Every named connection is closed before the daemon is killed.
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    bool up() const { return !address_.isEmpty(); }
    // A connection of its own; each stands for another program on the bus.
    QDBusConnection connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

  private:
    TestDir dir_;
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

class NotificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!bus_.up())
            GTEST_SKIP() << "dbus-daemon is not installed";
        agent_ = bus_.connect("agent");
        service_ = bus_.connect("notification-service");
        ASSERT_TRUE(agent_.isConnected());
        ASSERT_TRUE(service_.isConnected());
    }
    void offerService() {
        ASSERT_TRUE(service_.registerObject(TDesktopNotifier::kPath, &standIn_,
                                            QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service_.registerService(TDesktopNotifier::kService));
    }
    // The user clicks notification `id` (or invokes another of its actions).
    void click(uint id, const QString& action = "default") {
        // The ActionInvoked signal carries the notification id and the action key, "default" being
        // a click on the notification itself.
        QDBusMessage signal = QDBusMessage::createSignal(
            TDesktopNotifier::kPath, TDesktopNotifier::kInterface, "ActionInvoked");
        signal << id << action;
        service_.send(signal);
    }
    void closed(uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(
            TDesktopNotifier::kPath, TDesktopNotifier::kInterface, "NotificationClosed");
        // Per the desktop notifications specification, reason 2 means the user dismissed the
        // notification.
        signal << id << uint(2);
        service_.send(signal);
    }

    PrivateBus bus_;
    // Both connections are constructed unnamed and replaced in SetUp.
    QDBusConnection agent_{QString()};
    QDBusConnection service_{QString()};
    NotificationService standIn_;
};

// Title, timeout and application name and icon pass through unchanged, and the text's angle
// brackets arrive escaped as markup entities. A "default" action is offered so a click can be
// reported, and nothing is logged when the service takes the call.
TEST_F(NotificationTest, ABalloonArrivesAsANotificationWithItsTitleAndText) {
    offerService();
    std::vector<std::string> logged;
    TDesktopNotifier notifier(nullptr, [&](const std::string& m) { logged.push_back(m); });
    notifier.UseBus(agent_);
    EXPECT_EQ(
        notifier.Show("Preparing for first use", "Skype may close for a minute <or two>", 30000),
        TDesktopNotifier::TRoute::Notification);
    ASSERT_TRUE(waitUntil([&] { return !standIn_.calls.empty(); }));
    const auto& call = standIn_.calls[0];
    EXPECT_EQ(call.summary, "Preparing for first use");
    EXPECT_EQ(call.body, "Skype may close for a minute &lt;or two&gt;");
    EXPECT_EQ(call.appName, "Plovik Chat Search Agent");
    EXPECT_EQ(call.appIcon, "plovik-chat-search");
    EXPECT_EQ(call.timeout, 30000);
    EXPECT_TRUE(call.actions.contains("default"));
    EXPECT_TRUE(logged.empty());
}

TEST_F(NotificationTest, ClickingOurNotificationIsAClickAndOthersAreNot) {
    offerService();
    TDesktopNotifier notifier(nullptr, {});
    notifier.UseBus(agent_);
    int clicks = 0;
    QObject::connect(&notifier, &TDesktopNotifier::clicked, [&] { ++clicks; });
    notifier.Show("One", "first", 1000);
    notifier.Show("Two", "second", 1000);
    ASSERT_TRUE(waitUntil([&] { return standIn_.calls.size() == 2; }));
    // The notifier learns ids 101 and 102 only from the replies, so events are turned first.
    pumpEvents();  // the replies with the notifications' ids

    // Of these three, only the default action on a live notification of ours, 102, counts.
    click(999);            // another program's notification
    click(101, "snooze");  // another action of ours
    click(102);
    ASSERT_TRUE(waitUntil([&] { return clicks == 1; }));
    closed(101);
    // After 101 is closed it is ignored. 102 counts again, so a notification can be clicked more
    // than once.
    click(101);  // closed before: no longer ours
    click(102);
    ASSERT_TRUE(waitUntil([&] { return clicks == 2; }));
    pumpEvents();
    EXPECT_EQ(clicks, 2);
}

// Sixty-five notifications get ids 101 to 165. Only 101 is forgotten, so the notifier is expected
// to remember the 64 most recent.
TEST_F(NotificationTest, OnlyTheRecentNotificationsAreRemembered) {
    offerService();
    TDesktopNotifier notifier(nullptr, {});
    notifier.UseBus(agent_);
    int clicks = 0;
    QObject::connect(&notifier, &TDesktopNotifier::clicked, [&] { ++clicks; });
    for (int i = 0; i < 65; ++i)
        notifier.Show("Note", QString::number(i), 1000);
    ASSERT_TRUE(waitUntil([&] { return standIn_.calls.size() == 65; }));
    pumpEvents();
    click(101);  // the oldest, forgotten
    click(102);  // the oldest one kept
    click(165);
    ASSERT_TRUE(waitUntil([&] { return clicks == 2; }));
    pumpEvents();
    EXPECT_EQ(clicks, 2);
}

// With a bus but no service, Show still picks the notification route and logs the balloon once the
// call fails, hence the wait. With no bus at all, it logs at once and reports LogOnly.
TEST_F(NotificationTest, WithoutANotificationServiceTheBalloonIsLogged) {
    std::vector<std::string> logged;
    TDesktopNotifier notifier(nullptr, [&](const std::string& m) { logged.push_back(m); });
    notifier.UseBus(agent_);
    EXPECT_EQ(notifier.Show("Done", "Ready to search", 1000),
              TDesktopNotifier::TRoute::Notification);
    ASSERT_TRUE(waitUntil([&] { return !logged.empty(); }));
    EXPECT_EQ(logged, (std::vector<std::string>{"Balloon: Done: Ready to search"}));

    // No bus at all: logged at once.
    logged.clear();
    notifier.UseBus(QDBusConnection(QStringLiteral("no-such-bus")));
    EXPECT_EQ(notifier.Show("Done", "again", 1000), TDesktopNotifier::TRoute::LogOnly);
    EXPECT_EQ(logged, (std::vector<std::string>{"Balloon: Done: again"}));
}

TEST_F(NotificationTest, AQueuedWarningReachesTheDesktopAndItsClickOpensTheSettings) {
    offerService();
    TestDir home;
    ScopedEnv appData("APPDATA", home.path());
    ScopedEnv vendor("PLOVIK_VENDOR_URL", "https://vendor.test");
    UrlCatcher browser;
    TAgentCore core{QStringList()};
    TAgentWindow window(core);
    window.Notifier()->UseBus(agent_);
    // One timer tick shows the queued warning as the first notification, id 101, and clicking it
    // opens the settings page through the window.
    core.QueueWarnWillTransmit(0, "Your messages are backed up again");
    TAgentCoreProbe(core).WarningTimerTimer();
    ASSERT_TRUE(waitUntil([&] { return !standIn_.calls.empty(); }));
    EXPECT_EQ(standIn_.calls[0].summary, "Connected to NimboSync");
    EXPECT_EQ(standIn_.calls[0].body, "Your messages are backed up again");
    pumpEvents();
    click(101);
    ASSERT_TRUE(waitUntil([&] { return !browser.urls.empty(); }));
    EXPECT_EQ(browser.urls, (std::vector<std::string>{"https://vendor.test/settings"}));
}

}  // namespace

#include "desktopNotifier_test.moc"
