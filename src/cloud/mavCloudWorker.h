// One thread that does the cloud work (sign-ins, transmissions, parcels, deletes), so that the
// main thread never waits for the network and the REST client's requests never overlap.
//
// The work waits in two lanes, each first in first out. A job of the lane Ahead (a delete, a
// change of credentials and the sign-in it starts, a connection attempt, a test request) runs
// before every transmission still waiting; a transmission (a new message, a parcel of the
// history import) runs when nothing waits ahead of it. Waiting transmissions are bounded: one
// that finds MAX_QUEUED_TRANSMISSIONS waiting is dropped and logged. The message it would have
// sent stays unmarked in the cache, and the history import sends it later.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mavDelegates.h"

enum class TCloudLane { Ahead, Transmission };

class TCloudWorker {
  public:
    // The history import sends up to a parcel (100 messages by default) in one request. Queuing
    // more single messages than that gains nothing: past a parcel's worth the import moves them
    // faster, and a longer queue only holds their items in memory, delays the parcels behind it
    // and is thrown away unsent when the agent closes.
    static constexpr size_t MAX_QUEUED_TRANSMISSIONS = 100;

    explicit TCloudWorker(TLogMsgDelegate log);
    ~TCloudWorker();
    TCloudWorker(const TCloudWorker&) = delete;
    TCloudWorker& operator=(const TCloudWorker&) = delete;

    // Queues job at the end of its lane. What it throws is logged as "<name>(): <message>".
    // False when the job is dropped at once (destroyed unrun): after Stop, or a transmission
    // that finds its lane full (logged as "<name>(): ..." too).
    bool Post(std::string name, std::function<void()> job, TCloudLane lane = TCloudLane::Ahead);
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
    std::deque<TJob> ahead_;
    std::deque<TJob> transmissions_;
    bool running_ = false;  // a job is under way
    bool stopping_ = false;
    std::thread thread_;
};
