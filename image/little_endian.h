// Little-endian integers in byte buffers, as the block format and the journal lay them out.
#pragma once

#include <cstdint>

inline uint32_t get16(const uint8_t* in) {
    return in[0] | static_cast<uint32_t>(in[1]) << 8;
}

inline uint32_t get32(const uint8_t* in) {
    return get16(in) | get16(in + 2) << 16;
}

inline void put16(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void put32(uint8_t* out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out + 2, value >> 16);
}
