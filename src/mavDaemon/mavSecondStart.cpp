/*
 * The running agent's Listen binds a non-blocking Unix stream socket at the path and limits it to
 * its owner. A QSocketNotifier then calls acceptAll from the event loop; acceptAll drains every
 * pending connection, answers same-user peers with one line from answer_, and closes each one. The
 * second start's AskRunningAgentToShow connects, retrying while the socket is missing or refusing.
 * It then reads until a newline, a close or about 4096 bytes, all under a single deadline.
 * ShowRunningAgent raises the window or opens the page and builds the line that is sent back.
 */
#include "mavSecondStart.h"

#include "agentWindow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// The longest answer a second start reads; the agent's lines are far shorter.
constexpr size_t kMaxAnswerBytes = 4096;

bool socketAddress(const std::string& path, sockaddr_un& address, std::string& error) {
    address = {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly sizeof(sun_path) bytes long
    // is refused; the copy below includes that NUL.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        error = "the socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads errno when called, so it must run before any other call can change it.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

TSecondStartListener::TSecondStartListener(std::string socketPath,
                                           std::function<std::string()> answer, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)), answer_(std::move(answer)) {}

TSecondStartListener::~TSecondStartListener() {
    // fd_ is set only at the very end of a successful Listen, so a failed or never-called Listen
    // leaves nothing to close or unlink.
    if (fd_ < 0)
        return;
    delete notifier_;
    ::close(fd_);
    ::unlink(path_.c_str());
}

bool TSecondStartListener::Listen(std::string& error) {
    sockaddr_un address;
    if (!socketAddress(path_, address, error))
        return false;
    struct stat st {};
    // lstat judges a symlink itself rather than its target; a symlink is not a socket, so it is
    // refused.
    if (::lstat(path_.c_str(), &st) == 0) {
        // Left by an agent that ended without cleaning up; anything else there is not ours.
        if (!S_ISSOCK(st.st_mode)) {
            error = "not a socket: " + path_;
            return false;
        }
        ::unlink(path_.c_str());
    }
    // Non-blocking, so acceptAll can accept until EAGAIN without stalling the event loop.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errnoText("socket");
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = errnoText("bind");
        ::close(fd);
        return false;
    }
    // Connecting needs write permission on the socket: the owner only. The folder is the
    // user's own too, and every connection's peer is checked besides.
    if (::chmod(path_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        // The file that bind created is removed again, so a failed Listen leaves nothing at the
        // path.
        error = errnoText("listen");
        ::close(fd);
        ::unlink(path_.c_str());
        return false;
    }
    fd_ = fd;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptAll(); });
    return true;
}

void TSecondStartListener::acceptAll() {
    while (true) {
        // Peer addresses are not needed; the peer is identified through SO_PEERCRED below.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return;  // EAGAIN: nothing more waits; anything else: the next notice tries again
        }
        ucred peer{};
        socklen_t size = sizeof(peer);
        // The size check rejects a short credential result, and the peer's uid must equal this
        // process's effective uid.
        const bool sameUser = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                              size == sizeof(peer) && peer.uid == ::geteuid();
        if (sameUser) {
            std::string line;
            // An exception from answer_ becomes the line itself, so a same-user peer gets an
            // answer either way.
            try {
                line = answer_();
            } catch (const std::exception& e) {
                line = std::string("The running agent could not show itself: ") + e.what();
            }
            line += '\n';
            // A few hundred bytes into an empty socket buffer: the send does not wait.
            [[maybe_unused]] ssize_t sent =
                ::send(client, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(client);
    }
}

TSecondStartReply AskRunningAgentToShow(const std::string& socketPath,
                                        std::chrono::milliseconds wait) {
    TSecondStartReply reply;
    sockaddr_un address;
    if (!socketAddress(socketPath, address, reply.error))
        return reply;
    // One deadline covers both the connect retries and the reading. With a wait of 2000 ms and a
    // connect that succeeds after 1500 ms, about 500 ms remain for the answer.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto left = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
    };

    int fd = -1;
    while (true) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            reply.error = errnoText("socket");
            return reply;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            break;
        const int failure = errno;
        ::close(fd);
        fd = -1;
        // The running agent takes its lock first and listens a moment later.
        const bool notYet = failure == ENOENT || failure == ECONNREFUSED || failure == EAGAIN;
        if (!notYet || left().count() <= 0) {
            // close may have changed errno, so the connect failure is put back before errnoText
            // reads it.
            errno = failure;
            reply.error = errnoText("connect");
            return reply;
        }
        // At 50 ms per try, a 2000 ms wait allows roughly 40 attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::string answer;
    char buffer[512];
    // The limit is checked before each read, so the answer can exceed 4096 bytes by up to 511.
    while (answer.size() < kMaxAnswerBytes) {
        pollfd p{fd, POLLIN, 0};
        const long ms = left().count();
        // Milliseconds are truncated, so less than 1 ms left counts as none and is reported as a
        // timeout without polling.
        const int ready = ms > 0 ? ::poll(&p, 1, static_cast<int>(ms)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            reply.error = "no answer in time";
            ::close(fd);
            return reply;
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the agent closing after its send, the normal end; a read error other than EINTR
        // also ends reading, keeping whatever arrived.
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Only the first line is kept; anything after the newline is dropped.
    if (const size_t end = answer.find('\n'); end != std::string::npos)
        answer.resize(end);
    if (answer.empty()) {
        // The agent ended (or closed the connection) without answering.
        reply.error = "the running agent closed the connection without an answer";
        return reply;
    }
    reply.answered = true;
    reply.text = answer;
    return reply;
}

std::string ShowRunningAgent(QWidget& window, bool visibleMode, const std::string& pageUrl) {
    const std::string product = "Plovik Chat Search Agent is already running";
    if (visibleMode) {
        // Clears only the minimized bit, keeps the other state bits and adds active, so a
        // minimized window comes back at its former size.
        window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        window.show();
        window.raise();
        window.activateWindow();
        return product + "; its window is shown.";
    }
    // If the browser cannot be opened, the returned line still carries the URL so the user can
    // open it by hand.
    if (OpenInBrowser(pageUrl))
        return product + "; its search page " + pageUrl + " opens in your browser.";
    return product + ", but no browser could be opened; its search page is " + pageUrl;
}
