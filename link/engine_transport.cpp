// The live line for the controller side: the engine's reads are queued, the client takes them with
// a deadline.
#include "engine_transport.h"

#include <chrono>

// Turns the engine's event callbacks into a blocking receive with a deadline. onEvent appends each
// read to a queue or marks the line lost, both under the lock, and wakes the client waiting in
// receive. Sending goes straight to the engine.
EngineTransport::EngineTransport() {
    engine_.setCallback(onEvent, this);
}

EngineTransport::~EngineTransport() {
    // engine_ is declared first and so destroyed last, after the lock and queue that onEvent uses;
    // it has to be stopped before they go.
    close();
}

int EngineTransport::open(const char* deviceName) {
    {
        // Cleared before the engine opens, so that neither old bytes nor an old loss shows up on
        // the new port, and its first bytes are not wiped.
        std::lock_guard<std::mutex> hold(lock_);
        received_.clear();
        lost_ = false;
    }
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
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            const uint8_t* bytes = engine->receiveBuffer();
            self->received_.insert(self->received_.end(), bytes, bytes + engine->receivedCount());
        }
        self->arrived_.notify_one();
        // Asked for only after the bytes are copied out of the engine's buffer.
        engine->requestRead();
    } else if (code == Lost) {
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->lost_ = true;
        }
        self->arrived_.notify_one();
    }
}

int EngineTransport::transmit(const uint8_t* data, int length) {
    if (!engine_.isOpen())
        return -1;
    engine_.send(data, length);
    return 0;
}

int EngineTransport::receive(uint8_t* buffer, int size, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                      [this] { return !received_.empty() || lost_; });
    // A loss is reported only once the queue is empty, so bytes that came before it still reach
    // the client.
    if (received_.empty())
        return lost_ ? -1 : 0;
    int n = 0;
    // What does not fit in buffer stays queued for the next call.
    while (n < size && !received_.empty()) {
        buffer[n++] = received_.front();
        received_.pop_front();
    }
    return n;
}
