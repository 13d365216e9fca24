// A freshly formatted raw image file, for starting a unit without a disk of its own.
#pragma once

#include <cstddef>

// Creates path (which must not exist) as a 409600-byte raw image holding what
// Format leaves on a disk. The file appears whole or not at all. 0 on
// success; -1 with the reason in error and errno otherwise: EEXIST when path
// appeared meanwhile (it is left as it is), EIO when the write failed or the
// new name could not be made durable.
int createBlankImage(const char* path, char* error, size_t errorSize);
