// The protocol trace: one line per frame, acknowledge, skipped noise, time-out or retry, to a file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

// Takes every trace line as it is made, besides (or instead of) the file: the control socket's
// TRACE. Called under the trace's lock on the thread that made the line (the receiver's, the
// worker's): it must return at once and never call back into the trace.
class TraceFollower {
  public:
    // text is the line without its newline, the time in front as in the file.
    virtual void traceLine(const char* text, int length) = 0;

  protected:
    ~TraceFollower() = default;
};

// Line layout (times in microseconds since the trace was opened):
//   <time> > request ReadEntries 'd' 0x64 len 0008 crc good data(0)
//   <time> < ack 0x2B
//   <time> < reply ReadProgram failed 0xF2 len 0009 crc good data(1): 37
//   <time> < noise 2 bytes: 00 13
//   <time> ! timeout ...      (notes of the client: time-outs, retries)
// '>' is the controller-to-unit direction, '<' the unit-to-controller one.
// Data is cut after 64 bytes unless the trace was opened in full.
class ProtocolTrace {
  public:
    static constexpr int ShortDataBytes = 64;

    ProtocolTrace() = default;
    ~ProtocolTrace();
    ProtocolTrace(const ProtocolTrace&) = delete;
    ProtocolTrace& operator=(const ProtocolTrace&) = delete;

    // 0 opened (replacing the file); -1 with the reason in error.
    int open(const char* path, bool full, char* error, int errorSize);
    void close();
    bool isOpen() const { return enabled_; }
    // The follower (one; nullptr for none). With a follower the trace is made even when no
    // file is open; its clock then starts with the first follower.
    void setFollower(TraceFollower* follower);

    // A frame by its fields: direction byte ('>' 0x3E or '<' 0x3C), code,
    // the length field's value, the data and whether its CRC was good.
    void frame(uint8_t direction, int code, int lengthField, const uint8_t* data, int dataLength,
               bool crcGood);
    // A whole encoded frame (sync bytes first), as a sender holds it.
    void encodedFrame(const uint8_t* frame, int size);
    void ack(uint8_t direction);
    void noise(uint8_t direction, const uint8_t* bytes, int count, int shown);
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Microseconds since open.
    long long now() const;

  private:
    void line(const char* text);

    mutable std::mutex lock_;
    FILE* file_ = nullptr;
    TraceFollower* follower_ = nullptr;
    // A file or a follower: read without the lock on every event.
    std::atomic<bool> enabled_{false};
    bool started_ = false; // start_ is set
    bool full_ = false;
    std::chrono::steady_clock::time_point start_{};
};

// "ReadEntries" for 'd' (and its failure code); "unknown" otherwise.
const char* commandName(int code);
// A request's command byte by name: "ReadEntries" for 'd' only; "unknown" for any other byte, the
// failure codes included (a request with one is unknown and unanswered).
const char* requestName(int code);
