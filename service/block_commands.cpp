// The block and maintenance commands: read and write a raw block, format, repair.
#include <cstring>

#include "worker_context.h"

// Request data of the block commands:
//   0..14   block designation, echoed at the start of the reply
//   12..14  block number as three ASCII digits (not checked: any bytes give a number)
//   15..    WriteBlock: the new contents, 2560 bytes (length 2575) or 3840 (length 3855)
namespace {
constexpr int DesignationLength = 15;
constexpr int ShortWriteLength = DesignationLength + ShortBlockLength; // 2575
constexpr int LongWriteLength = DesignationLength + LongBlockLength;   // 3855

bool blockExists(int n) {
    return n >= 0 && n < BlockCount;
}
} // namespace

void readBlock(WorkerContext& w) {
    const int n = requestBlockNumber(*w.current);
    if (!w.loaded()) {
        w.sendAck();
        w.failNoImage();
        return;
    }
    w.show("Read Block %d...", n);
    w.sendAck();
    std::memcpy(w.bufferB, w.current->data, DesignationLength);
    if (!blockExists(n)) {
        w.reply(w.bufferB, DesignationLength, ReadBlock);
        return;
    }
    int len = 0;
    bool good = false;
    bool replaced;
    {
        std::lock_guard<std::mutex> hold(w.unit.diskLock);
        replaced = !w.sameDisk();
        if (!replaced) {
            const BlockSlot* block = blockAt(*w.unit.disk, n);
            len = blockLength(block);
            good = verifyBlock(block->data, len) != 0;
            if (good)
                std::memcpy(w.bufferB + DesignationLength, block->data, static_cast<size_t>(len));
        }
    }
    if (replaced) {
        w.failNoImage();
        return;
    }
    if (!good) {
        w.fail(w.bufferA, ReadBlock, ErrorBadBlock, "Read Block - Bad block!");
        return;
    }
    w.reply(w.bufferB, DesignationLength + len, ReadBlock);
}

void writeBlock(WorkerContext& w) {
    const int n = requestBlockNumber(*w.current);
    const int32_t length = w.current->dataLength;
    if (!w.loaded()) {
        w.sendAck();
        w.failNoImage();
        return;
    }
    w.show("Write Block %d (%d bytes)...", n, static_cast<int>(length - DesignationLength));
    w.sendAck();
    std::memcpy(w.bufferB, w.current->data, DesignationLength);
    // Stored exactly as sent: the controller's checksum bytes included, nothing sealed.
    if (blockExists(n) && (length == ShortWriteLength || length == LongWriteLength)) {
        bool replaced;
        {
            std::lock_guard<std::mutex> hold(w.unit.diskLock);
            replaced = !w.sameDisk();
            if (!replaced) {
                BlockSlot* block = blockAt(*w.unit.disk, n);
                w.markModified();
                const bool isLong = length == LongWriteLength;
                std::memcpy(block->data, w.current->data + DesignationLength,
                            isLong ? LongBlockLength : ShortBlockLength);
                block->longBlock = isLong ? 255 : 0;
                w.noteChanged(n);
            }
        }
        if (replaced) {
            w.failNoImage();
            return;
        }
    }
    w.reply(w.bufferB, DesignationLength, WriteBlock);
}

void formatDisk(WorkerContext& w) {
    // The disk that passed the image test is the one to wipe: one loaded
    // during the first pause is already another disk, and is left alone.
    const bool loaded = w.loaded();
    w.pauseBeforeAck();
    if (!loaded) {
        w.pause(PauseFormatBlock);
        w.sendAck();
        w.failNoImage();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(w.unit.diskLock);
        if (w.sameDisk())
            w.markModified();
    }
    for (int n = 0; n < BlockCount; ++n) {
        w.pause(PauseFormatBlock);
        w.sendAck();
        bool gone;
        {
            // The disk is released between blocks for the status texts. A
            // save meanwhile took only the blocks wiped so far, so each block
            // is marked again. A disk loaded or taken away meanwhile is not
            // this one: the controller hears it at this block, and the blocks
            // wiped before stay wiped.
            std::lock_guard<std::mutex> hold(w.unit.diskLock);
            gone = !w.sameDisk();
            if (!gone) {
                formatBlock(*w.unit.disk, n);
                w.markModified();
                w.noteChanged(n);
            }
        }
        if (gone) {
            w.failNoImage();
            return;
        }
        w.bufferB[0] = static_cast<uint8_t>(n);
        // The controller gives the Format up at the block it hears nothing of.
        if (!w.reply(w.bufferB, 1, Format))
            return;
        w.show("Format Block %d...", n);
    }
    w.show("Format done !");
}

void repair(WorkerContext& w) {
    const bool loaded = w.loaded();
    w.show("Repair");
    w.pauseBeforeAck();
    w.sendAck();
    if (!loaded) {
        w.failNoImage();
        return;
    }
    w.bufferB[0] = 0;
    w.reply(w.bufferB, 1, Repair);
}
