// CRC-32 (the reflected 0xEDB88320 polynomial of zip and PNG), one piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of previous's bytes followed by these: crc32(b, n, crc32(a, m)) is the
// CRC of a then b. previous 0 starts afresh. Check value: "123456789" gives 0xCBF43926.
uint32_t crc32(const uint8_t* data, size_t length, uint32_t previous = 0);
