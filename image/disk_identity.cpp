// The identity of an image file, from bytes in memory or read from the file in pieces.
#include "disk_identity.h"

#include "crc32.h"
#include "platform/file_system.h"

// Computes a byte count and a CRC-32 by three routes: one buffer, the blocks of a disk, or a file
// stream. The block and stream routes pass each CRC into the next crc32 call, so where the pieces
// are cut does not alter the result.
DiskIdentity identityOfBytes(const uint8_t* bytes, size_t size) {
    DiskIdentity out;
    out.size = static_cast<int64_t>(size);
    out.crc = crc32(bytes, size);
    return out;
}

DiskIdentity identityOfDisk(const DiskImage& disk) {
    DiskIdentity out;
    out.size = 0;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* block = blockAt(disk, n);
        out.crc = crc32(block->data, static_cast<size_t>(blockLength(block)), out.crc);
        out.size += blockLength(block);
    }
    return out;
}

int identityOfFile(const char* path, DiskIdentity& out, char* error, size_t errorSize) {
    // A failed open or read leaves this unknown identity, size -1, which sameDisk matches with
    // nothing; the totals stay in locals until the stream has ended.
    out = DiskIdentity();
    ReadFile* file = readFileOpen(path, error, errorSize);
    if (file == nullptr)
        return -1;
    uint8_t piece[16384]; // small enough for any thread's stack
    int64_t size = 0;
    uint32_t crc = 0;
    long got;
    while ((got = readFileRead(file, piece, sizeof piece, error, errorSize)) > 0) {
        crc = crc32(piece, static_cast<size_t>(got), crc);
        size += got;
    }
    readFileClose(file);
    if (got < 0)
        return -1;
    out.size = size;
    out.crc = crc;
    return 0;
}
