// Bit-by-bit reflected CRC-16/ARC, independent of the nibble engine the link uses: the yardstick
// of its tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint16_t referenceCrc(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}
