// Where finished bytes for the line go: the serial engine, or a test recorder.
#pragma once

#include <cstdint>

class ByteSink {
  public:
    virtual void send(const uint8_t* data, int length) = 0;

  protected:
    ~ByteSink() = default;
};
