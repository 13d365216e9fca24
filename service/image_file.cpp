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
#include "../platform/image_library.h"
#include "unit.h"
#include "zorvex.h"

namespace {

// The library's format name of the raw layout the disk is kept in.
constexpr const char* RawFormatName = "ARBURG";

// Replaces the disk with the image in file, raw or in the block format; 0
// when it was read whole, -1 when the disk was left as it was.
int readIntoDisk(Unit& unit, FILE* file) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    // The raw sizes are multiples of 1280 bytes, which a block-format file of
    // 2560- and 3840-byte blocks never is: one is read by size, the other not.
    int read = readRawImage(*unit.disk, file);
    if (read != 0)
        read = readBlocksImage(*unit.disk, file);
    if (read == 0)
        ++unit.diskGeneration;
    return read;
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
        describeLibraryFailure(context, libraryText, sizeof libraryText);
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

int loadImage(Unit& unit, const char* path, const char* scratch) {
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
    int exported = exportDisk(context, disk, scratch, loaderIdByName(context, RawFormatName));
    // A disk whose block lengths fit no raw layout comes through the
    // lossless format instead.
    if (exported == ZV_ERROR_LAYOUT)
        exported = exportDisk(context, disk, scratch, loaderIdByName(context, LosslessFormatName));
    releaseDisk(context, disk);
    releaseContext(context);

    // A failed load converted nothing: the temporary file holds an older
    // image, which must not replace the disk. A load the library reported as
    // good counts only when its conversion reached the temporary file and
    // that file reads back whole; an older temporary file would otherwise be
    // served, and later saved, under this file's name.
    if (status < 0)
        return status;
    if (exported < 0)
        return -1;
    FILE* file = std::fopen(scratch, "r+b");
    if (file == nullptr)
        return -1;
    const int read = readIntoDisk(unit, file);
    std::fclose(file);
    return read < 0 ? -1 : status;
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

std::string unreadableImageReason(const char* path) {
    FileFacts facts;
    char error[512] = "";
    if (fileFacts(path, facts, error, sizeof error) != 0 || facts.kind == FileMissing)
        return std::string("not an image format the image library reads (") +
               (error[0] != 0 ? error : "it is gone") + ")";
    char text[256];
    if (facts.size == RawShortImageSize || facts.size == RawLongImageSize)
        std::snprintf(text, sizeof text,
                      "the image library could not read it (%lld bytes, the size of a raw image)",
                      static_cast<long long>(facts.size));
    else
        std::snprintf(text, sizeof text,
                      "not an image format the image library reads: %lld bytes, and a raw image "
                      "has %ld or %ld bytes",
                      static_cast<long long>(facts.size), RawShortImageSize, RawLongImageSize);
    return text;
}
