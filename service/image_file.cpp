// Loading an image file into the unit's disk and saving the disk back, converted by libzorvex.
#include "image_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "../image/crc32.h"
#include "../platform/durable_file.h"
#include "../platform/file_system.h"
#include "library_reason.h"
#include "unit.h"
#include "zorvex.h"

namespace {

// The library's format name of the raw layout the disk is kept in.
constexpr const char* RawFormatName = "ARBURG";

// Replaces the disk with the image in file, raw or in the block format, as
// the library wrote it; 0 when it was read whole, -1 when the disk was left
// as it was (why says which block's length no unit has, or what else).
int readIntoDisk(Unit& unit, FILE* file, bool lossless, char* why, size_t whySize) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    // Read as the format it was exported in: a block-format file with lengths
    // no unit has can be as long as a raw image, and must not be taken for one.
    int read = -1;
    if (lossless) {
        read = readBlocksImage(*unit.disk, file, why, whySize);
    } else {
        read = readRawImage(*unit.disk, file);
        if (read != 0)
            std::snprintf(why, whySize, "the working copy is not a whole raw image");
    }
    if (read == 0)
        ++unit.diskGeneration;
    return read;
}

// Says why a load took nothing; returns -1.
int loadFailed(LoadFailure* failure, LoadFailureKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int loadFailed(LoadFailure* failure, LoadFailureKind kind, const char* format, ...) {
    if (failure == nullptr)
        return -1;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(failure->text, sizeof failure->text, format, arguments);
    va_end(arguments);
    failure->kind = kind;
    return -1;
}

// What a failing library call's result means to the one who would mend it.
LoadFailureKind kindOfLibraryFailure(int result) {
    switch (result) {
    case ZV_ERROR_IO:
        return LoadFailedIo;
    case ZV_ERROR_MEMORY:
    case ZV_ERROR_HANDLE:
        return LoadFailedMemory;
    default:
        return LoadFailedFormat;
    }
}

// Keeps why, for the operator, and keeps the changes on offer: they are still only in memory.
int saveFailed(Unit& unit, SaveFailurePlace place, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int saveFailed(Unit& unit, SaveFailurePlace place, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(unit.saveFailure, sizeof unit.saveFailure, format, arguments);
    va_end(arguments);
    unit.saveFailurePlace = place;
    unit.imageModified = FlagSet;
    return -1;
}

// Writes the copy to the temporary file: raw when it is one of the two raw
// layouts, else in the lossless block format, which keeps every block's length.
// 0, or the C library's error number (EIO when it gave none).
int writeTemporary(const DiskImage& copy, const char* scratch) {
    errno = 0;
    FILE* file = std::fopen(scratch, "w+b");
    if (file == nullptr)
        return errno != 0 ? errno : EIO;
    const int written =
        fitsRawLayout(copy) ? writeRawImage(copy, file) : writeBlocksImage(copy, file);
    const int error = errno;
    if (std::fclose(file) != 0 || written != 0)
        return errno != 0 ? errno : error != 0 ? error : EIO;
    return 0;
}

// Saves the disk over path in the loader's format, or, when formatName is
// given, in that format, whose id then goes to *usedId.
int saveIn(Unit& unit, const char* path, int loaderId, const char* formatName, int32_t* usedId,
           const char* scratch, const DurableWrite* how) {
    // The disk is copied under the exclusion and written outside it, so that
    // commands go on being answered while a slow disk takes the file. The
    // flag is cleared at the copy: a change made after it marks the disk
    // again, and stays on offer whatever this save does.
    DiskImage* copy = new (std::nothrow) DiskImage;
    if (copy == nullptr)
        return saveFailed(unit, SaveFailedBefore, "no memory for a copy of the disk");
    uint32_t sequence;
    {
        std::lock_guard<std::mutex> hold(unit.diskLock);
        *copy = *unit.disk;
        sequence = unit.changeSequence;
        unit.imageModified = FlagClear;
    }
    if (unit.saveCopied != nullptr)
        unit.saveCopied(unit.saveCopiedContext, *copy, sequence);
    // Without a complete temporary file there is nothing to convert: what an
    // older one holds must never go over the operator's image.
    const int written = writeTemporary(*copy, scratch);
    const long size = rawImageSize(*copy);
    delete copy;
    if (written != 0)
        return saveFailed(unit, SaveFailedBefore, "writing the temporary file %s: %s", scratch,
                          std::strerror(written));

    const ZvContext context = createContext();
    if (context == 0)
        return saveFailed(unit, SaveFailedBefore, "the image library could not start");
    const int target = formatName != nullptr ? loaderIdByName(context, formatName) : loaderId;
    const int id = identifyLoader(context, scratch, 0);
    int status = -1;
    const ZvDisk disk = loadDisk(context, scratch, id, &status);
    // The library converts into a file of the working folder; the image takes
    // those bytes through the one durable writer, which can move the image's
    // lock to the new file before it takes the name. The disk of a failed
    // load is never exported.
    const std::string converted = std::string(scratch) + ConvertedSuffix;
    const int exported = (id >= 0 && status >= 0 && target >= 0)
                             ? exportDisk(context, disk, converted.c_str(), target)
                             : -1;
    char libraryText[SaveFailureSize] = "";
    if (exported < 0)
        libraryReason(context, libraryText, sizeof libraryText);
    releaseDisk(context, disk);
    releaseContext(context);
    if (target < 0 || exported == ZV_ERROR_ARGUMENT)
        return saveFailed(unit, SaveFailedBefore, "the image library knows no format %s",
                          formatName != nullptr ? formatName : "of the loaded file");
    if (id < 0 || status < 0)
        return saveFailed(unit, SaveFailedBefore,
                          "the image library could not read back the temporary file %s", scratch);
    if (exported == ZV_ERROR_LAYOUT)
        return saveFailed(unit, SaveFailedBefore,
                          "the disk's blocks now take %ld bytes, a mix of lengths that the image's "
                          "format cannot hold (a raw image has %ld or %ld bytes)",
                          size, RawShortImageSize, RawLongImageSize);
    if (exported < 0)
        return saveFailed(unit, SaveFailedBefore, "the image library could not write %s: %s",
                          converted.c_str(), libraryText[0] != 0 ? libraryText : "no reason given");
    std::vector<uint8_t> bytes;
    char error[FileErrorSize] = "";
    const int read = readWholeFile(converted.c_str(), MaxImageFileSize, bytes, error, sizeof error);
    // Only the conversion's own file stays in the working folder, as after every save.
    char ignored[FileErrorSize];
    durableRemove(converted.c_str(), ignored, sizeof ignored);
    if (read != 0)
        return saveFailed(unit, SaveFailedBefore, "%s", error);
    const DiskIdentity identity = identityOfBytes(bytes.data(), bytes.size());
    if (unit.saveWriting != nullptr)
        unit.saveWriting(unit.saveWritingContext, identity, sequence);
    const int named = durableWrite(path, bytes.data(), bytes.size(),
                                   how != nullptr ? *how : DurableWrite{}, error, sizeof error);
    if (named == DurableUnsynced)
        return saveFailed(unit, SaveFailedUnsynced, "%s", error);
    if (named != DurableDone)
        return saveFailed(unit, SaveFailedAtTarget, "%s", error);
    unit.savedIdentity = identity;
    unit.saveFailure[0] = '\0';
    unit.saveFailurePlace = SaveFailedNowhere;
    if (usedId != nullptr)
        *usedId = target;
    unit.savedSequence = sequence;
    return 0;
}

} // namespace

int loadImage(Unit& unit, const char* path, const char* scratch, LoadFailure* failure) {
    unit.imageModified = FlagClear;
    if (failure != nullptr) {
        failure->kind = LoadFailedNot;
        failure->text[0] = '\0';
    }
    // The library calls a file it cannot open and a disk that fails to read
    // alike an I/O failure: what stays until somebody acts (no such file, no
    // permission) is told apart here, before it is asked.
    FileFacts facts;
    char error[FileErrorSize] = "";
    if (fileFacts(path, facts, error, sizeof error) != 0)
        return loadFailed(failure, lastFileFailureMayPass() ? LoadFailedIo : LoadFailedAccess, "%s",
                          error);
    if (facts.kind == FileMissing)
        return loadFailed(failure, LoadFailedAccess, "%s: no such file", path);
    if (facts.kind != FileRegular)
        return loadFailed(failure, LoadFailedAccess, "%s: not a regular file but %s", path,
                          facts.kind == FileDirectory ? "a folder"
                                                      : "a FIFO, a device or a socket");
    ReadFile* probe = readFileOpen(path, error, sizeof error);
    if (probe == nullptr)
        return loadFailed(failure, lastFileFailureMayPass() ? LoadFailedIo : LoadFailedAccess, "%s",
                          error);
    readFileClose(probe);

    const ZvContext context = createContext();
    if (context == 0)
        return loadFailed(failure, LoadFailedMemory, "the image library could not start");
    char reason[LoadFailureSize] = "";
    const int id = identifyLoader(context, path, 0);
    if (id < 0) {
        if (!libraryReason(context, reason, sizeof reason))
            std::snprintf(reason, sizeof reason, "%s: the image library took no format for it",
                          path);
        releaseContext(context);
        if (id == ZV_ERROR_FORMAT)
            return loadFailed(
                failure, LoadFailedFormat, "%s (%lld bytes; a raw image has %ld or %ld bytes)",
                reason, static_cast<long long>(facts.size), RawShortImageSize, RawLongImageSize);
        return loadFailed(failure, kindOfLibraryFailure(id), "%s", reason);
    }
    unit.sourceLoaderId = id;
    int status = -1;
    const ZvDisk disk = loadDisk(context, path, id, &status);
    if (status < 0) {
        if (!libraryReason(context, reason, sizeof reason))
            std::snprintf(reason, sizeof reason, "%s: the image library could not load it", path);
        releaseDisk(context, disk);
        releaseContext(context);
        return loadFailed(failure, kindOfLibraryFailure(status), "%s", reason);
    }
    int exported = exportDisk(context, disk, scratch, loaderIdByName(context, RawFormatName));
    // A disk whose block lengths fit no raw layout comes through the
    // lossless format instead.
    const bool lossless = exported == ZV_ERROR_LAYOUT;
    if (lossless)
        exported = exportDisk(context, disk, scratch, loaderIdByName(context, LosslessFormatName));
    if (exported < 0 && !libraryReason(context, reason, sizeof reason))
        std::snprintf(reason, sizeof reason, "the image library could not write %s", scratch);
    releaseDisk(context, disk);
    releaseContext(context);

    // A failed conversion leaves the temporary file with an older image,
    // which must not replace the disk. A load the library reported as good
    // counts only when its conversion reached the temporary file and that
    // file reads back whole; an older temporary file would otherwise be
    // served, and later saved, under this file's name.
    if (exported < 0)
        return loadFailed(failure, kindOfLibraryFailure(exported),
                          "%s: making the working copy of the disk: %s", path, reason);
    FILE* file = std::fopen(scratch, "rb");
    if (file == nullptr)
        return loadFailed(failure, LoadFailedIo, "opening the working copy %s: %s", scratch,
                          std::strerror(errno));
    const int read = readIntoDisk(unit, file, lossless, reason, sizeof reason);
    const bool broken = std::ferror(file) != 0;
    const int code = errno;
    std::fclose(file);
    if (read < 0 && broken)
        return loadFailed(failure, LoadFailedIo, "reading the working copy %s: %s", scratch,
                          std::strerror(code != 0 ? code : EIO));
    if (read < 0)
        return loadFailed(failure, LoadFailedFormat, "%s: %s", path, reason);
    return status;
}

int saveImage(Unit& unit, const char* path, const char* scratch, const DurableWrite* how) {
    return saveIn(unit, path, unit.sourceLoaderId, nullptr, nullptr, scratch, how);
}

int saveImageAs(Unit& unit, const char* path, const char* formatName, int32_t* loaderId,
                const char* scratch, const DurableWrite* how) {
    if (formatName == nullptr)
        return -1;
    return saveIn(unit, path, -1, formatName, loaderId, scratch, how);
}
