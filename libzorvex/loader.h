// One image format of the library, and the registry that lists them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "disk_model.h"

namespace zorvex {

// What a loader may look at to recognise a file without reading it whole:
// its size and its first bytes (all of them when the file is shorter),
// enough for the largest header a format is told by.
constexpr size_t FileHeadSize = 1024;
struct FileFacts {
    uint64_t size = 0;
    uint8_t head[FileHeadSize] = {};
    size_t headLength = 0;
};

struct Loader {
    int id;           // 1 and up; stable, callers keep it between loads and saves
    const char* name; // the format's name, as loaderIdByName knows it
    bool (*recognises)(const FileFacts& facts);
    // ZV_OK with disk filled, or ZV_ERROR_FORMAT when the bytes are not this format.
    int (*load)(const uint8_t* bytes, size_t size, DiskModel& disk);
    // ZV_OK with the file's bytes in out, or ZV_ERROR_LAYOUT when the disk
    // cannot be written in this format.
    int (*encode)(const DiskModel& disk, std::vector<uint8_t>& out);
};

// The registry, in the order identification tries them.
const Loader* const* loaderTable(size_t* count);
const Loader* findLoaderById(int id);
const Loader* findLoaderByName(const char* name);

// Each format's entry, defined in loaders/<format>.cpp.
extern const Loader arburgLoader;
extern const Loader blocksLoader;

} // namespace zorvex
