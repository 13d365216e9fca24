// The whole disk as requests show it: the survey, the map's block kinds, the placed listing.
#include "disk_survey.h"

#include <cstring>

// Reads the disk block by block into a vector of BlockState indexed by block number, and derives
// the rest of the map from that vector. A bad block is recorded and the survey goes on; another
// failure ends it, leaving the later blocks at their defaults. ownedBlocks reads the surveyed
// directory blocks, and blockKind needs its result together with the same vector, so the survey
// must come first. listPlaced stands apart: it sends its own requests and matches the unit's
// listing against the directory blocks.
int surveyBlocks(Controller& controller, std::vector<BlockState>& blocks, const DiskImage* fallback,
                 void (*step)(int, int, void*), void* context, int* failedBlock) {
    blocks.assign(BlockCount, BlockState());
    for (int n = 0; n < BlockCount; ++n) {
        BlockState& b = blocks[static_cast<size_t>(n)];
        const int result = controller.readBlock(n, b.bytes, &b.length);
        if (result == ControllerDone) {
            b.good = b.bytesKnown = true;
        } else if (result == ControllerRefused && controller.refusal() == ErrorBadBlock) {
            b.length = 0;
            if (fallback != nullptr) {
                const BlockSlot* slot = blockAt(*fallback, n);
                b.length = blockLength(slot);
                // The whole long-block size is copied whatever the block's length. good stays
                // false, so the bytes can be shown but are not used as a directory.
                std::memcpy(b.bytes, slot->data, LongBlockLength);
                b.bytesKnown = true;
            }
        } else {
            if (failedBlock != nullptr)
                *failedBlock = n;
            return result;
        }
        if (step != nullptr)
            step(n, b.length, context);
    }
    return ControllerDone;
}

// Points into the block's own bytes, so it is valid only as long as that BlockState. Neither index
// nor bytesKnown is checked here.
const DirectoryEntry* entryOf(const BlockState& block, int index) {
    return reinterpret_cast<const DirectoryEntry*>(block.bytes + index * sizeof(DirectoryEntry));
}

// d counts from the first directory block. Bytes from a fallback do not qualify, because good is
// false for them.
bool directoryKnown(const std::vector<BlockState>& blocks, int d) {
    const BlockState& b = blocks[static_cast<size_t>(FirstDirectoryBlock + d)];
    return b.good && b.bytesKnown;
}

std::vector<bool> ownedBlocks(const std::vector<BlockState>& blocks) {
    std::vector<bool> owned(BlockCount, false);
    for (int d = 0; d < SearchedDirectoryBlocks; ++d) {
        // An unreadable directory block marks nothing as owned, so good data blocks of its
        // programs appear as free on the map.
        if (!directoryKnown(blocks, d))
            continue;
        for (int i = 0; i < EntriesPerBlock; ++i)
            if (entryOf(blocks[static_cast<size_t>(FirstDirectoryBlock + d)], i)->usedMarker != 0)
                owned[static_cast<size_t>(programDataBlock(d, i))] = true;
    }
    return owned;
}

int guessedLength(const std::vector<BlockState>& blocks, int n) {
    const BlockState& b = blocks[static_cast<size_t>(n)];
    if (b.length != 0)
        return b.length;
    if (n < LongLayoutFirstLongBlock)
        return ShortBlockLength;
    // One long block seen in this range shows that the disk has the long layout, so the refused
    // block is taken to be long too.
    for (int m = LongLayoutFirstLongBlock; m < BlockCount; ++m)
        if (blocks[static_cast<size_t>(m)].length == LongBlockLength)
            return LongBlockLength;
    return ShortBlockLength;
}

char blockKind(const std::vector<BlockState>& blocks, const std::vector<bool>& owned, int n) {
    // Comes first so that a damaged directory or program block shows as X and not by its role.
    if (!blocks[static_cast<size_t>(n)].good)
        return 'X';
    if (n >= FirstDirectoryBlock && n < FirstDirectoryBlock + ListedDirectoryBlocks)
        return 'D';
    if (owned[static_cast<size_t>(n)])
        return 'P';
    if (n >= programDataBlock(0, 0) && n < programDataBlock(SearchedDirectoryBlocks, 0))
        return '.';
    return 'o';
}

// The unit's listing decides which programs are shown; the directory blocks only add positions.
// Failing to read one of them therefore still gives ControllerDone, with positions unknown.
int listPlaced(Controller& c, bool all, std::vector<PlacedEntry>& rows) {
    std::vector<DirectoryEntry> entries;
    const int result = c.readEntries(entries);
    if (result != ControllerDone)
        return result;
    std::vector<PlacedEntry> placed, deleted;
    bool complete = true;
    for (int d = 0; d < ListedDirectoryBlocks; ++d) {
        uint8_t block[LongBlockLength];
        int length = 0;
        if (c.readBlock(FirstDirectoryBlock + d, block, &length) != ControllerDone) {
            complete = false;
            break;
        }
        for (int i = 0; i < EntriesPerBlock; ++i) {
            PlacedEntry row;
            std::memcpy(&row.entry, block + i * sizeof(DirectoryEntry), sizeof(DirectoryEntry));
            row.directoryBlock = FirstDirectoryBlock + d;
            row.index = i;
            // Entries in directory blocks beyond the searched ones get no data block, hence -1.
            row.dataBlock = d < SearchedDirectoryBlocks ? programDataBlock(d, i) : -1;
            if (row.entry.usedMarker != 0) {
                placed.push_back(row);
            } else if (row.entry.name[0] != 0) {
                row.deleted = true;
                deleted.push_back(row);
            }
        }
    }
    // Count, order and every byte must match. If the listing has three entries and the blocks
    // yield two, all three rows go without a position, since none could be assigned for certain.
    bool agree = complete && placed.size() == entries.size();
    for (size_t i = 0; agree && i < entries.size(); ++i)
        agree = std::memcmp(&placed[i].entry, &entries[i], sizeof(DirectoryEntry)) == 0;
    rows.clear();
    if (agree) {
        rows = placed;
    } else {
        for (const DirectoryEntry& e : entries) {
            PlacedEntry row;
            row.entry = e;
            rows.push_back(row);
        }
    }
    // Deleted entries come from the directory blocks alone, so they are added even when the
    // listing disagreed, but not when a block could not be read.
    if (all && complete)
        rows.insert(rows.end(), deleted.begin(), deleted.end());
    return ControllerDone;
}
