/* libzorvex: little-endian integers in byte buffers, the one set the library and the program share. */
#ifndef ZORVEX_ENDIAN_H
#define ZORVEX_ENDIAN_H

#include <stdint.h>

static inline uint32_t zvGet16(const uint8_t* in) {
    return (uint32_t)in[0] | (uint32_t)in[1] << 8;
}

static inline uint32_t zvGet32(const uint8_t* in) {
    return zvGet16(in) | zvGet16(in + 2) << 16;
}

static inline void zvPut16(uint8_t* out, uint32_t value) {
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
}

static inline void zvPut32(uint8_t* out, uint32_t value) {
    zvPut16(out, value & 0xFFFF);
    zvPut16(out + 2, value >> 16);
}

#endif
