// The whole disk as requests show it: every block by ReadBlock, the block map's kinds, and the
// listing with each program's place in the directory. The disk tool and the web console share it.
#pragma once

#include <cstdint>
#include <vector>

#include "../image/directory.h"
#include "controller.h"

struct BlockState {
    bool good = false;
    bool bytesKnown = false;
    int length = 0; // 0: unknown (a refused block of a live unit)
    uint8_t bytes[LongBlockLength];
};

// Every block as ReadBlock answers it; a refused block's bytes are taken from fallback when one is
// given (an offline disk), so its entries can still be looked at. step, when given, is called after
// each block. ControllerDone, or the failing request's result with *failedBlock set.
int surveyBlocks(Controller& controller, std::vector<BlockState>& blocks, const DiskImage* fallback,
                 void (*step)(int block, int length, void* context), void* context,
                 int* failedBlock);

const DirectoryEntry* entryOf(const BlockState& block, int index);
bool directoryKnown(const std::vector<BlockState>& blocks, int d);
// Which data blocks the used entries of blocks 4 and 5 own.
std::vector<bool> ownedBlocks(const std::vector<BlockState>& blocks);
// A block's length, or for a refused one the length its layout suggests.
int guessedLength(const std::vector<BlockState>& blocks, int n);

// One block of the map:
//   'X' bad checksum, 'D' directory, 'P' a program's data, '.' free data block, 'o' other.
char blockKind(const std::vector<BlockState>& blocks, const std::vector<bool>& owned, int n);

// A listed program and where it is: the directory block and entry that hold it, its data block.
struct PlacedEntry {
    DirectoryEntry entry;
    int directoryBlock = -1; // -1: position unknown
    int index = -1;
    int dataBlock = -1;
    bool deleted = false;
};

// The listing (ReadEntries), with each entry's place taken from the directory blocks themselves
// when they agree with it; all: deleted entries whose names are still there too.
// ControllerDone, or the listing's failure.
int listPlaced(Controller& controller, bool all, std::vector<PlacedEntry>& rows);
