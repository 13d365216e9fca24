// The decoded request frame handed from the frame receiver to the command worker.
#pragma once

#include <cstdint>

#include "protocol.h"

struct Request {
    uint8_t command;
    int32_t dataLength; // 0 to 9991
    // When the frame's last byte arrived, in nanoseconds of lineClockNs(): the pauses of the
    // answer are counted from here.
    int64_t lastByteNs;
    // Bytes past dataLength keep what earlier good frames left there; the
    // commands read fixed positions whatever the frame carried.
    uint8_t data[Frame::RequestStore];
};
