// The disk in memory: 160 block slots with their additive checksums, and the raw image file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int BlockCount = 160;
constexpr int ShortBlockLength = 2560;
constexpr int LongBlockLength = 3840;
constexpr long RawShortImageSize = 409600; // 160 short blocks
constexpr long RawLongImageSize = 601600;  // 10 short, then 150 long blocks
constexpr int LongLayoutFirstLongBlock = 10;

// A block's checksum sits in its last two bytes (low byte first) and is the
// 16-bit sum of all bytes before them.
struct BlockSlot {
    uint8_t data[LongBlockLength]; // a short block uses the first 2560
    uint8_t longBlock;             // 0 short, 255 long; any non-zero reads as long
};
static_assert(sizeof(BlockSlot) == 3841, "a block slot is 3841 bytes with no gaps");

struct DiskImage {
    BlockSlot slots[BlockCount];
};
static_assert(sizeof(DiskImage) == 614560, "the disk image is 614560 bytes");

// n must lie in 0 to 159; callers check it.
inline BlockSlot* blockAt(DiskImage& disk, int n) {
    return &disk.slots[n];
}
inline const BlockSlot* blockAt(const DiskImage& disk, int n) {
    return &disk.slots[n];
}
inline int blockLength(const BlockSlot* block) {
    return block->longBlock ? LongBlockLength : ShortBlockLength;
}

uint16_t blockChecksum(const uint8_t* block, int len);
// 255 when the stored checksum matches, 0 when it does not.
int verifyBlock(const uint8_t* block, int len);
void sealBlock(uint8_t* block, int len);

// Clears block n as Format leaves it: short, all zero but for block 0's first
// seven bytes of 0xB0, sealed.
void formatBlock(DiskImage& disk, int n);

// Raw layout: blocks 0..159 back to back, each its own length, no header.
// 0 when the file had one of the two raw sizes and was read; -1 when its size
// was another (nothing changed) or it could not be read whole.
int readRawImage(DiskImage& disk, FILE* file);
// Writes every block at its length. 0 when all bytes were written, else -1.
int writeRawImage(const DiskImage& disk, FILE* file);
// The size writeRawImage produces for this disk.
long rawImageSize(const DiskImage& disk);
// True when the disk is one of the two raw layouts, which a raw image of its
// size gives back; Write Block can change a block's length so that it is not.
bool fitsRawLayout(const DiskImage& disk);

// The image library's lossless block format (zorvex_blocks.h), which keeps
// any mix of short and long blocks. Reading takes files whose blocks are all
// 2560 or 3840 bytes long: 0 when read, -1 (disk unchanged) otherwise, when
// why (if given) says which block has a length no unit has, or that the file
// is not one of these or could not be read whole.
int readBlocksImage(DiskImage& disk, FILE* file, char* why = nullptr, size_t whySize = 0);
// Which of the 160 block lengths no unit has: "block 50 is 3000 bytes long, and a unit's
// blocks are 2560 or 3840 bytes" into why; false when every one is 2560 or 3840.
bool refusedBlockLength(const uint32_t (&lengths)[BlockCount], char* why, size_t whySize);
// 0 when all bytes were written, else -1.
int writeBlocksImage(const DiskImage& disk, FILE* file);
// The same file's bytes in memory: blocksImageSize(disk) of them into out.
long blocksImageSize(const DiskImage& disk);
void encodeBlocksImage(const DiskImage& disk, uint8_t* out);
// The other way: size bytes of that format into disk. 0 when they are one
// whole disk of 2560- and 3840-byte blocks, -1 (disk unchanged) otherwise.
int decodeBlocksImage(DiskImage& disk, const uint8_t* bytes, long size);
// The header of that format for this disk: magic, version, count and the 160
// lengths; the blocks follow it as in a raw image.
constexpr int BlocksImageHeaderSize = 652;
void blocksImageHeader(const DiskImage& disk, uint8_t* header);
