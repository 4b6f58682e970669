#include "mavCloudWorker.h"

#include <exception>

TCloudWorker::TCloudWorker(TLogMsgDelegate log) : log_(std::move(log)) {
    thread_ = std::thread([this] { loop(); });
}

TCloudWorker::~TCloudWorker() {
    Stop();
}

bool TCloudWorker::Post(std::string name, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            jobs_.push_back({std::move(name), std::move(job)});
            wake_.notify_one();
            return true;
        }
    }
    // Destroyed outside the lock: what it holds (a promise, say) may wake a waiting thread.
    job = nullptr;
    return false;
}

void TCloudWorker::Stop(const std::function<void()>& interrupt) {
    std::deque<TJob> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        dropped.swap(jobs_);
        wake_.notify_one();
    }
    dropped.clear();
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
    return jobs_.size() + (running_ ? 1 : 0);
}

void TCloudWorker::loop() {
    for (;;) {
        TJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            running_ = false;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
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
