// What the library needs from the file system; one implementation per platform in platform/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvex {

// ZV_OK and the size when path names a regular file; ZV_ERROR_IO otherwise.
int regularFileSize(const char* path, uint64_t* size);
// Reads the first bytes of a regular file, at most max of them; *got is how
// many (fewer when the file is shorter). ZV_ERROR_IO when it cannot be read.
int readFileHead(const char* path, uint8_t* buffer, size_t max, size_t* got);
// Reads exactly size bytes, the whole of a regular file of that size.
// ZV_ERROR_IO when the file is not that, or the read falls short.
int readWholeFile(const char* path, uint8_t* buffer, uint64_t size);
// Replaces path with bytes: a temporary file in the same directory, flushed
// to the disk, renamed over path. ZV_ERROR_IO on failure, when the old file
// is as it was and the temporary file is gone.
int replaceFile(const char* path, const uint8_t* bytes, size_t size);

} // namespace zorvex
