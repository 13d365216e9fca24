// An independent reading of the request frames in a stream of bytes, as a parser that drops a
// breaking byte must find them (sync AA 55 AA 55, '>', command, four digits, data, CRC-16/ARC
// that checks): the yardstick of the frame fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/reference_crc.h"

struct ReferenceFrame {
    uint8_t command;
    int length;
    size_t dataAt;
};

inline std::vector<ReferenceFrame> referenceFrames(const uint8_t* p, size_t n) {
    std::vector<ReferenceFrame> out;
    size_t i = 0;
    static const uint8_t sync[5] = {0xAA, 0x55, 0xAA, 0x55, 0x3E};
    while (i < n) {
        int k = 0;
        while (k < 5 && i < n) {
            if (p[i] == sync[k]) {
                ++k;
                ++i;
            } else {
                ++i; // the breaking byte is dropped, not looked at again
                k = 0;
            }
        }
        if (k < 5)
            break;
        const size_t start = i; // command byte
        if (start + 5 > n)
            break;
        int value = 0;
        bool digits = true;
        for (int d = 0; d < 4; ++d) {
            const uint8_t c = p[start + 1 + d];
            if (c < '0' || c > '9') {
                digits = false;
                i = start + 1 + d + 1;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (!digits)
            continue;
        const int length = value > 8 ? value - 8 : 0;
        const size_t end = start + 5 + static_cast<size_t>(length) + 2;
        if (end > n)
            break;
        const uint16_t crc = referenceCrc(p + start, 5 + static_cast<size_t>(length));
        if (p[end - 2] == (crc & 0xFF) && p[end - 1] == (crc >> 8))
            out.push_back({p[start], length, start + 5});
        i = end;
    }
    return out;
}
