// Loading an image file into the unit's disk and saving the disk back, through the image library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zorvex_blocks.h"

struct DurableWrite;
struct Unit;

// The library's conversion for a save goes to the scratch file's name with this behind it.
constexpr const char* ConvertedSuffix = ".converted";
// No image the library converts is larger.
constexpr size_t MaxImageFileSize = 64u << 20;

// The raw image the library converts through, in the working directory. It
// stays there after every load and save. It holds the lossless block format
// instead when the disk's block lengths fit neither raw layout.
constexpr const char* TemporaryImageName = "tmp.arburgfd";

// The image library's lossless format: any mix of block lengths, so every
// disk a controller can make is saved whole. Name as the library knows it,
// and the file name extension it is given.
constexpr const char* LosslessFormatName = ZV_BLOCKS_FORMAT_NAME;
constexpr const char* LosslessExtension = ZV_BLOCKS_EXTENSION;

// Why a load took nothing from the file, by what would mend it.
enum LoadFailureKind {
    LoadFailedNot = 0, // loaded
    LoadFailedAccess,  // no such file, not a regular file, no permission: until somebody acts
    LoadFailedFormat,  // not an image this program serves (the library's reason, or a block
                       // length that no unit has)
    LoadFailedIo,      // the file or the working copy could not be read or written whole (an
                       // I/O error, a full disk): another try may do
    LoadFailedMemory,  // no memory, or the library could not start
};
constexpr size_t LoadFailureSize = 640;
struct LoadFailure {
    LoadFailureKind kind = LoadFailedNot;
    // For people, with the path: "reading /srv/disk.img: Input/output error".
    char text[LoadFailureSize] = "";
};

// Reads the file into the disk, converted by the library. Negative on
// failure, when the disk keeps its contents and *failure (when given) says
// why; otherwise success (the library's load status). Clears imageModified
// first; sets sourceLoaderId as soon as the file's format is identified, even
// when the load then fails. scratch is the raw file the library converts
// through (tools pass one of their own).
int loadImage(Unit& unit, const char* path, const char* scratch = TemporaryImageName,
              LoadFailure* failure = nullptr);
// Writes the disk back over path in the format it was loaded from
// (sourceLoaderId). 0 saved; negative not saved, when path is left as it was
// and imageModified is set again. The disk is copied under the exclusion and
// imageModified cleared at that moment; the file is written outside it, so
// commands are answered meanwhile and their changes stay marked. A save
// sets unit.savedSequence to the changeSequence of the copy it wrote. A
// failed one says why in unit.saveFailure, and unit.saveFailurePlace where.
// The image takes the converted bytes through the durable writer, as how
// says (its beforeName hook moves the image's lock); a save also puts the
// size and CRC-32 of the bytes written into unit.savedIdentity.
int saveImage(Unit& unit, const char* path, const char* scratch = TemporaryImageName,
              const DurableWrite* how = nullptr);
// As saveImage, in the named format instead (LosslessFormatName for a disk
// the loaded file's format cannot hold). On success *loaderId, when given,
// is that format's id: a caller that serves path from now on puts it in
// sourceLoaderId and path in loadedImagePath.
int saveImageAs(Unit& unit, const char* path, const char* formatName, int32_t* loaderId,
                const char* scratch = TemporaryImageName, const DurableWrite* how = nullptr);
