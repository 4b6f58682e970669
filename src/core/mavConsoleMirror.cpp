#include "mavConsoleMirror.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct TConsoleMirror::TState {
    int fd;
    size_t maxQueued;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    size_t dropped = 0;
    bool writing = false;
    bool stop = false;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || !queue.empty() || dropped > 0; });
            if (stop)
                return;
            std::string text;
            if (dropped > 0) {
                text = "(" + std::to_string(dropped) + " log lines not shown here)\n";
                dropped = 0;
            }
            while (!queue.empty() && text.size() < 65536) {
                text += queue.front();
                queue.pop_front();
            }
            writing = true;
            lock.unlock();
            writeAll(text);
            lock.lock();
            writing = false;
            changed.notify_all();
        }
    }

    void writeAll(const std::string& text) const {
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // closed or broken: the lines are lost, the agent goes on
            done += static_cast<size_t>(n);
        }
    }
};

TConsoleMirror::TConsoleMirror(int fd, size_t maxQueued) : state_(std::make_shared<TState>()) {
    state_->fd = fd;
    state_->maxQueued = maxQueued;
    // The thread owns a share of the state, so it may outlive this object while it is blocked.
    std::thread([state = state_] { state->run(); }).detach();
}

TConsoleMirror::~TConsoleMirror() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
}

void TConsoleMirror::Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->queue.size() >= state_->maxQueued) {
        ++state_->dropped;
    } else {
        state_->queue.push_back(line + "\n");
    }
    state_->changed.notify_all();
}

bool TConsoleMirror::Flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return state_->queue.empty() && state_->dropped == 0 && !state_->writing;
    });
}
