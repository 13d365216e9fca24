// Request frame parser: one transition per byte, frames published only with a good CRC.
#include "frame_receiver.h"

#include <cstring>

#include "platform/line_timer.h"
#include "protocol_trace.h"
#include "serial_port_engine.h"

namespace {
bool isDigit(uint8_t b) {
    return b >= '0' && b <= '9';
}

constexpr int64_t NsPerMs = 1000000;
} // namespace

FrameReceiver::FrameReceiver(RequestTarget target) : target_(target) {}

void FrameReceiver::feed(int length, const uint8_t* bytes) {
    feedStamped(length, bytes, lineClockNs());
}

void FrameReceiver::feedAt(int length, const uint8_t* bytes, int64_t nowMs) {
    feedStamped(length, bytes, nowMs * NsPerMs);
}

void FrameReceiver::feedStamped(int length, const uint8_t* bytes, int64_t arrivedNs) {
    if (bytes == nullptr || length <= 0)
        return;
    // The bytes of one read arrived together: the stall rule looks at the gap before them.
    if (state != WaitSync1 && arrivedNs - lastByteNs_ >= FrameStallMs * NsPerMs)
        reset();
    lastByteNs_ = arrivedNs;
    arrivedNs_ = arrivedNs;
    if (trace_ != nullptr) {
        for (int i = 0; i < length; ++i)
            feedTraced(bytes[i]);
        return;
    }
    for (int i = 0; i < length; ++i)
        feedByte(bytes[i]);
}

void FrameReceiver::feedTraced(uint8_t b) {
    const uint8_t before = state;
    if (before <= WaitDirection) {
        if (skipped_ < static_cast<int>(sizeof skippedHead_))
            skippedHead_[skipped_] = b;
        ++skipped_;
    }
    feedByte(b);
    if (before == WaitDirection && state == WaitCommand) {
        // The four sync bytes and the direction byte belong to the frame.
        const int noise = skipped_ - 5;
        const int kept = static_cast<int>(sizeof skippedHead_);
        trace_->noise(Frame::DirectionRequest, skippedHead_, noise, noise < kept ? noise : kept);
        skipped_ = 0;
    } else if (before == WaitCrc2) {
        trace_->frame(Frame::DirectionRequest, pending_.command, lengthValue, pending_.data,
                      pending_.dataLength, crc.high == 0 && crc.low == 0);
    } else if (before >= WaitCommand && state == WaitSync1) {
        trace_->note("> request frame abandoned at byte 0x%02X", b);
    }
}

void FrameReceiver::reset() {
    state = WaitSync1;
    lengthValue = 0;
    dataCount = 0;
}

void FrameReceiver::feedByte(uint8_t b) {
    switch (state) {
    case WaitSync1:
        state = (b == Frame::Sync1) ? WaitSync2 : WaitSync1;
        return;
    case WaitSync2:
        state = (b == Frame::Sync2) ? WaitSync3 : WaitSync1;
        return;
    case WaitSync3:
        state = (b == Frame::Sync1) ? WaitSync4 : WaitSync1;
        return;
    case WaitSync4:
        state = (b == Frame::Sync2) ? WaitDirection : WaitSync1;
        return;
    case WaitDirection:
        if (b == Frame::DirectionRequest) {
            crc.init(CrcPolynomial, CrcInitial);
            state = WaitCommand;
        } else {
            state = WaitSync1;
        }
        return;
    case WaitCommand:
        pending_.command = b;
        crc.stepByte(bitReverse[b]);
        state = WaitLength1000;
        return;
    case WaitLength1000:
    case WaitLength100:
    case WaitLength10:
    case WaitLength1: {
        crc.stepByte(bitReverse[b]);
        if (!isDigit(b)) {
            state = WaitSync1;
            return;
        }
        static const int weight[] = {1000, 100, 10, 1};
        const int digit = b - '0';
        if (state == WaitLength1000)
            lengthValue = digit * weight[0];
        else
            lengthValue += digit * weight[state - WaitLength1000];
        if (state != WaitLength1) {
            state = static_cast<uint8_t>(state + 1);
            return;
        }
        dataCount = 0;
        if (lengthValue > 8) {
            pending_.dataLength = lengthValue - 8;
            state = ReadData;
        } else {
            pending_.dataLength = 0;
            state = WaitCrc1;
        }
        return;
    }
    case ReadData:
        if (dataCount < Frame::RequestStore) {
            pending_.data[dataCount] = b;
            ++dataCount;
        }
        crc.stepByte(bitReverse[b]);
        if (dataCount == pending_.dataLength)
            state = WaitCrc1;
        return;
    case WaitCrc1:
        crc.stepByte(bitReverse[b]);
        state = WaitCrc2;
        return;
    case WaitCrc2:
        crc.stepByte(bitReverse[b]);
        state = WaitSync1;
        if (crc.high == 0 && crc.low == 0)
            publish();
        return;
    default:
        state = WaitSync1;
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
        target_.request->command = pending_.command;
        target_.request->dataLength = pending_.dataLength;
        target_.request->lastByteNs = arrivedNs_;
        std::memcpy(target_.request->data, pending_.data, static_cast<size_t>(pending_.dataLength));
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
    engine->requestRead();
}
