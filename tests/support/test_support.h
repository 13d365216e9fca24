// Fakes of the outside world for core tests: a recording byte sink, status line and sleeper.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "link/byte_sink.h"
#include "service/outside.h"

using Clock = std::chrono::steady_clock;

// Records every send with the time it arrived.
class RecordingSink : public ByteSink {
  public:
    struct Chunk {
        std::vector<uint8_t> bytes;
        Clock::time_point at;
    };
    void send(const uint8_t* data, int length) override;
    std::vector<Chunk> chunks() const;
    std::vector<uint8_t> bytes() const; // all sends joined
    void clear();
    // Waits until at least count sends have arrived; false on time-out.
    bool waitForChunks(size_t count, int timeoutMs = 5000) const;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Chunk> chunks_;
};

class RecordingStatus : public StatusSink {
  public:
    struct Line {
        std::string text;
        Clock::time_point at;
    };
    void showStatus(const char* text) override;
    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    void clear();
    bool waitForText(const std::string& text, int timeoutMs = 5000) const;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Line> lines_;
};

// Pauses that return at once, counting what was asked for.
class NoSleep : public Sleeper {
  public:
    void sleepMs(int milliseconds) override;
    std::vector<int> pauses() const;

  private:
    mutable std::mutex lock_;
    std::vector<int> pauses_;
};

// Pauses that return at once; at one chosen pause (counted from 0) runs what another thread
// would do there.
class PauseHook : public Sleeper {
  public:
    PauseHook(int at, std::function<void()> action) : at_(at), action_(std::move(action)) {}
    void sleepMs(int) override {
        if (count_++ == at_)
            action_();
    }

  private:
    int at_;
    std::function<void()> action_;
    std::atomic<int> count_{0};
};

// Records the texts into sink; at one chosen text (counted from 0) first runs what another
// thread would do there.
class TextHook : public StatusSink {
  public:
    TextHook(StatusSink& sink, int at, std::function<void()> action)
        : sink_(sink), at_(at), action_(std::move(action)) {}
    void showStatus(const char* text) override {
        if (count_++ == at_)
            action_();
        sink_.showStatus(text);
    }

  private:
    StatusSink& sink_;
    int at_;
    std::function<void()> action_;
    std::atomic<int> count_{0};
};

// "AA 55 3C" -> bytes
std::vector<uint8_t> hexBytes(const char* text);
std::string hexString(const std::vector<uint8_t>& bytes);
// The parts one after the other.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts);
// The lines of a protocol trace file without their time column.
std::vector<std::string> traceLines(const std::string& path);
// A request frame as the controller sends it.
std::vector<uint8_t> requestFrame(uint8_t command, const std::vector<uint8_t>& data);
std::vector<uint8_t> replyFrame(int code, const std::vector<uint8_t>& data);
