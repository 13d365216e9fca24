// The served image's lock in the dialog program: one image is served by one program at a time.
#pragma once

#include <cstddef>

// Before path is served: takes the lock on its file (the served image's own lock stays
// meanwhile). False when another program holds it, with the refusal naming the image and who
// holds it in reason; a lock that cannot be taken at all does not keep the image from being
// served, and a file not made yet (a save to a new file) is locked by lockServed.
bool lockForServing(const char* path, char* reason, size_t size);
// The image lockForServing took is served now: its lock replaces the one served before. The
// caller then names it in unit->loadedImagePath, by which the next lockForServing knows it.
void lockServed();
// It is not served after all: its lock goes, the served image keeps its own.
void lockGivenUp();
// Nothing is served any more (a failed load, the end of the program): every lock goes.
void lockNothingServed();
// Windows renames nothing over a file that is open, and a lock holds its file open: the lock
// of the file a save replaces (the served image, or the existing file a new format goes to)
// steps aside while the image library saves to path, and lockAfterSave takes the served one
// back (lockServed takes the other).
void lockAsideForSave(const char* path);
void lockAfterSave();
// The load of path was refused for reason (lockForServing's): says so in a message box.
void tellImageInUse(const char* path, const char* reason);
