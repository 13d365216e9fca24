// vestran-disk backup and restore: every block of a live unit into an image, and back.
//
// A backup is taken on the day a real unit's disk moves into an image, so it
// never calls a wrong disk good. Each block is read with ReadBlock and taken
// only when its checksum holds at the length the unit gave. What fails is
// read again in a second pass, after the others (a unit that was reloading or
// resetting answers by then), except a program's data block that the unit
// calls bad: that one is a long block whose checksum WriteProgram left stale,
// and ReadProgram gives the 2560 bytes that are all any request gets of it.
// Whatever is still missing is listed, and the backup fails.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "image/name_form.h"
#include "platform/image_lock.h"
#include "service/image_file.h"
#include "tool.h"

namespace {

enum BlockFate {
    Unread = 0,
    Read,        // by ReadBlock, its checksum holding
    Recovered,   // a program's 2560 bytes, by ReadProgram
    OwnedAndBad, // the unit calls it bad, and a listed program owns it: for ReadProgram
    Failed,      // refused otherwise, not answered, or not whole: to be read again, or missing
};

// A line that gave this many blocks in a row no answer at all has gone dead.
constexpr int DeadLineBlocks = 3;

struct Backup {
    Session& session;
    Controller& c;
    const Options& options;
    std::unique_ptr<DiskImage> disk{new DiskImage()}; // a block not read stays zeros
    BlockFate fate[BlockCount] = {};
    std::string why[BlockCount];
    bool owned[BlockCount] = {};
    uint8_t owner[BlockCount][ProgramNameLength] = {};
    long long bytes = 0;
    bool anyLong = false;
    int silentInARow = 0;
    int silentFrom = -1;
    bool lineDead = false; // DeadLineBlocks in a row got no answer: nothing more is asked

    Backup(Session& s, const Options& o) : session(s), c(s.controller()), options(o) {}

    // One ReadBlock of block n: its fate, the reason of a failure in why[n].
    // ControllerLinkFailed, or a line that never answered, stops the backup (result set).
    bool readOne(int n, int* stop) {
        BlockSlot* slot = blockAt(*disk, n);
        int length = 0;
        const int result = c.readBlock(n, slot->data, &length);
        if (result == ControllerDone) {
            fate[n] = Read;
            slot->longBlock = length == LongBlockLength ? 255 : 0;
            bytes += length;
            anyLong = anyLong || length == LongBlockLength;
            silentInARow = 0;
            noteOwners(n);
            return true;
        }
        if (result == ControllerLinkFailed || !c.acknowledgedOnce()) {
            *stop = session.failed(result, "backup");
            return false;
        }
        why[n] = c.problem();
        const bool bad = result == ControllerRefused && c.refusal() == ErrorBadBlock;
        fate[n] = bad && owned[n] ? OwnedAndBad : Failed;
        if (result != ControllerNoAnswer) {
            silentInARow = 0;
            return true;
        }
        if (silentInARow++ == 0)
            silentFrom = n;
        return true;
    }

    // The directory comes before the data blocks it owns.
    void noteOwners(int n) {
        if (n < FirstDirectoryBlock || n >= FirstDirectoryBlock + SearchedDirectoryBlocks)
            return;
        for (int i = 0; i < EntriesPerBlock; ++i) {
            const DirectoryEntry* e = directoryEntry(*disk, n - FirstDirectoryBlock, i);
            const int data = programDataBlock(n - FirstDirectoryBlock, i);
            owned[data] = e->usedMarker != 0;
            std::memcpy(owner[data], e->name, ProgramNameLength);
        }
    }

    // The bytes the blocks listed take, as far as the layout is known.
    long long expected(const std::vector<int>& blocks) const {
        long long total = 0;
        for (const int n : blocks)
            total += anyLong && n >= LongLayoutFirstLongBlock ? LongBlockLength : ShortBlockLength;
        return total;
    }

    // Reads the blocks listed; 0, or an exit code that ends the backup
    // (reported). A line gone dead ends it too, with lineDead set.
    int pass(const char* what, const std::vector<int>& blocks, const std::string& image) {
        Progress progress(what, static_cast<int>(blocks.size()), expected(blocks), &c);
        const long long before = bytes;
        silentInARow = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (interrupted()) {
                progress.finish();
                complain("interrupted; nothing written to %s", image.c_str());
                return ExitInterrupted;
            }
            int stop = ExitDone;
            if (!readOne(blocks[i], &stop)) {
                progress.finish();
                note("nothing written to %s", image.c_str());
                return stop;
            }
            progress.setTotalBytes(expected(blocks));
            progress.step(static_cast<int>(i + 1), bytes - before);
            if (silentInARow >= DeadLineBlocks) {
                progress.finish();
                lineDead = true;
                complain("the unit stopped answering: blocks %d to %d got no answer (%s)%s",
                         silentFrom, blocks[i], c.problem(),
                         options.keepGoing ? "" : "; nothing written");
                for (size_t j = i + 1; j < blocks.size(); ++j)
                    why[blocks[j]] = "not asked: the unit had stopped answering";
                return ExitNoAnswer;
            }
        }
        return ExitDone;
    }

    // A data block the unit calls bad, from the program that owns it.
    void recover(int n) {
        uint8_t program[ProgramFileSize];
        const int result = c.readProgram(owner[n], program);
        if (result != ControllerDone) {
            fate[n] = Failed;
            why[n] =
                std::string("the unit answered: bad block, and ReadProgram failed: ") + c.problem();
            return;
        }
        if (!verifyBlock(program + ProgramDataOffset, ShortBlockLength)) {
            fate[n] = Failed;
            why[n] = "the unit answered: bad block, and ReadProgram's 2560 bytes failed their "
                     "checksum";
            return;
        }
        std::memcpy(blockAt(*disk, n)->data, program + ProgramDataOffset, ShortBlockLength);
        fate[n] = Recovered;
    }

    // Lengths of blocks not read follow the layout the others show. A block
    // not read whole is left failing its checksum at that length, as the
    // unit's did, so that the image never answers with bytes that are not the
    // unit's.
    void settleUnread() {
        for (int n = 0; n < BlockCount; ++n) {
            if (fate[n] == Read)
                continue;
            BlockSlot* slot = blockAt(*disk, n);
            slot->longBlock = (anyLong && n >= LongLayoutFirstLongBlock) ? 255 : 0;
            const int length = blockLength(slot);
            if (fate[n] != Recovered) {
                std::memset(slot->data, 0, LongBlockLength);
                slot->data[length - 2] = slot->data[length - 1] = 0xFF;
            } else if (length == LongBlockLength && verifyBlock(slot->data, length)) {
                slot->data[length - 1] ^= 0xFF;
            }
        }
    }
};

std::string blockList(const std::vector<int>& blocks) {
    std::string text;
    for (const int n : blocks)
        text += (text.empty() ? "" : " ") + std::to_string(n);
    return text;
}

bool endsWith(const std::string& text, const char* end) {
    const size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

} // namespace

int checkBackupTarget(const std::string& image, bool force) {
    // A disk whose block lengths fit no raw layout goes into the lossless
    // format; so does every disk asked for under that format's name.
    const bool askedLossless = endsWith(image, LosslessExtension);
    const std::string lossless = askedLossless ? image : image + LosslessExtension;
    for (const std::string& name : {image, lossless}) {
        if (!fileExists(name.c_str()) || (name == lossless && askedLossless))
            continue;
        if (!force) {
            complain(name == image ? "%s: exists; kept (--force replaces it)"
                                   : "%s exists, where a disk whose blocks fit neither raw layout "
                                     "would be written; move it away or give --force",
                     name.c_str());
            return ExitNotWritten;
        }
        char message[1024] = "";
        if (ImageLock::heldByOther(name.c_str(), message, sizeof message) == 1)
            note("warning: %s; backup replaces it anyway (--force), and the service's next save "
                 "undoes that",
                 message);
    }
    return ExitDone;
}

int writeBackupImage(const DiskImage& disk, const std::string& image, bool force,
                     std::string& written, size_t* size) {
    const bool askedLossless = endsWith(image, LosslessExtension);
    const std::string lossless = askedLossless ? image : image + LosslessExtension;
    std::vector<uint8_t> bytes;
    written = image;
    if (askedLossless || !fitsRawLayout(disk)) {
        written = lossless;
        bytes.resize(BlocksImageHeaderSize);
        blocksImageHeader(disk, bytes.data());
    }
    if (!fitsRawLayout(disk))
        note("the unit's blocks take %ld bytes, which fit neither raw layout (409600 or 601600 "
             "bytes): written in the lossless %s format, as %s",
             rawImageSize(disk), LosslessFormatName, written.c_str());
    const std::vector<uint8_t> raw = rawBytes(disk);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    *size = bytes.size();
    return writeFileAtomically(written.c_str(), bytes.data(), bytes.size(), force);
}

int verbBackup(Session& session, const Options& options) {
    if (session.throughSocket() || options.into != nullptr)
        return backupFromSocket(session, options);
    if (options.args.size() != 1) {
        complain("usage: vestran-disk backup --device PATH IMAGE");
        return ExitUsage;
    }
    const std::string image = options.args[0];
    const int checked = checkBackupTarget(image, options.force);
    if (checked != ExitDone)
        return checked;
    catchInterrupts();
    Backup b(session, options);
    std::vector<int> all;
    for (int n = 0; n < BlockCount; ++n)
        all.push_back(n);
    // With --keep-going a line that went dead still leaves what it gave.
    int result = b.pass("backup", all, image);
    if (result != ExitDone && !(b.lineDead && options.keepGoing))
        return result;
    std::vector<int> again;
    for (int n = 0; n < BlockCount && !b.lineDead; ++n)
        if (b.fate[n] == Failed)
            again.push_back(n);
    if (!again.empty()) {
        note("block%s %s: read again", again.size() == 1 ? "" : "s", blockList(again).c_str());
        result = b.pass("re-read", again, image);
        if (result != ExitDone && !(b.lineDead && options.keepGoing))
            return result;
    }
    std::vector<int> recovered, missing;
    for (int n = 0; n < BlockCount; ++n) {
        if (b.fate[n] == OwnedAndBad && !b.lineDead)
            b.recover(n);
        if (b.fate[n] == Recovered)
            recovered.push_back(n);
        else if (b.fate[n] != Read)
            missing.push_back(n);
    }
    for (const int n : recovered)
        note("block %d: partly recovered (its first 2560 bytes, program %s): all that the unit "
             "gives of it",
             n, shownName(b.owner[n], ProgramNameLength).c_str());
    for (const int n : missing)
        note("block %d: not read: %s", n, b.why[n].c_str());
    const char* plural = missing.size() == 1 ? "" : "s";
    if (!missing.empty() && !options.keepGoing) {
        complain("%d block%s not read; nothing written to %s (--keep-going writes the rest, and "
                 "these as blocks that fail their checksum)",
                 static_cast<int>(missing.size()), plural, image.c_str());
        return ExitBlocksMissing;
    }
    b.settleUnread();

    std::string written;
    size_t size = 0;
    const int saved = writeBackupImage(*b.disk, image, options.force, written, &size);
    if (saved != ExitDone)
        return saved;
    if (!missing.empty()) {
        complain("%d block%s not read; written to %s, but not the unit's: block%s %s, written as "
                 "zeros that fail their checksum",
                 static_cast<int>(missing.size()), plural, written.c_str(), plural,
                 blockList(missing).c_str());
        return b.lineDead ? ExitNoAnswer : ExitBlocksMissing;
    }
    std::printf("%s: %d bytes from %s, ", written.c_str(), static_cast<int>(size),
                session.name().c_str());
    if (recovered.empty())
        std::printf("every block read whole\n");
    else
        std::printf("every block read, block%s %s through its program\n",
                    recovered.size() == 1 ? "" : "s", blockList(recovered).c_str());
    return ExitDone;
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
        Progress progress("restore", BlockCount, total, &c);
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
    }
    if (options.noVerify) {
        std::printf("%s written to %s (not verified)\n", options.args[0], session.name().c_str());
        return ExitDone;
    }
    Progress progress("verify", BlockCount, total, &c);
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
