// Where a controller's request bytes go and its reply bytes come from: a serial line or an
// in-process unit.
#pragma once

#include <cstdint>

// Where request bytes go and reply bytes come from: a serial line, or a unit
// in this process.
class ControllerTransport {
  public:
    // 0 when the bytes went out whole; negative when the transport failed.
    virtual int transmit(const uint8_t* data, int length) = 0;
    // Bytes received (1 or more), 0 when none came within timeoutMs, negative
    // when the transport failed.
    virtual int receive(uint8_t* buffer, int size, int timeoutMs) = 0;

  protected:
    ~ControllerTransport() = default;
};
