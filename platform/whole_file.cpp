// Reading a whole file through the platform's file streams: the same on every system.
#include "platform/file_system.h"

#include <cstdio>
#include <new>

// Takes the size first to turn away a file over the limit early, then copies chunks into out until
// a read returns 0. The outcome is kept in result, so that failures after the open still reach the
// one close, and the caller sees only 0, or -1 with out empty.
int readWholeFile(const char* path, size_t limit, std::vector<uint8_t>& out, char* error,
                  size_t errorSize) {
    out.clear();
    struct ReadFile* file = readFileOpen(path, error, errorSize);
    if (file == nullptr)
        return -1;
    int result = 0;
    const int64_t size = readFileSize(file, path, error, errorSize);
    if (size < 0) {
        result = -1;
    } else if (static_cast<uint64_t>(size) > limit) {
        result = 1;
    } else {
        try {
            // The size only saves regrowth here; the loop reads on to the real end.
            out.reserve(static_cast<size_t>(size));
            uint8_t chunk[65536];
            for (;;) {
                const long got = readFileRead(file, chunk, sizeof chunk, error, errorSize);
                if (got <= 0) {
                    result = got < 0 ? -1 : 0;
                    break;
                }
                // A file that grows while it is read is held to the same limit.
                if (out.size() + static_cast<size_t>(got) > limit) {
                    // With limit 100 and 60 bytes held, a chunk of 50 stops here; one of 40 still
                    // fits.
                    result = 1;
                    break;
                }
                out.insert(out.end(), chunk, chunk + got);
            }
        } catch (const std::bad_alloc&) {
            if (error != nullptr && errorSize > 0)
                std::snprintf(error, errorSize, "reading %s: out of memory", path);
            result = -1;
        }
    }
    readFileClose(file);
    // Only 1 still lacks its message at this point.
    if (result == 1 && error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "%s: too large (more than %zu bytes)", path, limit);
    if (result != 0) {
        // Drops chunks copied before the failure.
        out.clear();
        return -1;
    }
    return 0;
}
