// The library's own picture of a floppy: numbered blocks, each with its own length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvex {

struct DiskModel {
    // Block n is blocks[n]; its length is the size of that vector.
    std::vector<std::vector<uint8_t>> blocks;
    // A disk whose load failed stays empty and can never be exported, so a
    // failed conversion cannot overwrite anybody's file.
    bool loaded = false;
};

// The disk made of count blocks that lie back to back from bytes on, block n
// lengths[n] bytes long (the caller has checked that the bytes are there).
inline void takeBlocks(DiskModel& disk, const uint8_t* bytes, const size_t* lengths, size_t count) {
    disk.blocks.assign(count, {});
    for (size_t n = 0; n < count; ++n) {
        disk.blocks[n].assign(bytes, bytes + lengths[n]);
        bytes += lengths[n];
    }
}

// Appends the disk's blocks to out, back to back, each at its length.
inline void putBlocks(const DiskModel& disk, std::vector<uint8_t>& out) {
    for (const std::vector<uint8_t>& block : disk.blocks)
        out.insert(out.end(), block.begin(), block.end());
}

} // namespace zorvex
