// A serial line as a controller transport: the platform's engine, received bytes queued for the
// client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "controller_transport.h"
#include "serial_port_engine.h"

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
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<uint8_t> received_;
    bool lost_ = false;
};
