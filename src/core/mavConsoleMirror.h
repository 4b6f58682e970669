// Copies log lines to a file descriptor (standard output in visible mode) on a thread of its
// own. Writers never wait: when the reader of the terminal or pipe does not keep up, lines are
// dropped and a note says how many.
#pragma once

#include <memory>
#include <string>

class TConsoleMirror {
  public:
    explicit TConsoleMirror(int fd, size_t maxQueued = 1000);
    // Does not wait for a writer blocked on the descriptor; the lines still queued are lost.
    ~TConsoleMirror();
    TConsoleMirror(const TConsoleMirror&) = delete;
    TConsoleMirror& operator=(const TConsoleMirror&) = delete;

    // Queues one line (a line break is added); drops it when the queue is full.
    void Write(const std::string& line);
    // Waits up to timeoutMs for the queue to be written out; true when it was.
    bool Flush(int timeoutMs);

  private:
    struct TState;
    std::shared_ptr<TState> state_;
};
