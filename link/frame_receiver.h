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

// The codec's parser on '>' frames, a byte that breaks a header dropped. Of the frames that one
// read completes, only the newest is handed on: a controller waits for each answer before it
// sends again, so frames that arrive together (faster than the line carries them) are a queue
// held back on the way, and only its newest may still be awaited.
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
    // Frames begun whose bytes then stopped for the stall time, since the start.
    std::atomic<uint32_t> stalledFrames{0};
    // Good frames not handed on because a newer one came in the same read, since the start.
    std::atomic<uint32_t> supersededFrames{0};

    using FrameParser::crc;
    using FrameParser::dataCount;
    using FrameParser::lengthValue;
    using FrameParser::state;

  private:
    void feedTraced(uint8_t b);
    // Keeps the frame just completed as this read's newest; publish hands it on.
    void hold();
    void publish();

    RequestTarget target_;
    uint8_t pending_[Frame::RequestStore] = {}; // the data of the frame in progress
    uint8_t held_[Frame::RequestStore] = {};    // this read's newest good frame
    uint8_t heldCode_ = 0;
    int32_t heldLength_ = 0;
    int heldFrames_ = 0; // good frames completed by this read
    int64_t lastByteNs_ = 0;
    int64_t arrivedNs_ = 0; // the bytes being parsed
    ProtocolTrace* trace_ = nullptr;
};

// What the serial link does with each engine report: a Received report's bytes
// go to the receiver, and only then is the next read asked for. Started (a
// port just opened, before its first read) gives the receiver a fresh start,
// so nothing of a frame cut off on the previous port carries over.
void onSerialEvent(ReceiveSource* engine, int code, FrameReceiver* receiver);
