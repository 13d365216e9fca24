// The private working folder of one running program, where the image library's scratch file lies.
#pragma once

#include <cstddef>

// Removes folders left by programs that no longer run, makes a folder of this program's own
// under the user's temporary folder and makes it the current directory, so the scratch image
// "tmp.arburgfd" lies there. False, with the reason, when that cannot be done; the working
// directory is then left as it was.
bool makeScratchFolder(char* reason, size_t size);
// The folder made, empty when none.
const char* scratchFolder();
// Leaves the folder and removes it with what it holds; nothing when none was made.
void removeScratchFolder();
