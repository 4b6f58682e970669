#include "mavCloudWorker.h"

#include <exception>

TCloudWorker::TCloudWorker(TLogMsgDelegate log) : log_(std::move(log)) {
    thread_ = std::thread([this] { loop(); });
}

TCloudWorker::~TCloudWorker() {
    Stop();
}

bool TCloudWorker::Post(std::string name, std::function<void()> job, TCloudLane lane) {
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            std::deque<TJob>& queue = lane == TCloudLane::Ahead ? ahead_ : transmissions_;
            full = lane == TCloudLane::Transmission && queue.size() >= MAX_QUEUED_TRANSMISSIONS;
            if (!full) {
                queue.push_back({std::move(name), std::move(job)});
                wake_.notify_one();
                return true;
            }
        }
    }
    // Destroyed outside the lock: what it holds (a promise, say) may wake a waiting thread.
    job = nullptr;
    if (full && log_)
        log_(name + "(): not queued, " + std::to_string(MAX_QUEUED_TRANSMISSIONS) +
             " transmissions are waiting; the history import sends it later");
    return false;
}

void TCloudWorker::Stop(const std::function<void()>& interrupt) {
    std::deque<TJob> dropped, droppedTransmissions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        dropped.swap(ahead_);
        droppedTransmissions.swap(transmissions_);
        wake_.notify_one();
    }
    dropped.clear();
    droppedTransmissions.clear();
    if (interrupt)
        interrupt();
    if (thread_.joinable())
        thread_.join();
}

bool TCloudWorker::Stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

size_t TCloudWorker::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ahead_.size() + transmissions_.size() + (running_ ? 1 : 0);
}

void TCloudWorker::loop() {
    for (;;) {
        TJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            running_ = false;
            wake_.wait(lock,
                       [this] { return stopping_ || !ahead_.empty() || !transmissions_.empty(); });
            if (stopping_)
                return;
            std::deque<TJob>& queue = !ahead_.empty() ? ahead_ : transmissions_;
            job = std::move(queue.front());
            queue.pop_front();
            running_ = true;
        }
        try {
            job.run();
        } catch (const std::exception& e) {
            if (log_)
                log_(job.name + "(): " + e.what());
        } catch (...) {
            if (log_)
                log_(job.name + "(): unknown error");
        }
    }
}
