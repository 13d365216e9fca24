// The library's own lossless "ZVBLOCKS" format: a header, the 160 block lengths, then the blocks.
#include <cstring>

#include "../loader.h"
#include "../zorvex.h"
#include "../zorvex_blocks.h"

namespace zorvex {

namespace {

// Layout (little endian), as zorvex_blocks.h draws it:
//   0    magic "ZVBLOCKS"      8 bytes
//   8    version, 1            2 bytes
//   10   block count, 160      2 bytes
//   12   160 block lengths     4 bytes each
//   652  the blocks, each at its length, block 0 first
// Any block length goes, so a disk whose lengths fit no raw layout is kept
// whole. The file is exactly the header, the lengths and the blocks.
constexpr size_t BlockCount = ZV_BLOCKS_BLOCK_COUNT;
constexpr size_t DataOffset = ZV_BLOCKS_DATA_OFFSET;
static_assert(DataOffset == 652, "ZVBLOCKS header size");
static_assert(DataOffset <= FileHeadSize, "the header fits the head identification sees");

// The header and lengths of a file of size bytes that starts with bytes
// (at least DataOffset of them): true when they describe exactly this file.
bool headerFits(const uint8_t* bytes, uint64_t size) {
    if (size < DataOffset || !zvBlocksHeaderValid(bytes))
        return false;
    // The lengths must account for every byte behind the header, no more, no
    // less: a truncated or padded file is not one of these.
    uint64_t total = 0;
    for (size_t n = 0; n < BlockCount; ++n)
        total += zvBlocksLength(bytes, static_cast<int>(n));
    return total == size - DataOffset;
}

// Told by the whole header, not the magic alone: a raw image whose block 0
// happens to begin with the magic stays a raw image.
bool recognises(const FileFacts& facts) {
    return facts.headLength >= DataOffset && headerFits(facts.head, facts.size);
}

int load(const uint8_t* bytes, size_t size, DiskModel& disk) {
    if (size < DataOffset || !headerFits(bytes, size))
        return ZV_ERROR_FORMAT;
    size_t lengths[BlockCount];
    for (size_t n = 0; n < BlockCount; ++n)
        lengths[n] = zvBlocksLength(bytes, static_cast<int>(n));
    takeBlocks(disk, bytes + DataOffset, lengths, BlockCount);
    return ZV_OK;
}

int encode(const DiskModel& disk, std::vector<uint8_t>& out) {
    if (disk.blocks.size() != BlockCount)
        return ZV_ERROR_LAYOUT;
    size_t total = DataOffset;
    for (const std::vector<uint8_t>& block : disk.blocks) {
        if (block.size() > UINT32_MAX)
            return ZV_ERROR_LAYOUT;
        total += block.size();
    }
    uint32_t lengths[BlockCount];
    for (size_t n = 0; n < BlockCount; ++n)
        lengths[n] = static_cast<uint32_t>(disk.blocks[n].size());
    out.clear();
    out.reserve(total);
    out.resize(DataOffset);
    zvBlocksWriteHeader(out.data(), lengths);
    putBlocks(disk, out);
    return ZV_OK;
}

} // namespace

const Loader blocksLoader = {2, ZV_BLOCKS_FORMAT_NAME, recognises, load, encode};

} // namespace zorvex
