// CRC-16/ARC nibble engine and the byte-reversal table.
#include "crc16.h"

namespace {
// Steps a 16-bit CRC register, kept as two bytes, by table lookup on four bits at a time. init
// must run first: it builds the table for the polynomial and loads the register, after which
// stepByte feeds a byte as two nibbles, high one first. The bit reversal table is computed at
// compile time and copied into bitReverse; callers apply it themselves.
struct ReverseTable {
    uint8_t entry[256];
    constexpr ReverseTable() : entry() {
        for (int i = 0; i < 256; ++i) {
            uint8_t r = 0;
            // Bit 0 lands in bit 7 and so on: 0x06 becomes 0x60.
            for (int bit = 0; bit < 8; ++bit)
                if (i & (1 << bit))
                    r |= static_cast<uint8_t>(0x80 >> bit);
            entry[i] = r;
        }
    }
};
constexpr ReverseTable reverseTable;
} // namespace

const uint8_t bitReverse[256] = {
#define R(i) reverseTable.entry[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

void Crc16::init(uint16_t poly, uint16_t initial) {
    for (int i = 0; i < 16; ++i) {
        uint16_t v = static_cast<uint16_t>(i << 12);
        // For polynomial 0x8005, i = 1 runs 0x1000, 0x2000, 0x4000, 0x8000, 0x8005, stored as
        // table[1] = 0x05 and table[17] = 0x80.
        for (int k = 0; k < 4; ++k)
            v = (v & 0x8000) ? static_cast<uint16_t>((v << 1) ^ poly)
                             : static_cast<uint16_t>(v << 1);
        table[i] = static_cast<uint8_t>(v & 0xFF);
        table[16 + i] = static_cast<uint8_t>(v >> 8);
    }
    high = static_cast<uint8_t>(initial >> 8);
    low = static_cast<uint8_t>(initial & 0xFF);
}

void Crc16::stepNibble(uint8_t nibble) {
    // Taken before the shift, which pushes the register's top nibble out.
    const uint8_t t = static_cast<uint8_t>(((high >> 4) ^ nibble) & 0x0F);
    high = static_cast<uint8_t>((high << 4) | (low >> 4));
    low = static_cast<uint8_t>(low << 4);
    high ^= table[16 + t];
    low ^= table[t];
}

void Crc16::stepByte(uint8_t value) {
    stepNibble(static_cast<uint8_t>(value >> 4));
    stepNibble(static_cast<uint8_t>(value & 0x0F));
}
