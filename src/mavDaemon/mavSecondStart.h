// A second start of the agent while one runs for the user asks the running one to show itself.
// The running agent listens on a Unix socket beside its single-instance lock (owner-only, in the
// user's runtime folder); a connection from a process of the same user is the request, and the
// answer is one line of text that says what the agent did. A connection from anyone else is
// closed unanswered.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <string>

class QSocketNotifier;
class QWidget;

// The running agent's side. Answers each request on the thread that owns it (the main thread),
// from its event loop: a connection made before the loop runs waits for it.
class TSecondStartListener : public QObject {
  public:
    // answer runs once per request and returns the line the second start prints.
    TSecondStartListener(std::string socketPath, std::function<std::string()> answer,
                         QObject* parent = nullptr);
    // Stops listening and removes the socket.
    ~TSecondStartListener() override;

    // Makes the socket (one left by an agent that ended without removing it is replaced: the
    // caller holds the single-instance lock). False with error set when it could not.
    bool Listen(std::string& error);
    const std::string& SocketPath() const { return path_; }

  private:
    void acceptAll();

    std::string path_;
    std::function<std::string()> answer_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

// The second start's side: what the running agent answered.
struct TSecondStartReply {
    bool answered = false;
    std::string text;   // the agent's line, when answered
    std::string error;  // why not, otherwise
};

// Asks the agent listening at socketPath to show itself, waiting up to wait for it to listen
// (an agent just started takes its lock before it listens) and to answer.
TSecondStartReply AskRunningAgentToShow(const std::string& socketPath,
                                        std::chrono::milliseconds wait);

// What the running agent does for a second start: in visible mode it brings its window to the
// front; otherwise it opens the search page at pageUrl in the user's browser. Returns the line
// for the second start to print.
std::string ShowRunningAgent(QWidget& window, bool visibleMode, const std::string& pageUrl);
