// The in-process unit: request bytes go to its receiver, its worker's replies come back through a
// queue.
#include "unit_transport.h"

#include "../service/command_worker.h"
#include "../service/image_file.h"

UnitTransport::UnitTransport() : unit_(new Unit()) {
    link_.reset(new SerialLink(static_cast<ByteSink*>(this)));
    unit_->link = link_.get();
    unit_->sleeper = this;
}

UnitTransport::~UnitTransport() {
    stop();
}

int UnitTransport::load(const char* path, const char* scratch) {
    if (unit_->disk == nullptr)
        return -1;
    if (loadImage(*unit_, path, scratch) < 0)
        return -1;
    return start();
}

int UnitTransport::start() {
    if (unit_->disk == nullptr)
        return -1;
    serveDisk(*unit_);
    worker_ = startCommandWorker(*unit_);
    return worker_.joinable() ? 0 : -1;
}

void UnitTransport::stop() {
    if (worker_.joinable())
        stopCommandWorker(*unit_, worker_);
}

int UnitTransport::transmit(const uint8_t* data, int length) {
    if (!worker_.joinable())
        return -1;
    // As the engine's I/O thread would: the receiver parses, publishes and wakes the worker.
    unit_->receiver.feed(length, data);
    return 0;
}

int UnitTransport::receive(uint8_t* buffer, int size, int timeoutMs) {
    return replies_.take(buffer, size, timeoutMs);
}

void UnitTransport::send(const uint8_t* data, int length) {
    replies_.put(data, length);
}
