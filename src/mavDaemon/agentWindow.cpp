/*
 * Builds the agent's main window: a status box with the client's and the cloud's state and the
 * search page address, the activity log, and an import button, followed by the tray. The core
 * drives the window through signals: log lines are appended, the chosen visible mode shows or
 * hides it, and closing closes it. Clicks go back to the core as commands wrapped in Guarded, so
 * whatever they throw is logged. The state labels are re-read on every tray change and every three
 * seconds while the window is visible, and closing the window closes the core.
 */
#include "agentWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "agentCore.h"

TAgentWindow::TAgentWindow(TAgentCore& core) : core_(core) {
    // The window's widgets are built before the tray and before any trayChanged connection, so
    // RefreshState always finds its labels.
    createWindow();
    createTray();
    connect(&core_, &TAgentCore::visibleModeChosen, this, &TAgentWindow::showVisibleMode);
    connect(&core_, &TAgentCore::logLinesAdded, this, [this](const QStringList& lines) {
        for (const QString& line : lines)
            logView_->appendPlainText(line);
    });
    connect(&core_, &TAgentCore::closing, this, [this] { close(); });
    // The states change without a signal of their own (a sign-in, the client going away): read
    // them again every few seconds while the window is shown, and with every change of the icon.
    connect(&core_, &TAgentCore::trayChanged, this, [this] { RefreshState(); });
    // The timer is parented to the window and is deleted with it; it fires every 3000 ms, but
    // RefreshState only runs while the window is visible.
    auto* stateTimer = new QTimer(this);
    connect(stateTimer, &QTimer::timeout, this, [this] {
        if (isVisible())
            RefreshState();
    });
    stateTimer->start(3000);
}

TAgentWindow::~TAgentWindow() = default;

void TAgentWindow::createWindow() {
    setWindowTitle(AGENT_PRODUCT);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    // What a person needs first: the client's and the cloud's state, then the page.
    auto* stateBox = new QGroupBox("Status", central);
    auto* stateLayout = new QVBoxLayout(stateBox);
    clientState_ = new QLabel(stateBox);
    cloudState_ = new QLabel(stateBox);
    for (QLabel* label : {clientState_, cloudState_}) {
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        stateLayout->addWidget(label);
    }
    auto* pageRow = new QHBoxLayout();
    const QString page = QString::fromStdString(SearchPageUrl());
    // The address is HTML-escaped because a QLabel may render rich text; the accessible
    // description keeps the raw address.
    auto* pageLabel = new QLabel("Search page: " + page.toHtmlEscaped(), stateBox);
    pageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    openPageButton_ = new QPushButton("Open the search page", stateBox);
    openPageButton_->setAccessibleDescription("Opens " + page + " in your browser");
    pageRow->addWidget(pageLabel, 1);
    pageRow->addWidget(openPageButton_);
    stateLayout->addLayout(pageRow);
    layout->addWidget(stateBox);
    connect(openPageButton_, &QPushButton::clicked, this, [this] {
        const std::string page = SearchPageUrl();
        if (OpenInBrowser(page))
            core_.LogStr("Search page opened in the browser: " + page);
        else
            core_.LogStr("No browser could open the search page: " + page);
    });

    auto* logLabel = new QLabel("Activity log", central);
    layout->addWidget(logLabel);
    logView_ = new QPlainTextEdit(central);
    logLabel->setBuddy(logView_);
    logView_->setAccessibleName("Activity log");
    logView_->setReadOnly(true);
    // The view drops its oldest lines once it holds more than MAX_LOG_VIEW_LINES.
    logView_->setMaximumBlockCount(static_cast<int>(MAX_LOG_VIEW_LINES));
    logView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    importButton_ = new QPushButton("Import a parcel", central);
    layout->addWidget(logView_);
    layout->addWidget(importButton_, 0, Qt::AlignRight);
    connect(importButton_, &QPushButton::clicked, this,
            [this] { Guarded("Button1Click", [this] { core_.ImportParcelClicked(); }); });
    setCentralWidget(central);
    // One read at build time fills the labels before the first timer tick.
    RefreshState();
    resize(490, 426);
    move(0, 0);
}

void TAgentWindow::RefreshState() {
    const TDesktopState state = core_.DesktopState();
    clientState_->setText(QString::fromStdString(state.client));
    QString cloud = QString::fromStdString(state.cloud);
    // A cloud state of "Connected" with detail "x" shows "Connected - x"; an empty detail shows
    // the state alone.
    if (!state.cloudDetail.empty())
        cloud += " - " + QString::fromStdString(state.cloudDetail);
    cloudState_->setText(cloud);
}

// Catches std::exception and everything else, so nothing thrown by fn reaches the Qt event loop.
void TAgentWindow::Guarded(const char* name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        core_.LogStr(std::string(name) + "(): " + e.what());
    } catch (...) {
        core_.LogStr(std::string(name) + "(): unknown error");
    }
}

void TAgentWindow::showVisibleMode(bool visible) {
    if (visible) {
        show();
        return;
    }
    try {
        hide();
        // The Tool and frameless flags are added after hiding, so a later show uses them.
        setWindowFlags(windowFlags() | Qt::Tool | Qt::FramelessWindowHint);
    } catch (const std::exception& e) {
        core_.LogStr("GoInvisible(): " + std::string(e.what()));
    }
}

void TAgentWindow::closeEvent(QCloseEvent* event) {
    core_.CloseAgent();
    // The event is accepted after the core has been closed; the application quits only outside
    // invisible mode.
    event->accept();
    if (!INVISIBLE_MODE)
        QCoreApplication::quit();
}
