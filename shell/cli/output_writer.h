// Lines for standard output and standard error, written by a thread of their own, not the caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A reader that stops reading (a stalled log collector, a pipe nobody drains) would hold every
// caller of a blocking write, the command worker among them, between a request and its
// answer. So callers only queue their line; one thread writes the queue out in order. When
// the queue is full the newest line waits in a slot of its own, each later one replacing it,
// and once there is room again a line saying how many were dropped goes out before it, on
// each stream that lost lines.
class OutputWriter {
  public:
    enum Stream : uint8_t { StandardOutput = 1, StandardError = 2 };
    static constexpr int LineMax = 4200; // the longest line kept whole, newline included
    // Lines waiting, some 250 status lines: at the busiest, a controller's seconds of requests.
    static constexpr int QueueBytes = 8192;

    // Queues text (one line, its newline included; cut at LineMax). Never waits for the output.
    void post(Stream stream, const char* text, int length);
    // Waits up to milliseconds for everything queued to be written (before the process ends).
    void drain(int milliseconds);

  private:
    void startLocked();
    void writeLoop();
    bool fitsLocked(int length) const;
    void pushLocked(Stream stream, const char* text, int length);
    int popLocked(uint8_t& stream, char* out);
    // Moves the waiting line, after the count of those it stood for, into the queue when they fit.
    void releaseHeldLocked();

    std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable idle_;
    bool started_ = false;
    bool threaded_ = false;
    bool writing_ = false;

    // The queue: records of a stream byte, a two-byte length and the text, end to end in a ring.
    char ring_[QueueBytes];
    char out_[LineMax]; // the writer thread's copy of the line it writes
    int head_ = 0;
    int used_ = 0;

    char held_[LineMax];
    int heldLength_ = 0;
    Stream heldStream_ = StandardOutput;
    // Lines the held one replaced since the queue was last full, by stream (output, error).
    uint32_t dropped_[2] = {0, 0};
};

// The process's writer; its thread is started by the first line and never ended.
OutputWriter& outputWriter();
