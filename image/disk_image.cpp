// Block checksums and the raw image file layouts.
#include "disk_image.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "zorvex_blocks.h"

// Block checksums, and moving a whole disk between memory and two file layouts: raw images, where
// the total size alone implies each block's length, and the block format, whose header lists the
// lengths. Both file readers work out 160 lengths and hand them to readBlocks, which replaces the
// disk only when everything fitted. The writers take each length from the slot itself. Checksums
// are not verified on loading or recomputed on saving, so a block with a bad sum passes through
// unchanged.
uint16_t blockChecksum(const uint8_t* block, int len) {
    uint16_t sum = 0;
    for (int i = 0; i <= len - 3; ++i)
        sum = static_cast<uint16_t>(sum + block[i]);
    return sum;
}

// Gives 255 for a match and 0 otherwise, including any length too short to hold the two checksum
// bytes. The low byte is stored first.
int verifyBlock(const uint8_t* block, int len) {
    if (len < 2)
        return 0;
    const uint16_t sum = blockChecksum(block, len);
    return (block[len - 2] == (sum & 0xFF) && block[len - 1] == (sum >> 8)) ? 255 : 0;
}

void sealBlock(uint8_t* block, int len) {
    if (len < 2)
        return;
    const uint16_t sum = blockChecksum(block, len);
    block[len - 2] = static_cast<uint8_t>(sum & 0xFF);
    block[len - 1] = static_cast<uint8_t>(sum >> 8);
}

// Leaves a short, sealed block. Block 0 sums to 7 * 0xB0 = 1232 = 0x04D0, so it ends in D0 04;
// every other block is all zeros, whose sum of 0 also verifies.
void formatBlock(DiskImage& disk, int n) {
    constexpr uint8_t FillByte = 0xB0;
    constexpr int FillLength = 7;
    BlockSlot* block = blockAt(disk, n);
    std::memset(block, 0, sizeof *block);
    if (n == 0)
        std::memset(block->data, FillByte, FillLength);
    sealBlock(block->data, ShortBlockLength);
}

namespace {
long fileSize(FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    const long size = std::ftell(file);
    // Rewinding matters: readBlocks reads from wherever the stream stands.
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return -1;
    return size;
}
} // namespace

namespace {
// Reads the 160 blocks, block n being lengths[n] bytes long (2560 or 3840),
// from where the file stands to its end: nothing may follow the last block.
// Read into a copy first, so that a short read leaves the disk as it was. 0
// when read, -1 otherwise.
int readBlocks(DiskImage& disk, FILE* file, const uint32_t (&lengths)[BlockCount]) {
    static_assert(sizeof(DiskImage) < 1 << 20, "disk copy size");
    // The copy lives on the heap, since a whole disk is large for a stack. Starting from the
    // current disk means slot bytes beyond a short block keep their old contents.
    DiskImage* incoming = new (std::nothrow) DiskImage(disk);
    if (incoming == nullptr)
        return -1;
    int result = 0;
    for (int n = 0; n < BlockCount && result == 0; ++n) {
        BlockSlot* slot = blockAt(*incoming, n);
        const size_t len = lengths[n];
        if (len != ShortBlockLength && len != LongBlockLength)
            result = -1;
        else if (std::fread(slot->data, 1, len, file) != len)
            result = -1;
        slot->longBlock = len == LongBlockLength ? 255 : 0;
    }
    // A byte left over after block 159 means the lengths do not describe this file, so it is
    // refused like a short one.
    if (result == 0 && std::fgetc(file) != EOF)
        result = -1;
    if (result == 0)
        disk = *incoming;
    delete incoming;
    return result;
}
} // namespace

int readRawImage(DiskImage& disk, FILE* file) {
    if (file == nullptr)
        return -1;
    const long size = fileSize(file);
    if (size != RawShortImageSize && size != RawLongImageSize)
        return -1;
    // Size is the only clue to the layout: 160 * 2560 = 409600 is all short, while 601600 is 10 *
    // 2560 + 150 * 3840, with the long blocks last.
    const bool longLayout = size == RawLongImageSize;
    uint32_t lengths[BlockCount];
    for (int n = 0; n < BlockCount; ++n)
        lengths[n] =
            longLayout && n >= LongLayoutFirstLongBlock ? LongBlockLength : ShortBlockLength;
    return readBlocks(disk, file, lengths);
}

int writeRawImage(const DiskImage& disk, FILE* file) {
    if (file == nullptr)
        return -1;
    int result = 0;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* slot = blockAt(disk, n);
        const size_t len = static_cast<size_t>(blockLength(slot));
        if (std::fwrite(slot->data, 1, len, file) != len)
            result = -1;
    }
    // Flushing here brings out write errors still hidden in the stream's buffer. The stream stays
    // open for the caller.
    if (std::fflush(file) != 0)
        result = -1;
    return result;
}

long rawImageSize(const DiskImage& disk) {
    long size = 0;
    for (int n = 0; n < BlockCount; ++n)
        size += blockLength(blockAt(disk, n));
    return size;
}

// True when readRawImage would give every block its present length back. The short total can only
// come from 160 short blocks. The long total fixes how many blocks are long but not where they
// are, so the loop checks their places; if all the later ones are long, the earlier ones must be
// short.
bool fitsRawLayout(const DiskImage& disk) {
    const long size = rawImageSize(disk);
    if (size == RawShortImageSize)
        return true;
    if (size != RawLongImageSize)
        return false;
    for (int n = LongLayoutFirstLongBlock; n < BlockCount; ++n)
        if (!blockAt(disk, n)->longBlock)
            return false;
    return true;
}

static_assert(ZV_BLOCKS_BLOCK_COUNT == BlockCount, "the block format holds the whole disk");

// True means refused, with the reason naming only the first bad block; why may be null.
bool refusedBlockLength(const uint32_t (&lengths)[BlockCount], char* why, size_t whySize) {
    for (int n = 0; n < BlockCount; ++n) {
        if (lengths[n] == ShortBlockLength || lengths[n] == LongBlockLength)
            continue;
        if (why != nullptr && whySize > 0)
            std::snprintf(
                why, whySize, "block %d is %lu bytes long, and a unit's blocks are %d or %d bytes",
                n, static_cast<unsigned long>(lengths[n]), ShortBlockLength, LongBlockLength);
        return true;
    }
    return false;
}

int readBlocksImage(DiskImage& disk, FILE* file, char* why, size_t whySize) {
    const auto refused = [&](const char* text) {
        if (why != nullptr && whySize > 0)
            std::snprintf(why, whySize, "%s", text);
        return -1;
    };
    uint8_t header[ZV_BLOCKS_DATA_OFFSET];
    if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0 ||
        std::fread(header, 1, sizeof header, file) != sizeof header)
        return refused("not a whole image of the lossless block format (its header is cut short)");
    if (!zvBlocksHeaderValid(header))
        return refused("not an image of the lossless block format, version 1, of 160 blocks");
    uint32_t lengths[BlockCount];
    for (int n = 0; n < BlockCount; ++n)
        lengths[n] = zvBlocksLength(header, n);
    // Checked ahead of readBlocks, which refuses the same lengths but cannot say which block was
    // at fault.
    if (refusedBlockLength(lengths, why, whySize))
        return -1;
    if (readBlocks(disk, file, lengths) != 0)
        return refused("its blocks could not be read whole (the file is shorter or longer than "
                       "its lengths say)");
    return 0;
}

// Two passes: the first proves that every length is allowed and that together they end exactly at
// size, the second copies. A refused buffer therefore leaves the disk untouched without needing a
// copy of it.
int decodeBlocksImage(DiskImage& disk, const uint8_t* bytes, long size) {
    if (bytes == nullptr || size < ZV_BLOCKS_DATA_OFFSET || !zvBlocksHeaderValid(bytes))
        return -1;
    long at = ZV_BLOCKS_DATA_OFFSET;
    for (int n = 0; n < BlockCount; ++n) {
        const uint32_t len = zvBlocksLength(bytes, n);
        // Comparing with the bytes remaining keeps at from ever passing size.
        if ((len != ShortBlockLength && len != LongBlockLength) || size - at < static_cast<long>(len))
            return -1;
        at += static_cast<long>(len);
    }
    if (at != size)
        return -1;
    at = ZV_BLOCKS_DATA_OFFSET;
    for (int n = 0; n < BlockCount; ++n) {
        const uint32_t len = zvBlocksLength(bytes, n);
        BlockSlot* slot = blockAt(disk, n);
        std::memcpy(slot->data, bytes + at, len);
        slot->longBlock = len == LongBlockLength ? 255 : 0;
        at += static_cast<long>(len);
    }
    return 0;
}

static_assert(BlocksImageHeaderSize == ZV_BLOCKS_DATA_OFFSET, "the header is all before the data");

void blocksImageHeader(const DiskImage& disk, uint8_t* header) {
    uint32_t lengths[BlockCount];
    for (int n = 0; n < BlockCount; ++n)
        lengths[n] = static_cast<uint32_t>(blockLength(blockAt(disk, n)));
    zvBlocksWriteHeader(header, lengths);
}

long blocksImageSize(const DiskImage& disk) {
    return ZV_BLOCKS_DATA_OFFSET + rawImageSize(disk);
}

// The caller provides out with room for blocksImageSize(disk) bytes.
void encodeBlocksImage(const DiskImage& disk, uint8_t* out) {
    blocksImageHeader(disk, out);
    // Behind the header the blocks lie as in a raw image: each at its length.
    uint8_t* at = out + ZV_BLOCKS_DATA_OFFSET;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* block = blockAt(disk, n);
        std::memcpy(at, block->data, static_cast<size_t>(blockLength(block)));
        at += blockLength(block);
    }
}

int writeBlocksImage(const DiskImage& disk, FILE* file) {
    if (file == nullptr)
        return -1;
    std::vector<uint8_t> bytes(static_cast<size_t>(blocksImageSize(disk)));
    encodeBlocksImage(disk, bytes.data());
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() ? 0 : -1;
}
