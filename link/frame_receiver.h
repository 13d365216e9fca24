// Request frames off the line: publishes each frame whose CRC is good and wakes the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "auto_reset_event.h"
#include "frame_codec.h"
#include "request.h"

#include "receive_source.h"

class ProtocolTrace;

// Where a good frame goes: copied into request under requestLock, then
// wakeEvent is set. The frame is assembled apart, so bytes that arrive while
// the worker executes never touch the request it copied.
struct RequestTarget {
    Request* request = nullptr;
    std::mutex* requestLock = nullptr;
    AutoResetEvent* wakeEvent = nullptr;
};

// A frame whose bytes stop coming for this long is abandoned: at 9600 baud
// the bytes of one frame follow each other within about a millisecond, so a
// frame cut off (cable pulled, controller reset) would otherwise take the
// next requests' bytes as its data.
constexpr int64_t FrameStallMs = 2000;

// The codec's parser on '>' frames, a byte that breaks a header dropped.
class FrameReceiver : private FrameParser {
  public:
    explicit FrameReceiver(RequestTarget target = {});
    void attach(RequestTarget target) { target_ = target; }
    // Every frame (CRC good or bad) and the noise skipped before it go to trace.
    void setTrace(ProtocolTrace* trace) { trace_ = trace; }

    // Parses bytes received now (lineClockNs).
    void feed(int length, const uint8_t* bytes);
    // The same with the time of arrival given, in milliseconds of any
    // monotonic clock.
    void feedAt(int length, const uint8_t* bytes, int64_t nowMs);
    // The same with the engine's stamp of their arrival, in nanoseconds of lineClockNs(); a
    // frame's last byte gives the frame its time.
    void feedStamped(int length, const uint8_t* bytes, int64_t arrivedNs);
    // Forgets a frame in progress; the next byte is looked at as a first sync byte.
    using FrameParser::reset;

    // Frames whose CRC did not check, since the start (read by any thread).
    std::atomic<uint32_t> badCrcFrames{0};

    using FrameParser::crc;
    using FrameParser::dataCount;
    using FrameParser::lengthValue;
    using FrameParser::state;

  private:
    void feedTraced(uint8_t b);
    void publish();

    RequestTarget target_;
    uint8_t pending_[Frame::RequestStore] = {}; // the data of the frame in progress
    int64_t lastByteNs_ = 0;
    int64_t arrivedNs_ = 0; // the bytes being parsed
    ProtocolTrace* trace_ = nullptr;
};

// What the serial link does with each engine report: a Received report's bytes
// go to the receiver, and only then is the next read asked for. Started (a
// port just opened, before its first read) gives the receiver a fresh start,
// so nothing of a frame cut off on the previous port carries over.
void onSerialEvent(ReceiveSource* engine, int code, FrameReceiver* receiver);
