// Loading an image file into the unit's disk and saving the disk back, converted by libzorvex.
#include "image_file.h"

#include <cstdio>
#include <mutex>

#include "unit.h"
#include "zorvex.h"

namespace {

// The library's format name of the raw layout the disk is kept in.
constexpr const char* RawFormatName = "ARBURG";

// Replaces the disk with the raw image in file; 0 when it had one of the two
// raw sizes and was read whole, -1 when the disk was left as it was.
int readIntoDisk(Unit& unit, FILE* file) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    const int read = readRawImage(*unit.disk, file);
    if (read == 0)
        ++unit.diskGeneration;
    return read;
}

int saveFailed(Unit& unit) {
    // The changes are still only in memory: keep them on offer.
    unit.imageModified = FlagSet;
    return -1;
}

} // namespace

int loadImage(Unit& unit, const char* path) {
    unit.imageModified = FlagClear;
    const ZvContext context = createContext();
    if (context == 0)
        return -1;
    const int id = identifyLoader(context, path, 0);
    if (id < 0) {
        releaseContext(context);
        return -1;
    }
    unit.sourceLoaderId = id;
    int status = -1;
    const ZvDisk disk = loadDisk(context, path, id, &status);
    const int arburg = loaderIdByName(context, RawFormatName);
    const int exported = exportDisk(context, disk, TemporaryImageName, arburg);
    releaseDisk(context, disk);
    releaseContext(context);

    // A failed load converted nothing: the temporary file holds an older
    // image, which must not replace the disk. A load the library reported as
    // good counts only when its conversion reached the temporary file and
    // that file reads back as a raw image; an older temporary file would
    // otherwise be served, and later saved, under this file's name.
    if (status < 0)
        return status;
    if (exported < 0)
        return -1;
    FILE* file = std::fopen(TemporaryImageName, "r+b");
    if (file == nullptr)
        return -1;
    const int read = readIntoDisk(unit, file);
    std::fclose(file);
    return read < 0 ? -1 : status;
}

int saveImage(Unit& unit, const char* path) {
    unit.imageModified = FlagClear;
    // Without a complete temporary file there is nothing to convert: what an
    // older one holds must never go over the operator's image.
    FILE* file = std::fopen(TemporaryImageName, "w+b");
    if (file == nullptr)
        return saveFailed(unit);
    int written;
    uint32_t sequence;
    {
        std::lock_guard<std::mutex> hold(unit.diskLock);
        written = writeRawImage(*unit.disk, file);
        sequence = unit.changeSequence;
    }
    if (std::fclose(file) != 0 || written != 0)
        return saveFailed(unit);

    const ZvContext context = createContext();
    if (context == 0)
        return saveFailed(unit);
    const int id = identifyLoader(context, TemporaryImageName, 0);
    int status = -1;
    const ZvDisk disk = loadDisk(context, TemporaryImageName, id, &status);
    // The disk of a failed load is never exported: the target is the
    // operator's own file.
    const int exported =
        (id >= 0 && status >= 0) ? exportDisk(context, disk, path, unit.sourceLoaderId) : -1;
    releaseDisk(context, disk);
    releaseContext(context);
    if (exported < 0)
        return saveFailed(unit);
    unit.savedSequence = sequence;
    return 0;
}
