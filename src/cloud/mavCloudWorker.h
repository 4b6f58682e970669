// One thread that does the cloud work (sign-ins, transmissions, parcels, deletes) in the order it
// was handed in, so that the main thread never waits for the network and the REST client's
// requests never overlap.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mavDelegates.h"

class TCloudWorker {
  public:
    explicit TCloudWorker(TLogMsgDelegate log);
    ~TCloudWorker();
    TCloudWorker(const TCloudWorker&) = delete;
    TCloudWorker& operator=(const TCloudWorker&) = delete;

    // Queues job behind the jobs before it. What it throws is logged as "<name>(): <message>".
    // After Stop the job is dropped at once (destroyed unrun) and the result is false.
    bool Post(std::string name, std::function<void()> job);
    // Drops the jobs not yet started, calls interrupt (which must make the running job end
    // soon) and waits for the thread to end. Later calls do nothing.
    void Stop(const std::function<void()>& interrupt = {});
    bool Stopped() const;
    // Jobs queued or running.
    size_t Pending() const;

  private:
    struct TJob {
        std::string name;
        std::function<void()> run;
    };
    void loop();

    TLogMsgDelegate log_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<TJob> jobs_;
    bool running_ = false;  // a job is under way
    bool stopping_ = false;
    std::thread thread_;
};
