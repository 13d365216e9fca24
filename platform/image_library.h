// What the image library offers beyond the seven operations every program imports: looked up
// where it is, so that a library without it still serves.
#pragma once

#include <cstddef>

#include "zorvex.h"

// Why the library's last call on this thread failed, in words, into text (cut to size, ended
// by a NUL): the library's own reason (describeLastError) when it has that operation and gives
// one; else, on Windows, where another library may stand in for ours, the system's last error
// on this thread; else empty. Call it straight after the failed call, before any other library
// or system call overwrites the system's error.
void describeLibraryFailure(ZvContext context, char* text, size_t size);
