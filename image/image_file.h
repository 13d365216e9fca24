// Loading an image file into the unit's disk and saving the disk back, through the image library.
#pragma once

struct Unit;

// The raw image the library converts through, in the working directory.
constexpr const char* TemporaryImageName = "tmp.arburgfd";

// Reads the file into the disk. Negative on failure (the disk keeps its
// contents), otherwise success. Clears imageModified first.
int loadImage(Unit& unit, const char* path);
// Writes the disk back over path in the format it was loaded from.
// 0 saved; negative not saved, and imageModified is set again.
int saveImage(Unit& unit, const char* path);
