// What the library needs from the file system, each failure with its reason (file_access.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvex {

// Room for a failure's reason: the step, the path and the system's own words.
constexpr size_t FileReasonSize = 640;

// ZV_OK and the size when path names a regular file; ZV_ERROR_IO otherwise.
int regularFileSize(const char* path, uint64_t* size, char* reason, size_t reasonSize);
// Reads the first bytes of a regular file, at most max of them; *got is how
// many (fewer when the file is shorter). ZV_ERROR_IO when it cannot be read.
int readFileHead(const char* path, uint8_t* buffer, size_t max, size_t* got, char* reason,
                 size_t reasonSize);
// Reads exactly size bytes, the whole of a regular file of that size.
// ZV_ERROR_IO when the file is not that, or the read falls short.
int readFileOfSize(const char* path, uint8_t* buffer, uint64_t size, char* reason,
                   size_t reasonSize);
// Replaces path with bytes by the durable writer: a temporary file in the
// same folder, synced, renamed over path, the folder synced. ZV_ERROR_IO on
// failure, when the old file is as it was and the temporary file is gone, but
// for one case the reason tells: the rename was done and the folder sync
// failed, so the new file has the name but may lose it in a power cut.
int replaceFile(const char* path, const uint8_t* bytes, size_t size, char* reason,
                size_t reasonSize);

} // namespace zorvex
