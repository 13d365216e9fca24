// The program commands: list the directory, read, write, delete and rename a program.
#include <cstring>

#include "../image/directory.h"
#include "worker_context.h"

// Request data of the program commands (fixed positions, whatever the length):
//   0..14     program name (RenameProgram: current name)
//   15..29    WriteProgram: programInfo; RenameProgram: new name
//   30..2589  WriteProgram: the 2560 bytes of the program's data block
namespace {
// The handlers first note which disk is loaded, show a text, pause and acknowledge. Only then do
// they touch the disk, under diskLock and once sameDisk has confirmed it is still the one noted.
// Replies and failures go out after the lock is released, since sending may pause. A search gives
// one number: an entry index, or a negative reason that searchOk turns into a failure reply. A
// changed block is sealed again and staged with noteChanged while the lock is still held.
constexpr int NameOffset = 0;
constexpr int InfoOffset = 15;
constexpr int ProgramDataOffset = 30;
// The reply has the layout of a write request: 30 bytes of name and info, then 2560 data bytes, so
// 30 + 2560 = 2590.
constexpr int ReadProgramReplyLength = 2590;
// Search result when a load replaced the disk during the command's pauses.
constexpr int DiskReplaced = -3;

// Ends on a failure reply when a search result is negative; true to go on.
bool searchOk(WorkerContext& w, int result, uint8_t command, const char* badText,
              const char* missingText, ReplyError missingError) {
    // Tested before the general negative case below, which would otherwise report a replaced disk
    // as a missing program.
    if (result == DiskReplaced) {
        w.failNoImage();
        return false;
    }
    if (result == -2) {
        w.fail(w.bufferA, command, ErrorBadBlock, badText);
        return false;
    }
    // A result of -1 ends here: not found, or for writeProgram no free entry either, hence the
    // caller's own text and error.
    if (result < 0) {
        w.fail(w.bufferA, command, missingError, missingText);
        return false;
    }
    return true;
}

// Opening of ReadProgram, WriteProgram and DeleteProgram: text, pause, and the
// no-image answer. True when the command goes on with an image.
bool openProgramCommand(WorkerContext& w, const char* label) {
    const bool loaded = w.loaded();
    w.show("%s Program <%.15s>", label, reinterpret_cast<const char*>(w.current->data));
    w.pauseBeforeAck();
    if (!loaded) {
        w.sendAck();
        w.failNoImage();
        return false;
    }
    w.zero(w.bufferA);
    w.zero(w.bufferB);
    w.sendAck();
    return true;
}
} // namespace

void readEntries(WorkerContext& w) {
    const bool loaded = w.loaded();
    w.show("Read Entries");
    w.pauseBeforeAck();
    w.zero(w.bufferA);
    w.sendAck();
    if (!loaded) {
        w.failNoImage();
        return;
    }
    int count = 0;
    bool bad = false;
    bool replaced;
    {
        std::lock_guard<std::mutex> hold(w.unit.diskLock);
        replaced = !w.sameDisk();
        for (int d = 0; d < ListedDirectoryBlocks && !bad && !replaced; ++d) {
            if (!verifyBlock(blockAt(*w.unit.disk, FirstDirectoryBlock + d)->data,
                             ShortBlockLength)) {
                bad = true;
                break;
            }
            for (int e = 0; e < EntriesPerBlock; ++e) {
                const DirectoryEntry* entry = directoryEntry(*w.unit.disk, d, e);
                if (entry->usedMarker == 0)
                    continue;
                std::memcpy(w.bufferA + sizeof(DirectoryEntry) * count, entry,
                            sizeof(DirectoryEntry));
                ++count;
            }
        }
    }
    if (replaced) {
        w.failNoImage();
        return;
    }
    if (bad) {
        w.fail(w.bufferA, ReadEntries, ErrorBadBlock, "Read Entries - Bad block!");
        return;
    }
    w.show("%d Program(s) found", count);
    // The two closing zero bytes come from the zeroing above.
    w.reply(w.bufferA, static_cast<int>(sizeof(DirectoryEntry)) * count + 2, ReadEntries);
}

void readProgram(WorkerContext& w) {
    if (!openProgramCommand(w, "Read"))
        return;
    const uint8_t* name = w.current->data + NameOffset;
    int result;
    bool badData = false;
    {
        std::lock_guard<std::mutex> hold(w.unit.diskLock);
        uint8_t d = 0;
        // sameDisk comes first, so a replaced disk is not searched. d receives the directory
        // block's index and result the entry within it; together they lead to the data block.
        result = w.sameDisk() ? findProgram(*w.unit.disk, name, &d) : DiskReplaced;
        if (result >= 0) {
            const uint8_t* data = blockAt(*w.unit.disk, programDataBlock(d, result))->data;
            if (!verifyBlock(data, ShortBlockLength)) {
                badData = true;
            } else {
                const DirectoryEntry* entry = directoryEntry(*w.unit.disk, d, result);
                std::memcpy(w.bufferB, entry->name, ProgramNameLength);
                std::memcpy(w.bufferB + InfoOffset, entry->programInfo, sizeof entry->programInfo);
                std::memcpy(w.bufferB + ProgramDataOffset, data, ShortBlockLength);
            }
        }
    }
    if (!searchOk(w, result, ReadProgram, "Read Entries - Bad block!", "Read Entries - Not found!",
                  ErrorNotFound))
        return;
    // searchOk lets this case pass, since result still holds a valid entry index.
    if (badData) {
        w.fail(w.bufferA, ReadProgram, ErrorBadBlock, "Read Entries - Bad block!");
        return;
    }
    w.reply(w.bufferB, ReadProgramReplyLength, ReadProgram);
}

void writeProgram(WorkerContext& w) {
    if (!openProgramCommand(w, "Write"))
        return;
    const uint8_t* request = w.current->data;
    int result;
    {
        std::lock_guard<std::mutex> hold(w.unit.diskLock);
        DiskImage& disk = *w.unit.disk;
        uint8_t d = 0;
        // An existing name, deleted or not, is written again in place.
        result = w.sameDisk() ? findProgram(disk, request + NameOffset, &d) : DiskReplaced;
        // Only -1 leads on to a free entry; -2 and DiskReplaced stay as they are, so neither a bad
        // directory nor another disk is written.
        if (result == -1)
            result = findFreeEntry(disk, &d);
        if (result >= 0) {
            w.markModified();
            uint8_t* data = blockAt(disk, programDataBlock(d, result))->data;
            std::memcpy(data, request + ProgramDataOffset, ShortBlockLength);
            sealBlock(data, ShortBlockLength);
            DirectoryEntry* entry = directoryEntry(disk, d, result);
            std::memcpy(entry->name, request + NameOffset, ProgramNameLength);
            std::memcpy(entry->programInfo, request + InfoOffset, sizeof entry->programInfo);
            entry->usedMarker = UsedMarkerWritten;
            sealBlock(blockAt(disk, FirstDirectoryBlock + d)->data, ShortBlockLength);
            // Both blocks are staged after their seals are renewed, because noteChanged copies the
            // contents as they stand; staged earlier, the copies would hold outdated seals.
            w.noteChanged(programDataBlock(d, result));
            w.noteChanged(FirstDirectoryBlock + d);
            std::memcpy(w.bufferB, entry->name, ProgramNameLength);
        }
    }
    if (!searchOk(w, result, WriteProgram, "Write prog - Bad block!", "Write prog - Disk Full!",
                  ErrorDiskFull))
        return;
    w.reply(w.bufferB, ProgramNameLength, WriteProgram);
}

void deleteProgram(WorkerContext& w) {
    if (!openProgramCommand(w, "Delete"))
        return;
    int result;
    {
        std::lock_guard<std::mutex> hold(w.unit.diskLock);
        uint8_t d = 0;
        result = w.sameDisk() ? findProgram(*w.unit.disk, w.current->data + NameOffset, &d)
                              : DiskReplaced;
        // usedMarker is not tested, so deleting a program a second time succeeds and marks the
        // disk modified again.
        if (result >= 0) {
            w.markModified();
            // Only the marker: name, info and data block stay, so the name is still found.
            directoryEntry(*w.unit.disk, d, result)->usedMarker = 0;
            // readEntries verifies this block, so a marker changed without a new seal would make
            // the whole listing fail.
            sealBlock(blockAt(*w.unit.disk, FirstDirectoryBlock + d)->data, ShortBlockLength);
            w.noteChanged(FirstDirectoryBlock + d);
        }
    }
    if (!searchOk(w, result, DeleteProgram, "Delete - Bad block!", "Delete - Not found!",
                  ErrorNotFound))
        return;
    w.reply(w.current->data, ProgramNameLength, DeleteProgram);
}

void renameProgram(WorkerContext& w) {
    const bool loaded = w.loaded();
    const char* names = reinterpret_cast<const char*>(w.current->data);
    w.show("Rename Program");
    w.show("Rename Program <%.15s> to <%.15s>", names + NameOffset, names + InfoOffset);
    w.pauseBeforeAck();
    if (!loaded) {
        w.sendAck();
        w.failNoImage();
        return;
    }
    w.zero(w.bufferA);
    w.zero(w.bufferB);
    w.sendAck();
    int result;
    {
        std::lock_guard<std::mutex> hold(w.unit.diskLock);
        uint8_t d = 0;
        result = w.sameDisk() ? findProgram(*w.unit.disk, w.current->data + NameOffset, &d)
                              : DiskReplaced;
        if (result >= 0) {
            w.markModified();
            // The new name is not looked up: two entries may end up with one name.
            std::memcpy(directoryEntry(*w.unit.disk, d, result)->name, w.current->data + InfoOffset,
                        ProgramNameLength);
            sealBlock(blockAt(*w.unit.disk, FirstDirectoryBlock + d)->data, ShortBlockLength);
            w.noteChanged(FirstDirectoryBlock + d);
        }
    }
    if (!searchOk(w, result, RenameProgram, "Rename - Bad block!", "Rename - Not found!",
                  ErrorNotFound))
        return;
    w.reply(w.current->data, 2 * ProgramNameLength, RenameProgram);
}
