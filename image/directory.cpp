// Directory searches over blocks 4 and 5: by name, and for a free entry.
#include "directory.h"

namespace {
const uint8_t* entryBytes(const DiskImage& disk, int directoryIndex, int entryIndex) {
    return blockAt(disk, FirstDirectoryBlock + directoryIndex)->data +
           sizeof(DirectoryEntry) * static_cast<size_t>(entryIndex);
}

// Equal when no differing byte comes before a shared NUL or the 15th byte.
bool sameName(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < ProgramNameLength; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

const DirectoryEntry* entryAt(const DiskImage& disk, int directoryIndex, int entryIndex) {
    return reinterpret_cast<const DirectoryEntry*>(entryBytes(disk, directoryIndex, entryIndex));
}
} // namespace

DirectoryEntry* directoryEntry(DiskImage& disk, int directoryIndex, int entryIndex) {
    return reinterpret_cast<DirectoryEntry*>(
        blockAt(disk, FirstDirectoryBlock + directoryIndex)->data +
        sizeof(DirectoryEntry) * static_cast<size_t>(entryIndex));
}

int findProgram(const DiskImage& disk, const uint8_t* name, uint8_t* directoryIndex) {
    for (int d = 0; d < SearchedDirectoryBlocks; ++d) {
        if (!verifyBlock(blockAt(disk, FirstDirectoryBlock + d)->data, ShortBlockLength))
            return -2;
        for (int e = 0; e < EntriesPerBlock; ++e) {
            if (sameName(name, entryAt(disk, d, e)->name)) {
                *directoryIndex = static_cast<uint8_t>(d);
                return e;
            }
        }
    }
    return -1;
}

int findFreeEntry(const DiskImage& disk, uint8_t* directoryIndex) {
    for (int d = 0; d < SearchedDirectoryBlocks; ++d) {
        if (!verifyBlock(blockAt(disk, FirstDirectoryBlock + d)->data, ShortBlockLength))
            return -2;
        for (int e = 0; e < EntriesPerBlock; ++e) {
            if (entryAt(disk, d, e)->usedMarker == 0) {
                *directoryIndex = static_cast<uint8_t>(d);
                return e;
            }
        }
    }
    return -1;
}
