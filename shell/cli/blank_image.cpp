// A freshly formatted raw image file, for starting a unit without a disk of its own.
#include "blank_image.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "image/disk_image.h"
#include "platform/durable_file.h"

int createBlankImage(const char* path, char* error, size_t errorSize) {
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage);
    std::vector<uint8_t> bytes;
    try {
        if (disk) {
            for (int n = 0; n < BlockCount; ++n) {
                formatBlock(*disk, n);
                const BlockSlot* slot = blockAt(*disk, n);
                bytes.insert(bytes.end(), slot->data, slot->data + blockLength(slot));
            }
        }
    } catch (const std::bad_alloc&) {
        disk.reset();
    }
    if (!disk) {
        std::snprintf(error, errorSize, "creating %s: out of memory", path);
        errno = ENOMEM;
        return -1;
    }

    // Created, never replaced: a file that appeared meanwhile is left as it is.
    DurableWrite how;
    how.mode = DurableCreate;
    switch (durableWrite(path, bytes.data(), bytes.size(), how, error, errorSize)) {
    case DurableDone:
        return 0;
    case DurableExists:
        errno = EEXIST;
        return -1;
    default:
        // The durable writer keeps the system's errno: it tells a read-only folder from a
        // failing disk, which the caller's exit code depends on.
        if (errno == 0)
            errno = EIO;
        return -1;
    }
}
