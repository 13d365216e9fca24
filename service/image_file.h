// Loading an image file into the unit's disk and saving the disk back, through the image library.
#pragma once

struct Unit;

// The raw image the library converts through, in the working directory. It
// stays there after every load and save.
constexpr const char* TemporaryImageName = "tmp.arburgfd";

// Reads the file into the disk, converted by the library. Negative on
// failure, when the disk keeps its contents; otherwise success (the library's
// load status). Clears imageModified first; sets sourceLoaderId as soon as
// the file's format is identified, even when the load then fails.
int loadImage(Unit& unit, const char* path);
// Writes the disk back over path in the format it was loaded from. 0 saved;
// negative not saved, when path is left as it was and imageModified is set
// again. Clears imageModified first. A save sets unit.savedSequence to the
// changeSequence of the disk it wrote.
int saveImage(Unit& unit, const char* path);
