// Directory searches over blocks 4 and 5: by name, and for a free entry.
#include "directory.h"

bool sameName(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < ProgramNameLength; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

namespace {

// Both searches: block 4 then block 5, each verified only when reached, entries
// in order; the first entry that matches wins.
template <typename Match>
int searchDirectory(const DiskImage& disk, uint8_t* directoryIndex, Match matches) {
    for (int d = 0; d < SearchedDirectoryBlocks; ++d) {
        if (!verifyBlock(blockAt(disk, FirstDirectoryBlock + d)->data, ShortBlockLength))
            return -2;
        for (int e = 0; e < EntriesPerBlock; ++e) {
            if (matches(*directoryEntry(disk, d, e))) {
                *directoryIndex = static_cast<uint8_t>(d);
                return e;
            }
        }
    }
    return -1;
}
} // namespace

const DirectoryEntry* directoryEntry(const DiskImage& disk, int directoryIndex, int entryIndex) {
    return reinterpret_cast<const DirectoryEntry*>(
        blockAt(disk, FirstDirectoryBlock + directoryIndex)->data +
        sizeof(DirectoryEntry) * static_cast<size_t>(entryIndex));
}

DirectoryEntry* directoryEntry(DiskImage& disk, int directoryIndex, int entryIndex) {
    return const_cast<DirectoryEntry*>(
        directoryEntry(static_cast<const DiskImage&>(disk), directoryIndex, entryIndex));
}

int findProgram(const DiskImage& disk, const uint8_t* name, uint8_t* directoryIndex) {
    // Every entry is compared, free or not: a deleted program is still found.
    return searchDirectory(disk, directoryIndex, [name](const DirectoryEntry& entry) {
        return sameName(name, entry.name);
    });
}

int findFreeEntry(const DiskImage& disk, uint8_t* directoryIndex) {
    return searchDirectory(disk, directoryIndex,
                           [](const DirectoryEntry& entry) { return entry.usedMarker == 0; });
}
