#include "agentWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "agentCore.h"

TAgentWindow::TAgentWindow(TAgentCore& core) : core_(core) {
    createWindow();
    createTray();
    connect(&core_, &TAgentCore::visibleModeChosen, this, &TAgentWindow::showVisibleMode);
    connect(&core_, &TAgentCore::logLinesAdded, this, [this](const QStringList& lines) {
        for (const QString& line : lines)
            logView_->appendPlainText(line);
    });
    connect(&core_, &TAgentCore::closing, this, [this] { close(); });
}

TAgentWindow::~TAgentWindow() = default;

void TAgentWindow::createWindow() {
    setWindowTitle(AGENT_PRODUCT);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    logView_ = new QPlainTextEdit(central);
    logView_->setReadOnly(true);
    logView_->setMaximumBlockCount(static_cast<int>(MAX_LOG_VIEW_LINES));
    logView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    importButton_ = new QPushButton("Import a parcel", central);
    layout->addWidget(logView_);
    layout->addWidget(importButton_, 0, Qt::AlignRight);
    connect(importButton_, &QPushButton::clicked, this,
            [this] { Guarded("Button1Click", [this] { core_.ImportParcelClicked(); }); });
    setCentralWidget(central);
    resize(490, 426);
    move(0, 0);
}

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
        setWindowFlags(windowFlags() | Qt::Tool | Qt::FramelessWindowHint);
    } catch (const std::exception& e) {
        core_.LogStr("GoInvisible(): " + std::string(e.what()));
    }
}

void TAgentWindow::closeEvent(QCloseEvent* event) {
    core_.CloseAgent();
    event->accept();
    if (!INVISIBLE_MODE)
        QCoreApplication::quit();
}
