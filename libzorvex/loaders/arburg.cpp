// The raw ARBURG floppy format: 160 blocks back to back, no header, lengths told by the file size.
#include <cstring>

#include "../loader.h"
#include "../zorvex.h"

namespace zorvex {

namespace {

//   file size  | blocks 0..9        | blocks 10..159
//   -----------+--------------------+-------------------
//   409600     | 2560 bytes each    | 2560 bytes each
//   601600     | 2560 bytes each    | 3840 bytes each
// Blocks follow each other in ascending order; nothing else is stored.
constexpr size_t BlockCount = 160;
constexpr size_t ShortBlocks = 10; // blocks 0..9 are always short
constexpr size_t ShortLength = 2560;
constexpr size_t LongLength = 3840;
constexpr uint64_t ShortImageSize = BlockCount * ShortLength;
constexpr uint64_t LongImageSize =
    ShortBlocks * ShortLength + (BlockCount - ShortBlocks) * LongLength;
static_assert(ShortImageSize == 409600 && LongImageSize == 601600, "raw ARBURG sizes");

// The length of blocks 10..159 for an image of this size; 0 when none fits.
size_t tailLength(uint64_t size) {
    if (size == ShortImageSize)
        return ShortLength;
    if (size == LongImageSize)
        return LongLength;
    return 0;
}

bool recognises(const FileFacts& facts) {
    return tailLength(facts.size) != 0;
}

int load(const uint8_t* bytes, size_t size, DiskModel& disk) {
    const size_t tail = tailLength(size);
    if (tail == 0)
        return ZV_ERROR_FORMAT;
    size_t lengths[BlockCount];
    for (size_t n = 0; n < BlockCount; ++n)
        lengths[n] = n < ShortBlocks ? ShortLength : tail;
    takeBlocks(disk, bytes, lengths, BlockCount);
    return ZV_OK;
}

int encode(const DiskModel& disk, std::vector<uint8_t>& out) {
    if (disk.blocks.size() != BlockCount)
        return ZV_ERROR_LAYOUT;
    const size_t tail = disk.blocks[ShortBlocks].size();
    if (tail != ShortLength && tail != LongLength)
        return ZV_ERROR_LAYOUT;
    for (size_t n = 0; n < BlockCount; ++n)
        if (disk.blocks[n].size() != (n < ShortBlocks ? ShortLength : tail))
            return ZV_ERROR_LAYOUT;
    out.clear();
    out.reserve(tail == LongLength ? LongImageSize : ShortImageSize);
    putBlocks(disk, out);
    return ZV_OK;
}

} // namespace

const Loader arburgLoader = {1, "ARBURG", recognises, load, encode};

} // namespace zorvex
