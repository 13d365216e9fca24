// The library's own picture of a floppy: numbered blocks, each with its own length.
#pragma once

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

} // namespace zorvex
