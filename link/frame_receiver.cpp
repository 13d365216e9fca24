// Request frames off the line: the codec's parser, the stall rule, the hand-over to the worker.
#include "frame_receiver.h"

#include <cstring>

#include "../platform/line_timer.h"
#include "../platform/serial_port_engine.h"
#include "protocol_trace.h"

namespace {
// Turns blocks of received bytes into requests for the worker. feed and feedAt only supply a time
// to feedStamped, which first drops a stalled frame and then steps the parser through the block. A
// good frame goes through publish, a bad one is only counted, and with a trace set both are traced
// too. onSerialEvent drives this from the engine's reports.
constexpr int64_t NsPerMs = 1000000;
} // namespace

// The base class gets the address of pending_ before that array is initialised; this works because
// FrameParser's constructor only stores the pointer.
FrameReceiver::FrameReceiver(RequestTarget target)
    : FrameParser(Frame::DirectionRequest, DropBreakingByte, pending_, Frame::RequestStore),
      target_(target) {}

void FrameReceiver::feed(int length, const uint8_t* bytes) {
    feedStamped(length, bytes, lineClockNs());
}

// Times are compared from call to call, so one receiver must be fed from a single clock.
void FrameReceiver::feedAt(int length, const uint8_t* bytes, int64_t nowMs) {
    feedStamped(length, bytes, nowMs * NsPerMs);
}

void FrameReceiver::feedStamped(int length, const uint8_t* bytes, int64_t arrivedNs) {
    if (bytes == nullptr || length <= 0)
        return;
    // The bytes of one read arrived together: the stall rule looks at the gap before them.
    if (state != WaitSync1 && arrivedNs - lastByteNs_ >= FrameStallMs * NsPerMs) {
        stalledFrames.fetch_add(1, std::memory_order_relaxed);
        reset();
    }
    lastByteNs_ = arrivedNs;
    arrivedNs_ = arrivedNs;
    heldFrames_ = 0;
    if (trace_ != nullptr) {
        for (int i = 0; i < length; ++i)
            feedTraced(bytes[i]);
    } else {
        for (int i = 0; i < length; ++i) {
            const int event = step(bytes[i]);
            if (event == FrameGood)
                hold();
            else if (event == FrameBadCrc)
                badCrcFrames.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (heldFrames_ == 0)
        return;
    if (heldFrames_ > 1) {
        supersededFrames.fetch_add(static_cast<uint32_t>(heldFrames_ - 1),
                                   std::memory_order_relaxed);
        if (trace_ != nullptr)
            trace_->note("> %d request frame(s) that came together with a newer one not answered",
                         heldFrames_ - 1);
    }
    publish();
}

void FrameReceiver::hold() {
    heldCode_ = code;
    heldLength_ = dataLength;
    std::memcpy(held_, pending_, static_cast<size_t>(dataLength));
    ++heldFrames_;
}

void FrameReceiver::feedTraced(uint8_t b) {
    switch (step(b)) {
    case FrameBegun:
        traceSkipped(trace_, Frame::DirectionRequest, skipped);
        return;
    case FrameAbandoned:
        trace_->note("> request frame abandoned at byte 0x%02X", b);
        return;
    case FrameGood:
        hold();
        trace_->frame(Frame::DirectionRequest, code, lengthValue, pending_, dataLength, true);
        return;
    case FrameBadCrc:
        badCrcFrames.fetch_add(1, std::memory_order_relaxed);
        trace_->frame(Frame::DirectionRequest, code, lengthValue, pending_, dataLength, false);
        return;
    default:
        return;
    }
}

void FrameReceiver::publish() {
    if (target_.request == nullptr)
        return;
    {
        // Only the frame's own bytes are copied: positions past its data keep
        // what earlier good frames left, as the commands expect.
        std::unique_lock<std::mutex> hold;
        if (target_.requestLock != nullptr)
            hold = std::unique_lock<std::mutex>(*target_.requestLock);
        target_.request->command = heldCode_;
        target_.request->dataLength = heldLength_;
        target_.request->lastByteNs = arrivedNs_;
        std::memcpy(target_.request->data, held_, static_cast<size_t>(heldLength_));
    }
    if (target_.wakeEvent != nullptr)
        target_.wakeEvent->set();
}

void onSerialEvent(ReceiveSource* engine, int code, FrameReceiver* receiver) {
    if (code == Started && receiver != nullptr)
        receiver->reset();
    if (engine == nullptr || code != Received)
        return;
    if (receiver != nullptr)
        receiver->feedStamped(engine->receivedCount(), engine->receiveBuffer(),
                              engine->receivedAt());
    // Also reached without a receiver: the bytes are dropped, but reading goes on.
    engine->requestRead();
}
