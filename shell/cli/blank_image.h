// A freshly formatted raw image file, for starting a unit without a disk of its own.
#pragma once

#include <cstddef>

// Creates path (which must not exist) as a 409600-byte raw image holding what
// Format leaves on a disk. The file appears whole or not at all. 0 on
// success; -1 with the system's reason in error and errno otherwise (EEXIST
// when path appeared meanwhile).
int createBlankImage(const char* path, char* error, size_t errorSize);
