// The engine operations the receive path needs; tests give a fake.
#pragma once

#include <cstdint>

class ReceiveSource {
  public:
    virtual const uint8_t* receiveBuffer() const = 0;
    virtual int receivedCount() const = 0;
    // When the bytes of the last read arrived, in nanoseconds of lineClockNs().
    virtual int64_t receivedAt() const = 0;
    virtual void requestRead() = 0;

  protected:
    ~ReceiveSource() = default;
};
