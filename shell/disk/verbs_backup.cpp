// vestran-disk backup and restore: every block of a live unit into an image, and back.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tool.h"

namespace {
constexpr int ExitInterrupted = 130;

struct Owner {
    bool owned = false;
    uint8_t name[ProgramNameLength];
};
} // namespace

int verbBackup(Session& session, const Options& options) {
    const char* image = options.args[0];
    if (!options.force && fileExists(image)) {
        complain("%s: exists; kept (--force replaces it)", image);
        return ExitNotWritten;
    }
    catchInterrupts();
    Controller& c = session.controller();
    std::unique_ptr<DiskImage> disk(new DiskImage()); // a block that is not read stays zeros
    std::vector<int> failed;
    std::vector<Owner> owners(BlockCount);
    Progress progress("backup", BlockCount, RawShortImageSize);
    long long bytes = 0;
    for (int n = 0; n < BlockCount; ++n) {
        if (interrupted()) {
            progress.finish();
            complain("interrupted; nothing written to %s", image);
            return ExitInterrupted;
        }
        BlockSlot* block = blockAt(*disk, n);
        int length = 0;
        const int result = c.readBlock(n, block->data, &length);
        if (result == ControllerDone) {
            block->longBlock = length == LongBlockLength ? 255 : 0;
            bytes += length;
            if (length == LongBlockLength)
                progress.setTotalBytes(RawLongImageSize);
            // The directory comes before the data blocks it owns.
            if (n >= FirstDirectoryBlock && n < FirstDirectoryBlock + SearchedDirectoryBlocks) {
                for (int i = 0; i < EntriesPerBlock; ++i) {
                    const DirectoryEntry* e = directoryEntry(*disk, n - FirstDirectoryBlock, i);
                    if (e->usedMarker == 0)
                        continue;
                    Owner& o =
                        owners[static_cast<size_t>(programDataBlock(n - FirstDirectoryBlock, i))];
                    o.owned = true;
                    std::memcpy(o.name, e->name, ProgramNameLength);
                }
            }
        } else if (result == ControllerLinkFailed) {
            progress.finish();
            return session.failed(result, "backup");
        } else {
            failed.push_back(n);
        }
        progress.step(n + 1, bytes);
    }
    progress.finish();

    // Lengths of refused blocks follow the layout the others show.
    bool anyLong = false;
    for (int n = LongLayoutFirstLongBlock; n < BlockCount; ++n)
        anyLong = anyLong || blockAt(*disk, n)->longBlock != 0;
    std::vector<std::string> lost, recovered;
    for (const int n : failed) {
        blockAt(*disk, n)->longBlock = (anyLong && n >= LongLayoutFirstLongBlock) ? 255 : 0;
        const Owner& o = owners[static_cast<size_t>(n)];
        // A data block that WriteProgram rewrote keeps a stale long checksum;
        // ReadProgram still hands out its first 2560 bytes.
        if (o.owned) {
            uint8_t program[ProgramFileSize];
            if (c.readProgram(o.name, program) == ControllerDone) {
                std::memcpy(blockAt(*disk, n)->data, program + ProgramDataOffset, ShortBlockLength);
                char text[128];
                std::snprintf(text, sizeof text,
                              "block %d: partly recovered (its first 2560 bytes, program %s)", n,
                              shownField(o.name, ProgramNameLength).c_str());
                recovered.push_back(text);
                continue;
            }
        }
        char text[320];
        std::snprintf(text, sizeof text, "block %d: could not be read (%s)", n,
                      c.problem()[0] != 0 ? c.problem() : "refused");
        lost.push_back(text);
    }
    for (const std::string& r : recovered)
        note("%s", r.c_str());
    if (!lost.empty() && !options.keepGoing) {
        for (const std::string& l : lost)
            note("%s", l.c_str());
        complain("%d block%s could not be read; nothing written to %s (--keep-going writes them "
                 "as zeros)",
                 static_cast<int>(lost.size()), lost.size() == 1 ? "" : "s", image);
        return ExitBadBlock;
    }
    const std::vector<uint8_t> raw = rawBytes(*disk);
    if (raw.size() != static_cast<size_t>(RawShortImageSize) &&
        raw.size() != static_cast<size_t>(RawLongImageSize))
        note("warning: the unit's blocks make %d bytes, not one of the two image sizes",
             static_cast<int>(raw.size()));
    const int written = writeFileAtomically(image, raw.data(), raw.size(), options.force);
    if (written != ExitDone)
        return written;
    for (const std::string& l : lost)
        note("%s (written as zeros)", l.c_str());
    std::printf("%s: %d bytes from %s", image, static_cast<int>(raw.size()),
                session.name().c_str());
    if (!recovered.empty() || !lost.empty())
        std::printf(", %d block%s partly recovered, %d lost", static_cast<int>(recovered.size()),
                    recovered.size() == 1 ? "" : "s", static_cast<int>(lost.size()));
    std::printf("\n");
    return lost.empty() ? ExitDone : ExitBadBlock;
}

int verbRestore(Session& session, const Options& options) {
    Session image(options);
    const int opened = image.openImage(options.args[0], false);
    if (opened != ExitDone)
        return opened;
    const DiskImage& disk = *image.disk();
    char question[512];
    std::snprintf(
        question, sizeof question,
        "Write all 160 blocks of %s to the unit on %s? Everything on its disk is replaced.",
        options.args[0], session.name().c_str());
    if (!confirm(options, question))
        return ExitNotConfirmed;
    catchInterrupts();
    Controller& c = session.controller();
    const long long total = rawImageSize(disk);
    {
        Progress progress("restore", BlockCount, total);
        long long bytes = 0;
        for (int n = 0; n < BlockCount; ++n) {
            if (interrupted()) {
                progress.finish();
                complain("interrupted after %d blocks; the unit's disk is partly restored", n);
                return ExitInterrupted;
            }
            const BlockSlot* block = blockAt(disk, n);
            const int result = c.writeBlock(n, block->data, blockLength(block));
            if (result != ControllerDone) {
                progress.finish();
                char doing[64];
                std::snprintf(doing, sizeof doing, "writing block %d", n);
                return session.failed(result, doing);
            }
            bytes += blockLength(block);
            progress.step(n + 1, bytes);
        }
        progress.finish();
    }
    if (options.noVerify) {
        std::printf("%s written to %s (not verified)\n", options.args[0], session.name().c_str());
        return ExitDone;
    }
    Progress progress("verify", BlockCount, total);
    long long bytes = 0;
    int mismatches = 0;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* block = blockAt(disk, n);
        const int length = blockLength(block);
        uint8_t back[LongBlockLength];
        int backLength = 0;
        const int result = c.readBlock(n, back, &backLength);
        // A block that fails its own checksum in the image is refused as bad.
        const bool bad = !verifyBlock(block->data, length);
        bool same;
        if (result == ControllerDone)
            same = !bad && backLength == length && std::memcmp(back, block->data, length) == 0;
        else if (result == ControllerRefused && c.refusal() == ErrorBadBlock)
            same = bad;
        else {
            progress.finish();
            char doing[64];
            std::snprintf(doing, sizeof doing, "reading block %d back", n);
            return session.failed(result, doing);
        }
        if (!same) {
            ++mismatches;
            note("block %d: reads back different from the image", n);
        }
        bytes += length;
        progress.step(n + 1, bytes);
    }
    progress.finish();
    if (mismatches != 0) {
        complain("%d block%s read back different", mismatches, mismatches == 1 ? "" : "s");
        return ExitProblems;
    }
    std::printf("%s written to %s and verified\n", options.args[0], session.name().c_str());
    return ExitDone;
}
