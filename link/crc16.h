// CRC-16/ARC computed four bits at a time from a split 16-entry nibble table.
#pragma once

#include <cstdint>

// Entry i is i with its eight bits in reverse order. Frame bytes enter the
// register through this table and the register bytes leave through it, which
// turns the MSB-first nibble engine into the reflected CRC-16/ARC.
extern const uint8_t bitReverse[256];

struct Crc16 {
    uint8_t high;
    uint8_t low;
    // Entries 0..15: low bytes of the 16 table values; 16..31: their high bytes.
    uint8_t table[32];

    void init(uint16_t poly, uint16_t initial);
    void stepNibble(uint8_t nibble);
    void stepByte(uint8_t value);
};

// Polynomial and initial value every caller uses.
constexpr uint16_t CrcPolynomial = 0x8005;
constexpr uint16_t CrcInitial = 0x0000;
