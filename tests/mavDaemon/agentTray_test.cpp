// The tray icon: its pictures, the progress shown on it, the warning queue, the balloon click
// action and the menu.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QDesktopServices>
#include <QMenu>
#include <QTimer>
#include <QUrl>
#include <thread>

#include <QDBusConnection>

#include "FakeSkype.h"
#include "agentWindow.h"
#include "balloonRecorder.h"
#include "coreProbe.h"
#include "mavDesktopNotifier.h"
#include "mavTrayImages.h"
#include "postedWorkCounter.h"
#include "testSupport.h"
#include "urlCatcher.h"

namespace {

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.emplace_back(std::make_unique<ScopedEnv>("APPDATA", home_.path()));
        env_.emplace_back(std::make_unique<ScopedEnv>("PLOVIK_VENDOR_URL", "https://vendor.test"));
        form_ = MakeAgentCore(QStringList());
        window_ = std::make_unique<TAgentWindow>(*form_);
        // No notification service: balloons are only logged, and recorded here.
        window_->Notifier()->UseBus(QDBusConnection(QStringLiteral("no-such-bus")));
        RecordBalloons(*form_, balloons_);
    }
    void TearDown() override {
        window_.reset();
        form_.reset();
        env_.clear();
    }

    TestDir home_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<TAgentCore> form_;
    std::unique_ptr<TAgentWindow> window_;
    TAgentCoreProbe probe() { return TAgentCoreProbe(*form_); }
    std::vector<Balloon> balloons_;
};

// Each case starts from the available picture (index 0) and the hint "before", so a case whose
// expected image is -1 or whose hint is nullptr checks that the report left that part alone. The
// table expects the percentage scaled by 0.95 and the picture to be 2 plus the scaled tens: 50
// gives 47.5, so 2 + 4 = 6, and 100 gives 95, so 11. Kinds compare without case, and a nimbo
// delete shows picture 12 at 100 % whatever its percentage.
TEST_F(TrayTest, ProgressSelectsTheImageAndTellsThePercentageInStepsOfFive) {
    struct Case {
        const char* kind;
        double percent;
        int image;         // -1: unchanged
        const char* hint;  // nullptr: unchanged
    };
    const Case cases[] = {
        {"delete", 0, 2, "Delete 0% complete"},
        {"delete", 50, 6, nullptr},  // 47.5 % scaled: image 6, no multiple of five
        {"delete", 100, 11, "Delete 95% complete"},
        {"delete", 10, 2, nullptr},                  // 9.5 %
        {"delete", 10.6, 3, "Delete 10% complete"},  // 10.07 %: the second step
        {"DELETE", 100, 11, "Delete 95% complete"},
        {"delete", 99.99, 11, nullptr},  // 94.99 %
        {"delete", 120, 13, nullptr},    // beyond the set: the standard image
        {"deletenimbo", 37, 12, "Delete 100% complete"},
        {"DeleteNimbo", 0, 12, "Delete 100% complete"},
        {"copy", 50, -1, "Delete 0% complete"},
        {"", 100, -1, "Delete 0% complete"},
        {"delete", -50, 2, "Delete 0% complete"},  // below nothing counts as nothing
        {"delete", std::nan(""), 2, "Delete 0% complete"},
    };
    for (const Case& c : cases) {
        form_->ShowAsAvailable();
        form_->UpdateTrayHint("before");
        form_->UpdateProgress(c.kind, c.percent);
        const std::string what = std::string(c.kind) + " " + std::to_string(c.percent);
        // ShowAsAvailable sets picture 0 before every case, so an untouched picture reads as 0.
        EXPECT_EQ(form_->TrayImageIndex(), c.image < 0 ? 0 : c.image) << what;
        EXPECT_EQ(form_->TrayHint(), c.hint ? c.hint : "before") << what;
    }
    // Busy and available are the two fixed pictures, 1 and 0, outside the progress range.
    form_->ShowAsBusy();
    EXPECT_EQ(form_->TrayImageIndex(), 1);
    form_->ShowAsAvailable();
    EXPECT_EQ(form_->TrayImageIndex(), 0);
}

// UpdateProgress, ShowAsBusy and UpdateTrayHint called off the main thread are expected to be
// queued, not applied in place, and to be applied in the order they were called.
TEST_F(TrayTest, ChangesFromOtherThreadsLandOnTheMainThreadInOrder) {
    std::thread listener([this] {
        form_->UpdateProgress("delete", 0);
        form_->UpdateProgress("delete", 100);
        form_->ShowAsBusy();
        form_->UpdateTrayHint("from a listener");
    });
    listener.join();
    // Nothing changed yet: the main thread applies them when its loop turns.
    EXPECT_EQ(form_->TrayImageIndex(), 0);
    EXPECT_EQ(form_->TrayHint(), "");
    ASSERT_TRUE(waitUntil([&] { return form_->TrayHint() == "from a listener"; }));
    // The busy picture wins over the progress picture 11 because ShowAsBusy was queued after both
    // reports.
    EXPECT_EQ(form_->TrayImageIndex(), 1);
}

// A delete reports its progress for every message; only the reports that change the picture or
// the hint are handed to the main thread, and the icon ends as if every one had been.
TEST_F(TrayTest, ProgressReachesTheMainThreadOnlyWhenTheIconChanges) {
    // The counter counts the work posted to the core's main-thread queue while the listener sends
    // its 150000 reports.
    PostedWorkCounter posted;
    posted.watch(form_.get());
    constexpr int n = 150000;
    std::thread listener([this] {
        for (int i = 0; i < n; ++i)
            form_->UpdateProgress("delete", i * 100.0 / n);
    });
    listener.join();
    // The last report is 149999 / 150000 of 100, about 99.999 %, which scales to about 94.999 %
    // and so picture 2 + 9 = 11.
    ASSERT_TRUE(waitUntil([&] { return form_->TrayImageIndex() == 11; }));
    // The last hint is the last multiple of five reached, 90, since 95 % is never reached.
    EXPECT_EQ(form_->TrayHint(), "Delete 90% complete");  // 94.99 % at the last report
    // Ten pictures and nineteen hints at most.
    EXPECT_LE(posted.count, 29);
    EXPECT_GE(posted.count, 10);

    // A change made meanwhile by anything else is not taken for the progress shown: the same
    // reports show their picture and hint again.
    form_->ShowAsBusy();
    // The same last report as before must set picture 11 again after ShowAsBusy, so the filter
    // must not compare only against the last progress it sent.
    std::thread last([this] { form_->UpdateProgress("delete", (n - 1) * 100.0 / n); });
    last.join();
    ASSERT_TRUE(waitUntil([&] { return form_->TrayImageIndex() == 11; }));
    form_->UpdateTrayHint("Tidying up after delete");
    // 94.8 scaled by 0.95 is 90.06 %, just past 90, so the 90 % hint is shown again over the hint
    // set by hand.
    std::thread ninety([this] { form_->UpdateProgress("delete", 94.8); });  // 90.06 %
    ninety.join();
    ASSERT_TRUE(waitUntil([&] { return form_->TrayHint() == "Delete 90% complete"; }));
}

// Five kinds are queued and the sign-in one twice, so the queue holds five warnings. The sixth
// ShowWarnings finds it empty and adds nothing. The expected order puts computer, account,
// sign-in, transmission, then connected.
TEST_F(TrayTest, WarningsShowOneAtATimeByPriority) {
    form_->QueueWarnWillTransmit(0, "connected text");
    form_->QueueWarnNimboSigninFailed(0, "sign-in text");
    form_->QueueWarnNimboTransmissionFailed(0, "transmission text");
    form_->QueueWarnSkypeAccountNotApprovedForNimbo(0, "account text");
    form_->QueueWarnComputerNotApprovedForNimbo(0, "computer text");
    form_->QueueWarnNimboSigninFailed(0, "sign-in text, later");  // replaces the pending one
    for (int i = 0; i < 6; ++i)
        probe().ShowWarnings();
    EXPECT_EQ(balloons_, (std::vector<Balloon>{
                             {"Computer not approved", "computer text"},
                             {"Skype account not approved", "account text"},
                             {"Sign in failed", "sign-in text, later"},
                             {"Can't connect to NimboSync", "transmission text"},
                             {"Connected to NimboSync", "connected text"},
                         }));
}

// Five calls for the same warning and two displays are expected to give a single balloon carrying
// the second call's text, and a later call stays silent until a connected warning has been shown.
TEST_F(TrayTest, ComputerNotApprovedThrottleUntilConnected) {
    for (int i = 1; i <= 5; ++i)
        form_->QueueWarnComputerNotApprovedForNimbo(0, "call " + std::to_string(i));
    probe().ShowWarnings();
    probe().ShowWarnings();
    EXPECT_EQ(balloons_, (std::vector<Balloon>{{"Computer not approved", "call 2"}}));
    form_->QueueWarnComputerNotApprovedForNimbo(0, "later");
    probe().ShowWarnings();
    EXPECT_EQ(balloons_.size(), 1u);

    // Showing the connected warning resets the throttle, so the next not-approved warning gives a
    // third balloon.
    form_->QueueWarnWillTransmit(0, "back");
    probe().ShowWarnings();
    form_->QueueWarnComputerNotApprovedForNimbo(0, "after the reset");
    probe().ShowWarnings();
    ASSERT_EQ(balloons_.size(), 3u);
    EXPECT_EQ(balloons_[2], (Balloon{"Computer not approved", "after the reset"}));
}

// Calls before a display replace one another. After a connected warning, only the first failure of
// an unbroken run of failures reaches the screen.
TEST_F(TrayTest, TransmissionFailedOncePerStreak) {
    // Two calls before the display: one balloon with the second text.
    form_->QueueWarnNimboTransmissionFailed(0, "first");
    form_->QueueWarnNimboTransmissionFailed(0, "second");
    probe().ShowWarnings();
    EXPECT_EQ(balloons_, (std::vector<Balloon>{{"Can't connect to NimboSync", "second"}}));
    balloons_.clear();
    // A single failure shown, then the streak goes on silently.
    form_->QueueWarnWillTransmit(0, "ok");
    probe().ShowWarnings();
    form_->QueueWarnNimboTransmissionFailed(0, "one");
    probe().ShowWarnings();
    form_->QueueWarnNimboTransmissionFailed(0, "two");
    probe().ShowWarnings();
    EXPECT_EQ(balloons_, (std::vector<Balloon>{{"Connected to NimboSync", "ok"},
                                               {"Can't connect to NimboSync", "one"}}));
}

// The timer runs every 10000 ms and each tick shows at most one warning, highest priority first.
// It stays active after a tick, and a tick on an empty queue shows nothing.
TEST_F(TrayTest, WarningTimerShowsOneWarningPerRunAndRunsAgain) {
    EXPECT_EQ(probe().WarningTimer->interval(), 10000);
    form_->QueueWarnNimboSigninFailed(0, "bad password");
    form_->QueueWarnWillTransmit(0, "welcome");
    probe().WarningTimer->start();
    probe().WarningTimerTimer();
    EXPECT_TRUE(probe().WarningTimer->isActive());
    EXPECT_EQ(balloons_, (std::vector<Balloon>{{"Sign in failed", "bad password"}}));
    probe().WarningTimerTimer();
    EXPECT_EQ(balloons_.back(), (Balloon{"Connected to NimboSync", "welcome"}));
    probe().WarningTimerTimer();
    EXPECT_EQ(balloons_.size(), 2u);
}

// A warning queued on another thread is not in the queue at once, so the first ShowWarnings finds
// nothing. Polling with ShowWarnings waits until the main loop has handed it over.
TEST_F(TrayTest, WarningsQueuedOnAnotherThreadAreShownByTheMainThread) {
    std::thread listener([this] { form_->QueueWarnNimboSigninFailed(0, "from a listener"); });
    listener.join();
    probe().ShowWarnings();
    EXPECT_TRUE(balloons_.empty()) << "the queue changes on the main thread only";
    ASSERT_TRUE(waitUntil([&] {
        probe().ShowWarnings();
        return !balloons_.empty();
    }));
    EXPECT_EQ(balloons_[0], (Balloon{"Sign in failed", "from a listener"}));
}

// A click on a balloon opens the settings page only once some warning has been shown. A plain tray
// message before that opens nothing, and any balloon after it does.
TEST_F(TrayTest, BalloonClickOpensTheConfigurationPageOnceAWarningWasShown) {
    UrlCatcher browser("https");
    form_->ShowTrayMessage("Excuse me!", "a chat client balloon");
    emit window_->Notifier()->clicked();
    EXPECT_TRUE(browser.urls.empty());

    form_->QueueWarnNimboSigninFailed(0, "bad password");
    probe().ShowWarnings();
    emit window_->Notifier()->clicked();
    EXPECT_EQ(browser.urls, (std::vector<std::string>{"https://vendor.test/settings"}));
    // From then on every balloon's click does, whoever showed it.
    form_->ShowTrayMessage("Done", "Ready to search");
    emit window_->Notifier()->clicked();
    EXPECT_EQ(browser.urls.size(), 2u);
}

// With no notification service, the 100-character title is cut to 63 and the 400-character text to
// 255. The same cut strings appear both in the recorded balloon and in the log line "Balloon:
// title: text".
TEST_F(TrayTest, BalloonsWithNowhereToGoAreLoggedAndCut) {
    const std::string longTitle(100, 't');
    const std::string longText(400, 'x');
    form_->ShowTrayMessage(longTitle, longText);
    ASSERT_EQ(balloons_.size(), 1u);
    EXPECT_EQ(balloons_[0], (Balloon{std::string(63, 't'), std::string(255, 'x')}));
    auto lines = form_->LogViewLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Balloon: " + std::string(63, 't') + ": " + std::string(255, 'x')),
              lines.end());
}

// The menu holds exactly these two captions in this order. Configuration opens the vendor settings
// page even though no cloud account was set.
TEST_F(TrayTest, MenuHasItsTwoEntriesAndConfigurationOpensTheSettingsPage) {
    ASSERT_NE(window_->TrayMenu(), nullptr);
    std::vector<std::string> captions;
    for (QAction* a : window_->TrayMenu()->actions())
        captions.push_back(a->text().toStdString());
    EXPECT_EQ(captions, (std::vector<std::string>{"Configuration...", "Start Skype"}));

    // No cloud credentials were ever given; the page opens all the same.
    UrlCatcher browser("https");
    window_->OpenConfigurationAction()->trigger();
    EXPECT_EQ(browser.urls, (std::vector<std::string>{"https://vendor.test/settings"}));
}

// A started core over a stand-in client, and its window.
class WindowOverClient : public ::testing::Test {
  protected:
    // The window is built before StartUp, and the client factory is called during StartUp; the
    // ASSERT checks it was, so fake_ is set for the tests.
    void SetUp() override {
        makeDirs(home_ / "Skype");
        core_ = MakeAgentCore(QStringList(), [this] {
            auto f = std::make_unique<FakeSkype>();
            fake_ = f.get();
            return f;
        });
        window_ = std::make_unique<TAgentWindow>(*core_);
        core_->StartUp();
        ASSERT_NE(fake_, nullptr);
    }
    void TearDown() override {
        window_.reset();
        core_.reset();
    }

    // Members are set up in declaration order, so home_ exists before APPDATA points at it and
    // port_ is chosen before PLOVIK_HTTP_PORT is set. The variables are restored only after core_
    // and window_ are gone.
    TestDir home_;
    ScopedEnv appData_{"APPDATA", home_.path()};
    ScopedEnv client_{"PLOVIK_SKYPE_CLIENT", "/bin/true"};
    const int port_ = freeTcpPort();
    ScopedEnv portEnv_{"PLOVIK_HTTP_PORT", std::to_string(port_)};
    FakeSkype* fake_ = nullptr;
    std::unique_ptr<TAgentCore> core_;
    std::unique_ptr<TAgentWindow> window_;
};

class TrayMenu : public WindowOverClient {};
class AgentWindow : public WindowOverClient {};

// The client starts in response to the menu action but is polled for, since it need not be running
// when trigger returns.
TEST_F(TrayMenu, StartSkypeStartsTheClient) {
    EXPECT_FALSE(fake_->running());
    window_->StartClientAction()->trigger();
    EXPECT_TRUE(waitUntil([&] { return fake_->running(); }));
    EXPECT_EQ(fake_->startCount(), 1);
    EXPECT_TRUE(TAgentCoreProbe(*core_).WarningTimer->isActive()) << "start-up enables the warning timer";
}

// Before any client state is set, the labels show the not-running client and the cloud backup that
// was never set up. A refused attachment must appear in the client label after a refresh.
TEST_F(AgentWindow, ShowsTheClientAndTheCloudStateAndOpensTheSearchPage) {
    window_->RefreshState();
    EXPECT_EQ(window_->ClientStateLabel()->text().toStdString(), "Chat client not running");
    EXPECT_EQ(window_->CloudStateLabel()->text().toStdString(),
              "Backup is not set up - Messages stay on this computer only.");

    fake_->setCurrentUser("bo.user", "Bo User");
    fake_->setAttachmentStatus(apiAttachRefused);
    window_->RefreshState();
    EXPECT_NE(window_->ClientStateLabel()->text().toStdString().find("refused access"),
              std::string::npos);

    // The search page button opens the local page on the port the agent read from
    // PLOVIK_HTTP_PORT.
    UrlCatcher browser("http");
    window_->OpenPageButton()->click();
    EXPECT_EQ(browser.urls,
              (std::vector<std::string>{"http://localhost:" + std::to_string(port_) + "/"}));
}

// ---- the pictures

int partlyCovered(const QImage& image, int x0, int y0, int dx, int dy, int n) {
    // The function counts, over n pixels stepping by (dx, dy) from (x0, y0), those whose alpha is
    // neither fully clear nor fully opaque, so an edge drawn on a whole pixel yields 0.
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const int a = qAlpha(image.pixel(x0 + i * dx, y0 + i * dy));
        count += a != 0 && a != 255;
    }
    return count;
}

TEST(TrayImages, StraightEdgesLandOnWholePixelsAtEverySize) {
    for (int px : {16, 22, 32, 48}) {
        for (int index = 0; index < TRAY_IMAGE_COUNT; ++index) {
            const QImage image = DrawTrayImage(index, px);
            ASSERT_EQ(image.size(), QSize(px, px));
            // A column right of the tail crosses the bubble's top and bottom edges, a row
            // through its upper half its left and right edges: no pixel there is half covered.
            const int x = px * 5 / 8;
            const int y = px / 3;
            EXPECT_EQ(partlyCovered(image, x, 0, 0, 1, px), 0) << "index " << index << " at " << px;
            EXPECT_EQ(partlyCovered(image, 0, y, 1, 0, px), 0) << "index " << index << " at " << px;
            EXPECT_EQ(qAlpha(image.pixel(x, y)), 255);
            // The bubble fills the point (x, y) fully, and the corner (0, 0) stays fully clear at
            // every size.
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        }
    }
}

TEST(TrayImages, EveryImageOfTheSetIsDifferent) {
    for (int px : {16, 22, 32, 48}) {
        std::vector<QImage> images;
        // The loop runs to TRAY_IMAGE_COUNT inclusive, so the standard picture is compared with
        // every numbered one as well.
        for (int index = 0; index <= TRAY_IMAGE_COUNT; ++index)
            images.push_back(DrawTrayImage(index, px));
        for (size_t i = 0; i < images.size(); ++i)
            for (size_t j = i + 1; j < images.size(); ++j)
                EXPECT_NE(images[i], images[j]) << i << " and " << j << " at " << px;
        // Any index beyond the set shows the one standard picture.
        EXPECT_EQ(DrawTrayImage(99, px), images[TRAY_IMAGE_COUNT]);
    }
}

TEST(TrayImages, ProgressFillsMoreWithEveryStep) {
    for (int px : {16, 22, 32, 48}) {
        int previous = -1;
        // Only the progress pictures, indices 2 to TRAY_IMAGE_COUNT - 1, are checked. The count of
        // opaque, strongly blue and weakly red pixels must grow strictly from one picture to the
        // next.
        for (int index = 2; index < TRAY_IMAGE_COUNT; ++index) {
            const QImage image = DrawTrayImage(index, px);
            int filled = 0;  // strongly blue pixels
            for (int y = 0; y < px; ++y)
                for (int x = 0; x < px; ++x) {
                    const QColor c = QColor::fromRgba(image.pixel(x, y));
                    filled += c.alpha() == 255 && c.blue() > 150 && c.red() < 120;
                }
            EXPECT_GT(filled, previous) << "image " << index << " at " << px;
            previous = filled;
        }
    }
}

TEST(TrayImages, HighDensityScreensGetPicturesDrawnForTheirPixels) {
    for (int index : {0, 1, 7, TRAY_IMAGE_COUNT}) {
        const QIcon icon = TrayImage(index);
        for (int size : {16, 22, 24, 32, 48}) {
            for (double ratio : {1.0, 2.0}) {
                // At ratio 2, size 24 asks for 48 device pixels. The pixmap must equal a picture
                // drawn at 48 directly, not a 24 px one scaled up.
                const int pixels = static_cast<int>(size * ratio);
                const QImage image = icon.pixmap(QSize(size, size), ratio).toImage();
                ASSERT_EQ(image.size(), QSize(pixels, pixels)) << size << " x" << ratio;
                // Both sides are brought to the same pixel format before the images are compared.
                EXPECT_EQ(image.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                          DrawTrayImage(index, pixels))
                    << "image " << index << " at " << size << " x" << ratio << " was scaled";
            }
        }
    }
}

}  // namespace

