// The activity log: every line goes to the log view (kept in logLines_, mirrored by the
// window's text view through logLinesAdded) and to "sync.log" in the agent's data folder.
#include <fcntl.h>
#include <unistd.h>

#include <QStringList>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "agentCore.h"
#include "mavConsoleMirror.h"
#include "mavPostWork.h"
#include "mavUtils.h"

namespace {

bool isValidUtf8(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The view's line for one log line; text that is not valid UTF-8 shows as an empty line.
std::string viewLineOf(const std::string& line) {
    return isValidUtf8(line) ? line : std::string();
}

// Appends bytes + CR LF to the file; returns an error text or "". The log holds messages and
// search words: it is made readable by its owner only.
std::string appendLine(const std::string& path, const std::string& msg) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::strerror(errno);
    std::string data = msg + "\r\n";
    std::string error;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (::close(fd) != 0 && error.empty())
        error = std::strerror(errno);
    return error;
}

}  // namespace

std::string TAgentCore::LogFilePath() const {
    return getMyAppDataLocation() + "/sync.log";  // "//": the folder ends with "/"
}

void TAgentCore::LogStr(const std::string& message) {
    // A value from outside (a search text, a path) can be megabytes long, and hold line breaks
    // or other control characters: the log keeps a readable part of it, on one line.
    const std::string msg = LogLineText(message, MAX_LOG_LINE_BYTES);
    std::vector<std::string> lines{viewLineOf(msg)};
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::string error;
        try {
            error = appendLine(LogFilePath(), msg);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty())
            lines.push_back("Error writing to log file: " + error);
        if (console_) {
            console_->Write(msg);
            if (!error.empty())
                console_->Write(lines.back());
        }
        for (auto& l : lines) {
            logLines_.push_back(l);
            pendingView_.push_back(std::move(l));
        }
        while (logLines_.size() > MAX_LOG_VIEW_LINES)
            logLines_.pop_front();
        if (pendingView_.size() > MAX_LOG_VIEW_LINES)
            pendingView_.erase(pendingView_.begin(),
                               pendingView_.end() - static_cast<long>(MAX_LOG_VIEW_LINES));
        schedule = !viewFlushScheduled_;
        viewFlushScheduled_ = true;
    }
    if (schedule)
        mav::PostWork(this, [this] { flushLogView(); });
}

void TAgentCore::flushLogView() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        lines.swap(pendingView_);
        viewFlushScheduled_ = false;
    }
    QStringList added;
    added.reserve(static_cast<qsizetype>(lines.size()));
    for (const auto& l : lines)
        added.push_back(QString::fromStdString(l));
    emit logLinesAdded(added);
}

std::vector<std::string> TAgentCore::LogViewLines() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    return {logLines_.begin(), logLines_.end()};
}

void TAgentCore::ClearLog() {
    try {
        const std::string path = LogFilePath();
        std::error_code ec;
        // A log that an older version left readable by others is closed to them before anything
        // more is written to it, and stays so should the delete below fail.
        namespace fs = std::filesystem;
        fs::permissions(path, fs::perms::group_all | fs::perms::others_all,
                        fs::perm_options::remove | fs::perm_options::nofollow, ec);
        if (std::filesystem::exists(path, ec)) {
            LogStr("Deleting log file: " + path);
            std::filesystem::remove(path, ec);
        }
    } catch (const std::exception& e) {
        LogStr("Error deleting log file: " + std::string(e.what()));
    }
}
