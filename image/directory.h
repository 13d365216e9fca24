// The program directory: 50-byte entries in blocks 4 and 5 (and 6, listed only).
#pragma once

#include <cstdint>

#include "disk_image.h"

constexpr int FirstDirectoryBlock = 4;
constexpr int ListedDirectoryBlocks = 3; // blocks 4, 5, 6
constexpr int SearchedDirectoryBlocks = 2;
constexpr int EntriesPerBlock = 50;
constexpr int ProgramNameLength = 15;
constexpr uint8_t UsedMarkerWritten = 15;

// Entry layout, 50 bytes:
//   0      usedMarker   0 free, else used
//   1      (carried)
//   2..16  name         15 bytes, a NUL ends it early
//   17..21 (carried)
//   22..36 programInfo  15 bytes stored and returned with the program
//   37..49 (carried)
struct DirectoryEntry {
    uint8_t usedMarker;
    uint8_t spare1;
    uint8_t name[ProgramNameLength];
    uint8_t spare2[5];
    uint8_t programInfo[15];
    uint8_t spare3[13];
};
static_assert(sizeof(DirectoryEntry) == 50, "a directory entry is 50 bytes");

DirectoryEntry* directoryEntry(DiskImage& disk, int directoryIndex, int entryIndex);
const DirectoryEntry* directoryEntry(const DiskImage& disk, int directoryIndex, int entryIndex);
// The name rule of every search: equal when no differing byte comes before a shared NUL
// or the 15th byte.
bool sameName(const uint8_t* a, const uint8_t* b);
// Entry index 0..49 with directoryIndex set; -1 not found; -2 a searched block is bad.
int findProgram(const DiskImage& disk, const uint8_t* name, uint8_t* directoryIndex);
int findFreeEntry(const DiskImage& disk, uint8_t* directoryIndex);
inline int programDataBlock(int directoryIndex, int entryIndex) {
    return 10 + 50 * directoryIndex + entryIndex;
}
