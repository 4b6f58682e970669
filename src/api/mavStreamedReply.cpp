#include "mavStreamedReply.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Thrown into the worker once the reply is given up (the client went, or the response did).
class TReplyGivenUp : public std::runtime_error {
  public:
    TReplyGivenUp() : std::runtime_error("The reply was given up") {}
};

// The bytes between the worker and the listener.
class TReplyPipe {
  public:
    explicit TReplyPipe(TStreamedReplyLimits limits) : limits_(limits) {}

    // Worker: appends piece once there is room, waiting for the client at most the stall.
    void put(std::string_view piece) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + limits_.stall;
        while (!givenUp_ && buffer_.size() >= limits_.bufferBytes) {
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                !givenUp_ && buffer_.size() >= limits_.bufferBytes)
                throw std::runtime_error("The client does not read the reply");
        }
        if (givenUp_)
            throw TReplyGivenUp();
        buffer_.append(piece);
        changed_.notify_all();
    }

    // Worker: the reply is complete, or failed with error.
    void end(std::string error = {}, bool failed = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        failed_ = failed;
        error_ = std::move(error);
        changed_.notify_all();
    }

    // Listener: waits until the reply has ended or fills the buffer; true when it has ended.
    bool waitEndedOrFull() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ended_ || buffer_.size() >= limits_.bufferBytes; });
        return ended_;
    }

    // Listener: takes what is buffered, waiting for it; false once the reply has ended and
    // everything was taken.
    bool take(std::string& out) {
        out.clear();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !buffer_.empty() || ended_; });
        if (buffer_.empty())
            return false;
        std::swap(out, buffer_);
        changed_.notify_all();
        return true;
    }

    // Listener: the worker stops at its next piece.
    void giveUp() {
        std::lock_guard<std::mutex> lock(mutex_);
        givenUp_ = true;
        changed_.notify_all();
    }

    bool failed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }
    std::string error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

  private:
    const TStreamedReplyLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;
    bool ended_ = false;
    bool failed_ = false;
    bool givenUp_ = false;
    std::string error_;
};

// The worker and its pipe; whoever lets the last reference go waits for the worker.
struct TReplyWork {
    explicit TReplyWork(TStreamedReplyLimits limits)
        : pipe(limits), writeBytes(std::max<size_t>(limits.writeBytes, 1)) {}
    ~TReplyWork() { finish(); }

    void finish() {
        pipe.giveUp();
        if (thread.joinable())
            thread.join();
    }

    TReplyPipe pipe;
    const size_t writeBytes;
    std::thread thread;
};

void runProducer(TReplyPipe& pipe, const TReplyProducer& produce) {
    try {
        produce([&pipe](std::string_view piece) {
            if (!piece.empty())
                pipe.put(piece);
        });
        pipe.end();
    } catch (const std::exception& e) {
        pipe.end(e.what(), true);
    } catch (...) {
        pipe.end("unknown error", true);
    }
}

}  // namespace

void ServeStreamedReply(httplib::Response& response, const std::string& contentType,
                        std::string prefix, std::string suffix, TReplyProducer produce,
                        std::function<void(const std::string&)> lateError,
                        TStreamedReplyLimits limits) {
    auto work = std::make_shared<TReplyWork>(limits);
    try {
        work->thread = std::thread([w = work.get(), produce] { runProducer(w->pipe, produce); });
    } catch (const std::system_error&) {
        // No thread to be had: the reply is made here, and held whole.
        std::string body = prefix;
        produce([&body](std::string_view piece) { body.append(piece); });
        response.body = std::move(body.append(suffix));
        return;
    }

    if (work->pipe.waitEndedOrFull()) {
        work->thread.join();
        if (work->pipe.failed())
            throw std::runtime_error(work->pipe.error());
        std::string text;
        work->pipe.take(text);
        if (prefix.empty() && suffix.empty()) {
            response.body = std::move(text);
        } else {
            response.body.reserve(prefix.size() + text.size() + suffix.size());
            response.body.assign(prefix).append(text).append(suffix);
        }
        return;
    }

    // The library would add a second Content-Type line beside the one already there.
    response.headers.erase("Content-Type");
    response.set_chunked_content_provider(
        contentType,
        [work, prefix = std::move(prefix), suffix = std::move(suffix),
         lateError = std::move(lateError)](size_t, httplib::DataSink& sink) {
            TReplyPipe& pipe = work->pipe;
            // An empty write would end the reply early: nothing empty is written.
            auto write = [&sink, most = work->writeBytes](const std::string& s) {
                for (size_t at = 0; at < s.size(); at += most)
                    if (!sink.write(s.data() + at, std::min(most, s.size() - at)))
                        return false;
                return true;
            };
            std::string piece;
            bool written = write(prefix);
            while (written && pipe.take(piece))
                written = write(piece);
            if (!written) {
                pipe.giveUp();
                return false;
            }
            if (pipe.failed()) {
                if (lateError)
                    lateError(pipe.error());
                return false;
            }
            if (!write(suffix))
                return false;
            sink.done();
            return true;
        },
        [work](bool) { work->finish(); });
}
