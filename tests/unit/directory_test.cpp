// Directory searches: name rule, block order, deleted entries, bad blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "image/directory.h"

namespace {
// Directory block d is block 4 + d of the image. The helpers that edit entries reseal the block
// afterwards, because a search that reaches a block with a wrong checksum returns -2.
struct Disk {
    std::unique_ptr<DiskImage> image{new DiskImage()};
    // len is passed because stored names may contain NULs; it must not exceed the 15 bytes cleared
    // here. A used value of 0 makes a deleted entry that keeps its name.
    void put(int d, int e, const char* name, size_t len, uint8_t used = 15) {
        DirectoryEntry* entry = directoryEntry(*image, d, e);
        entry->usedMarker = used;
        std::memset(entry->name, 0, 15);
        std::memcpy(entry->name, name, len);
        seal(d);
    }
    void seal(int d) { sealBlock(blockAt(*image, 4 + d)->data, ShortBlockLength); }
    void fill(int d) {
        for (int e = 0; e < 50; ++e)
            directoryEntry(*image, d, e)->usedMarker = 15;
        seal(d);
    }
    // Flips the low byte of the stored checksum and leaves the entries alone. A later put or fill
    // on the same block reseals it and so undoes this.
    void spoil(int d) { blockAt(*image, 4 + d)->data[2558] ^= 0xFF; }
};

// Only casts, so the literal itself must supply all 15 bytes, padding NULs included.
const uint8_t* n15(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}
} // namespace

TEST(Directory, FormattedDisk) {
    Disk disk;
    uint8_t d = 99;
    EXPECT_EQ(findFreeEntry(*disk.image, &d), 0);
    EXPECT_EQ(d, 0);
    // Data blocks count on from 10, with 50 entries to a directory block: entry 0 of d = 1 gives
    // 60 and its entry 49 gives 109.
    EXPECT_EQ(programDataBlock(d, 0), 10);
    d = 99;
    EXPECT_EQ(findProgram(*disk.image, n15("PROG\0\0\0\0\0\0\0\0\0\0\0"), &d), -1);
    EXPECT_EQ(d, 99); // written only on success
    // A leading NUL is an empty name, whatever follows it, and it matches the first blank entry of
    // a new disk.
    EXPECT_EQ(findProgram(*disk.image, n15("\0ANYTHING\0\0\0\0\0\0"), &d), 0);
    EXPECT_EQ(d, 0);
}

TEST(Directory, NameRule) {
    struct Case {
        const char* stored;
        size_t storedLen;
        const char* searched; // 15 bytes
        bool match;
    };
    // clang-format off
    const Case cases[] = {
        {"ABC", 3,                    "ABC\0xxxxxxxxxxx", true},  // agree up to the shared NUL
        {"ABC\0zzz", 7,               "ABC\0yyyyyyyyyyy", true},  // bytes after the NUL do not count
        {"ABC", 3,                    "ABCD\0\0\0\0\0\0\0\0\0\0\0", false},
        {"abc", 3,                    "ABC\0\0\0\0\0\0\0\0\0\0\0\0", false}, // case counts
        {"FIFTEEN-LETTERS", 15,       "FIFTEEN-LETTERS", true},
        {"FIFTEEN-LETTERS", 15,       "FIFTEEN-LETTERZ", false},
        {" ABC", 4,                   "ABC\0\0\0\0\0\0\0\0\0\0\0\0", false}, // nothing trimmed
    };
    // clang-format on
    for (const Case& c : cases) {
        // A new disk for each case leaves entry 7 as the one named entry, so a result of 7 can
        // come from nothing else.
        Disk disk;
        disk.put(0, 7, c.stored, c.storedLen);
        uint8_t d = 9;
        const int r = findProgram(*disk.image, n15(c.searched), &d);
        if (c.match) {
            EXPECT_EQ(r, 7) << c.stored;
            EXPECT_EQ(d, 0);
        } else {
            EXPECT_EQ(r, -1) << c.stored;
        }
    }
}

TEST(Directory, OrderDeletedEntriesAndBlockSix) {
    Disk disk;
    // The entry in block 5 is written first, yet entry 20 of block 4 must win: block and entry
    // order decide, not the order of writing.
    disk.put(1, 3, "TWIN", 4);
    disk.put(0, 20, "TWIN", 4);
    disk.put(0, 40, "TWIN", 4);
    uint8_t d = 9;
    EXPECT_EQ(findProgram(*disk.image, n15("TWIN\0\0\0\0\0\0\0\0\0\0\0"), &d), 20);
    EXPECT_EQ(d, 0);
    disk.put(1, 5, "GONE", 4, 0); // deleted: still found
    EXPECT_EQ(findProgram(*disk.image, n15("GONE\0\0\0\0\0\0\0\0\0\0\0"), &d), 5);
    EXPECT_EQ(d, 1);
    // Block 6 is never searched.
    DirectoryEntry* six = directoryEntry(*disk.image, 2, 0);
    // The block gets a valid checksum, so the -1 below means that it was not searched rather than
    // that it was bad.
    six->usedMarker = 15;
    std::memcpy(six->name, "SIX", 3);
    sealBlock(blockAt(*disk.image, 6)->data, ShortBlockLength);
    EXPECT_EQ(findProgram(*disk.image, n15("SIX\0\0\0\0\0\0\0\0\0\0\0\0"), &d), -1);
}

TEST(Directory, FreeEntriesAcrossBlocks) {
    Disk disk;
    disk.fill(0);
    uint8_t d = 9;
    EXPECT_EQ(findFreeEntry(*disk.image, &d), 0);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(programDataBlock(d, 0), 60);
    disk.fill(1);
    d = 9;
    EXPECT_EQ(findFreeEntry(*disk.image, &d), -1); // block 6 free entries do not count
    EXPECT_EQ(d, 9);
    EXPECT_EQ(programDataBlock(1, 49), 109);
}

TEST(Directory, BadBlocks) {
    Disk disk;
    disk.put(0, 2, "HERE", 4);
    disk.spoil(1);
    uint8_t d = 9;
    // Found in block 4: block 5 is never looked at.
    EXPECT_EQ(findProgram(*disk.image, n15("HERE\0\0\0\0\0\0\0\0\0\0\0"), &d), 2);
    EXPECT_EQ(findFreeEntry(*disk.image, &d), 0);
    // Not in block 4: the search reaches the bad block 5.
    d = 9;
    EXPECT_EQ(findProgram(*disk.image, n15("ELSEWHERE\0\0\0\0\0\0"), &d), -2);
    EXPECT_EQ(d, 9);
    // With block 4 full, the search for a free entry has to go on to block 5, which is still
    // spoiled because fill resealed block 4 alone.
    disk.fill(0);
    EXPECT_EQ(findFreeEntry(*disk.image, &d), -2);
    // A bad block 4 fails both searches even with block 5 good.
    Disk other;
    other.put(1, 0, "B5", 2);
    other.spoil(0);
    EXPECT_EQ(findProgram(*other.image, n15("B5\0\0\0\0\0\0\0\0\0\0\0\0\0"), &d), -2);
    EXPECT_EQ(findFreeEntry(*other.image, &d), -2);
}
