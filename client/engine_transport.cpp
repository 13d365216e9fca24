// The live line for the controller side: the engine's reads are queued, the client takes them with
// a deadline.
#include "engine_transport.h"

EngineTransport::EngineTransport() {
    // The engine hands this pointer back as context, which is how the static onEvent reaches its
    // queue.
    engine_.setCallback(onEvent, this);
}

EngineTransport::~EngineTransport() {
    close();
}

int EngineTransport::open(const char* deviceName) {
    // Bytes left over from an earlier line go before the new one can deliver any.
    received_.clear();
    return engine_.open(deviceName);
}

void EngineTransport::close() {
    engine_.stop();
}

const char* EngineTransport::lastError() const {
    return engine_.lastError();
}

void EngineTransport::onEvent(SerialPortEngine* engine, int code, void* context) {
    auto* self = static_cast<EngineTransport*>(context);
    if (code == Received) {
        // The bytes are queued before the next read is requested, as that read may fill the same
        // buffer.
        self->received_.put(engine->receiveBuffer(), engine->receivedCount());
        engine->requestRead();
    } else if (code == Lost) {
        self->received_.markLost();
    }
}

int EngineTransport::transmit(const uint8_t* data, int length) {
    if (!engine_.isOpen())
        return -1;
    engine_.send(data, length);
    // 0 says only that the engine was given the bytes.
    return 0;
}

int EngineTransport::receive(uint8_t* buffer, int size, int timeoutMs) {
    return received_.take(buffer, size, timeoutMs);
}
