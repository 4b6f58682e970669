// TAgentWindow: the agent's window and tray icon, a presenter of the core's state. It shows the
// log, the icon's image and hint and the balloons the core asks for (signals in), and hands the
// user's clicks to the core (commands out). Tray and balloons: agentTray.cpp.
#pragma once

#include <QMainWindow>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class TAgentCore;
class TDesktopNotifier;

// Opens the vendor web site's "/settings" page in the user's browser; false when no browser
// took it. Needs no cloud credentials.
bool VisitConfigPage();
// Opens address in the user's browser: the desktop's way, else xdg-open; false when neither
// took it.
bool OpenInBrowser(const std::string& address);

class TAgentWindow : public QMainWindow {
    Q_OBJECT

  public:
    // The window over core, which must outlive it.
    explicit TAgentWindow(TAgentCore& core);
    ~TAgentWindow() override;

    TDesktopNotifier* Notifier() const { return notifier_; }
    QMenu* TrayMenu() const { return trayMenu_; }
    QAction* OpenConfigurationAction() const { return openConfigurationAction_; }
    QAction* StartClientAction() const { return startClientAction_; }
    QPlainTextEdit* LogView() const { return logView_; }
    QLabel* ClientStateLabel() const { return clientState_; }
    QLabel* CloudStateLabel() const { return cloudState_; }
    QPushButton* OpenPageButton() const { return openPageButton_; }

    // Reads the client's and the cloud's state from the core again.
    void RefreshState();

    // "Configuration...": the vendor site's settings page in the browser.
    void OpenConfigurationClicked();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void createWindow();
    void createTray();
    void showVisibleMode(bool visible);
    // Runs fn, logging what it throws as "<name>(): <message>".
    void Guarded(const char* name, const std::function<void()>& fn);

    TAgentCore& core_;
    QPlainTextEdit* logView_ = nullptr;
    QPushButton* importButton_ = nullptr;
    QLabel* clientState_ = nullptr;
    QLabel* cloudState_ = nullptr;
    QPushButton* openPageButton_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QAction* openConfigurationAction_ = nullptr;
    QAction* startClientAction_ = nullptr;
    TDesktopNotifier* notifier_ = nullptr;
};
