// The serial link: reply frames through the codec, raw sends, ports, the engine's receive path.
#include "serial_link.h"

#include <cstdio>
#include <new>

#include "../platform/serial_port_engine.h"
#include "frame_codec.h"
#include "frame_receiver.h"
#include "protocol.h"
#include "protocol_trace.h"

namespace {
// Joins a serial engine, or any other byte sink, to the protocol. Received events go from the
// engine through linkCallback to the receiver, while replies are encoded here, sent to sink_ and
// then reported to the trace if one is set. An engine exists only with the receiver constructor.
constexpr int SenderBufferSize = 16384;

void linkCallback(SerialPortEngine* engine, int code, void* context) {
    auto* link = static_cast<SerialLink*>(context);
    if (code == Lost) {
        if (link != nullptr)
            link->notifyLost();
        return;
    }
    onSerialEvent(engine, code, link != nullptr ? link->receiver() : nullptr);
    if (code == Started && link != nullptr)
        link->notifyStarted();
}
} // namespace

SerialLink::SerialLink(FrameReceiver* receiver) : receiver_(receiver) {
    // If the allocation fails, engine and sink_ stay null: opening then fails and sends go
    // nowhere.
    engine = new (std::nothrow) SerialPortEngine();
    if (engine != nullptr) {
        engine->setCallback(linkCallback, this);
        sink_ = engine;
    }
}

SerialLink::SerialLink(ByteSink* sink) : sink_(sink) {}

SerialLink::~SerialLink() {
    if (engine != nullptr) {
        // Stopped before deletion because its callback holds a pointer to this link.
        engine->stop();
        delete engine;
    }
}

bool SerialLink::open(int port) {
    if (port < 1 || port > 98 || engine == nullptr)
        return false;
    char name[16];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    return openDevice(name) == OpenOk;
}

int SerialLink::openDevice(const char* deviceName) {
    if (engine == nullptr)
        return OpenNoDevice;
    return engine->open(deviceName);
}

void SerialLink::close() {
    if (engine != nullptr)
        engine->stop();
}

void SerialLink::sendRaw(const uint8_t* data, int length) {
    if (sink_ != nullptr)
        sink_->send(data, length);
    if (trace_ != nullptr && length > 0) {
        // A lone 0x2B is traced as an acknowledge, anything else as noise with at most 16 bytes
        // shown.
        if (length == 1 && data[0] == AckByte)
            trace_->ack(Frame::DirectionReply);
        else
            trace_->noise(Frame::DirectionReply, data, length, length < 16 ? length : 16);
    }
}

int SerialLink::sendFrame(const uint8_t* payload, int length, int code) {
    uint8_t frame[SenderBufferSize];
    const int size = encodeFrame(frame, Frame::DirectionReply, code, payload, length);
    // A refused payload leaves size at zero or below, so neither sink nor trace sees it.
    if (size > 0 && sink_ != nullptr)
        sink_->send(frame, size);
    if (size > 0 && trace_ != nullptr)
        trace_->encodedFrame(frame, size);
    return 0;
}

void SerialLink::setLostHandler(void (*fn)(void*), void* context) {
    // Set the handler before opening, as notifyLost reads both fields on the I/O thread without a
    // lock.
    lostFn_ = fn;
    lostContext_ = context;
}

void SerialLink::setStartedHandler(void (*fn)(void*), void* context) {
    startedFn_ = fn;
    startedContext_ = context;
}

void SerialLink::notifyStarted() {
    if (startedFn_ != nullptr)
        startedFn_(startedContext_);
}

void SerialLink::notifyLost() {
    if (lostFn_ != nullptr)
        lostFn_(lostContext_);
}
