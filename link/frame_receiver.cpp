// Request frames off the line: the codec's parser, the stall rule, the hand-over to the worker.
#include "frame_receiver.h"

#include <chrono>
#include <cstring>

#include "../platform/serial_port_engine.h"
#include "protocol_trace.h"

FrameReceiver::FrameReceiver(RequestTarget target)
    : FrameParser(Frame::DirectionRequest, DropBreakingByte, pending_, Frame::RequestStore),
      target_(target) {}

void FrameReceiver::feed(int length, const uint8_t* bytes) {
    using namespace std::chrono;
    feedAt(length, bytes,
           duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void FrameReceiver::feedAt(int length, const uint8_t* bytes, int64_t nowMs) {
    if (bytes == nullptr || length <= 0)
        return;
    if (state != WaitSync1 && nowMs - lastByteMs_ >= FrameStallMs)
        reset();
    lastByteMs_ = nowMs;
    if (trace_ != nullptr) {
        for (int i = 0; i < length; ++i)
            feedTraced(bytes[i]);
        return;
    }
    for (int i = 0; i < length; ++i)
        if (step(bytes[i]) == FrameGood)
            publish();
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
        publish();
        trace_->frame(Frame::DirectionRequest, code, lengthValue, pending_, dataLength, true);
        return;
    case FrameBadCrc:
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
        target_.request->command = code;
        target_.request->dataLength = dataLength;
        std::memcpy(target_.request->data, pending_, static_cast<size_t>(dataLength));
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
        receiver->feed(engine->receivedCount(), engine->receiveBuffer());
    engine->requestRead();
}
