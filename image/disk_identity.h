// Which disk an image file holds: its size and the CRC-32 of its bytes, as last loaded or saved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk_image.h"

struct DiskIdentity {
    int64_t size = -1; // -1: unknown, the same as no file
    uint32_t crc = 0;
};

inline bool sameDisk(const DiskIdentity& a, const DiskIdentity& b) {
    return a.size >= 0 && a.size == b.size && a.crc == b.crc;
}

DiskIdentity identityOfBytes(const uint8_t* bytes, size_t size);
// The disk's blocks, each at its length, back to back: what a raw image file of
// it holds, so for a raw image the same as the file's identity.
DiskIdentity identityOfDisk(const DiskImage& disk);
// Reads the file at path as a stream. 0, or -1 with the step and the system's text in error.
int identityOfFile(const char* path, DiskIdentity& out, char* error, size_t errorSize);
