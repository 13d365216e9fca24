// The image library's own words for its last failure: the one place the program asks for them.
#pragma once

#include <cstddef>

#include "zorvex.h"

// The reason of this thread's last failed library call ("reading /srv/disk.img: Input/output
// error") into text, ended by a NUL. False, with text empty, when the library gives none (it
// keeps no reason, or it has no such operation): the caller then says what it knows itself.
bool libraryReason(ZvContext context, char* text, size_t size);
