// CRC-32 a byte at a time from one 256-entry table, made when the program is built.
#include "crc32.h"

namespace {

struct Crc32Table {
    uint32_t entry[256];
    constexpr Crc32Table() : entry() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};

// Built by the compiler: no first-use race between the journal's threads.
constexpr Crc32Table table;

} // namespace

uint32_t crc32(const uint8_t* data, size_t length, uint32_t previous) {
    uint32_t crc = previous ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = table.entry[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
