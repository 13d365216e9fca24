// vestran-disk block, write-block, format, create: raw blocks and whole disks.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tool.h"

namespace {
// Prints sixteen bytes a row: the offset in hex, the values, then the same bytes as text, with a
// dot for those outside 0x20 to 0x7E. For 20 bytes the second row starts at 0010 and holds four
// values.
void hexDump(const uint8_t* bytes, int length) {
    for (int offset = 0; offset < length; offset += 16) {
        std::printf("%04X ", offset);
        for (int i = 0; i < 16; ++i) {
            // Past the end, three spaces stand in for a value, so the text column of a short last
            // row lines up with the rows above it.
            if (offset + i < length)
                std::printf(" %02X", bytes[offset + i]);
            else
                std::printf("   ");
        }
        std::printf("  ");
        for (int i = 0; i < 16 && offset + i < length; ++i) {
            const uint8_t b = bytes[offset + i];
            std::putchar(b >= 0x20 && b < 0x7F ? b : '.');
        }
        std::putchar('\n');
    }
}

// Callback for the controller's format; context must be the Progress that verbFormat passes with
// it. Blocks count from 0, so block 159 reports 160 done and 160 * 14 = 2240, the total verbFormat
// sets with the same factor.
void showFormatBlock(int block, void* context) {
    static_cast<Progress*>(context)->step(block + 1, (block + 1) * 14LL);
}
} // namespace

// Joins the blocks in number order, each at its own length, with nothing between them: 160 short
// blocks give 409600 bytes. The lengths themselves are not recorded in the result.
std::vector<uint8_t> rawBytes(const DiskImage& disk) {
    std::vector<uint8_t> bytes;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* block = blockAt(disk, n);
        bytes.insert(bytes.end(), block->data, block->data + blockLength(block));
    }
    return bytes;
}

int verbBlock(Session& session, const Options& options) {
    int n;
    if (!parseBlock(options.args[0], &n))
        return ExitUsage;
    // Sized for the longer kind of block, since the real length is known only after readBlock has
    // filled it in.
    uint8_t block[LongBlockLength];
    int length = 0;
    const int result = session.controller().readBlock(n, block, &length);
    if (result != ControllerDone) {
        char doing[32];
        std::snprintf(doing, sizeof doing, "block %d", n);
        return session.failed(result, doing);
    }
    if (options.output != nullptr) {
        const int written =
            writeFileAtomically(options.output, block, static_cast<size_t>(length), options.force);
        if (written != ExitDone)
            return written;
        std::printf("block %d (%d bytes) -> %s\n", n, length, options.output);
        return ExitDone;
    }
    std::printf("block %d: %d bytes, checksum good\n", n, length);
    hexDump(block, length);
    return ExitDone;
}

int verbWriteBlock(Session& session, const Options& options) {
    int n;
    if (!parseBlock(options.args[0], &n))
        return ExitUsage;
    std::vector<uint8_t> bytes;
    const int read = readFile(options.args[1], bytes);
    if (read != ExitDone)
        return read;
    // The file's size alone decides which kind of block is written, so other sizes are turned away
    // before the question is asked.
    if (bytes.size() != ShortBlockLength && bytes.size() != LongBlockLength) {
        complain("%s: %d bytes; a block is %d or %d bytes", options.args[1],
                 static_cast<int>(bytes.size()), ShortBlockLength, LongBlockLength);
        return ExitUsage;
    }
    const int length = static_cast<int>(bytes.size());
    // A wrong checksum warns but does not stop the verb: the block can still be written once the
    // question is confirmed.
    if (!verifyBlock(bytes.data(), length))
        note("warning: the block's last two bytes are not its checksum; the unit will call it a "
             "bad block");
    char question[512];
    std::snprintf(question, sizeof question, "Write block %d (%d bytes) of %s?", n, length,
                  session.name().c_str());
    if (!confirm(options, question))
        return ExitNotConfirmed;
    const int result = session.controller().writeBlock(n, bytes.data(), length);
    if (result != ControllerDone) {
        char doing[32];
        std::snprintf(doing, sizeof doing, "writing block %d", n);
        return session.failed(result, doing);
    }
    char done[64];
    std::snprintf(done, sizeof done, "block %d written (%d bytes)", n, length);
    // Reached only when writeBlock reported ControllerDone. The message goes through commit, whose
    // result becomes the exit code.
    return session.commit({done});
}

int verbFormat(Session& session, const Options& options) {
    char question[512];
    std::snprintf(question, sizeof question, "Format %s? Every program on it is lost.",
                  session.name().c_str());
    if (!confirm(options, question))
        return ExitNotConfirmed;
    // Must outlive the format call, which gets its address as the callback's context. It is
    // finished before an error is reported or the change committed.
    Progress progress("format", BlockCount, BlockCount * 14LL, &session.controller());
    const int result = session.controller().format(showFormatBlock, &progress);
    progress.finish();
    if (result != ControllerDone)
        return session.failed(result, "format");
    return session.commit({session.name() + " formatted"});
}

int verbCreate(const Options& options) {
    const char* path = options.args[0];
    if (fileExists(path)) {
        complain("%s: exists; create never replaces a file", path);
        return ExitNotWritten;
    }
    std::unique_ptr<DiskImage> disk(new DiskImage());
    for (int n = 0; n < BlockCount; ++n) {
        formatBlock(*disk, n);
        // Blocks of zeros sum to zero: they are sealed at either length.
        if (options.longLayout && n >= LongLayoutFirstLongBlock)
            blockAt(*disk, n)->longBlock = 255;
    }
    const std::vector<uint8_t> bytes = rawBytes(*disk);
    // The last argument is where the other verbs pass options.force; with false here, a force
    // option has no effect on create.
    const int written = writeFileAtomically(path, bytes.data(), bytes.size(), false);
    if (written != ExitDone)
        return written;
    std::printf("%s: formatted, %d bytes\n", path, static_cast<int>(bytes.size()));
    return ExitDone;
}
