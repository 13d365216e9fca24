// A unit in this process as a controller transport: the real receiver, worker and handlers, no
// pauses.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "../link/byte_queue.h"
#include "../link/byte_sink.h"
#include "../link/serial_link.h"
#include "../service/unit.h"
#include "controller_transport.h"

class UnitTransport final : public ControllerTransport, private ByteSink, private Sleeper {
  public:
    UnitTransport();
    ~UnitTransport();
    UnitTransport(const UnitTransport&) = delete;
    UnitTransport& operator=(const UnitTransport&) = delete;

    // Loads the image through the library (scratch: the raw file it converts
    // through) and starts serving it. Negative when it could not be loaded.
    int load(const char* path, const char* scratch);
    // Serves the disk as it stands (a fresh disk for create).
    int start();
    // Stops the worker; the disk then changes no more.
    void stop();

    bool modified() const { return unit_->imageModified != 0; }
    Unit& unit() { return *unit_; }

    int transmit(const uint8_t* data, int length) override;
    int receive(uint8_t* buffer, int size, int timeoutMs) override;

  private:
    void send(const uint8_t* data, int length) override; // the unit's replies
    void sleepMs(int) override {}

    std::unique_ptr<Unit> unit_;
    std::unique_ptr<SerialLink> link_;
    std::thread worker_;
    ByteQueue replies_;
};
