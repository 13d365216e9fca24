// A serial line as a controller transport: the platform's engine, received bytes queued for the
// client.
#pragma once

#include <cstdint>

#include "../link/byte_queue.h"
#include "../platform/serial_port_engine.h"
#include "controller_transport.h"

class EngineTransport final : public ControllerTransport {
  public:
    EngineTransport();
    ~EngineTransport();
    EngineTransport(const EngineTransport&) = delete;
    EngineTransport& operator=(const EngineTransport&) = delete;

    // One of OpenResult; the reason of a failure is in lastError().
    int open(const char* deviceName);
    void close();
    const char* lastError() const;

    int transmit(const uint8_t* data, int length) override;
    int receive(uint8_t* buffer, int size, int timeoutMs) override;

  private:
    static void onEvent(SerialPortEngine* engine, int code, void* context);

    SerialPortEngine engine_;
    ByteQueue received_;
};
