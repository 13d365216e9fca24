// The write journal: its file layout, appending a change, replaying a journal left by a crash.
#include "journal.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "crc32.h"
#include "file_name.h"
#include "journal_file.h"
#include "little_endian.h"

// The journal file, integers little endian:
//
//   header   0       8  "VVJRNL01"
//            8       2  n, length of the image's file name
//            10      n  the image's file name (no terminator)
//            10+n    4  CRC-32 of header bytes 0 .. 9+n
//   record   0       4  "CHG1"
//            4       4  sequence of the change (rises through the file)
//            8       2  c, blocks in the record (1 .. 160)
//            10      .  c times: block number (2), length L (2: 2560 or 3840), L bytes
//            end-4   4  CRC-32 of the record's bytes before it
//
// Records are only ever appended, each flushed before the reply it guards is
// sent, so only the last record can be torn by a crash; replay stops at the
// first record that is short or fails its CRC.

namespace {

constexpr uint8_t HeaderMagic[8] = {'V', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint8_t RecordMagic[4] = {'C', 'H', 'G', '1'};
constexpr size_t HeaderFixed = 8 + 2 + 4;
constexpr size_t RecordFixed = 4 + 4 + 2 + 4;
constexpr size_t BlockFixed = 2 + 2;
constexpr size_t RecordBufferSize =
    HeaderFixed + JournalNameSize + BlockCount * (RecordFixed + BlockFixed + LongBlockLength);

bool validLength(uint32_t length) {
    return length == ShortBlockLength || length == LongBlockLength;
}

// Size of the record that starts at data (its CRC checked), or 0 when there is
// no whole, good record there.
size_t recordAt(const uint8_t* data, size_t left) {
    if (left < RecordFixed || std::memcmp(data, RecordMagic, 4) != 0)
        return 0;
    const uint32_t count = get16(data + 8);
    if (count == 0 || count > BlockCount)
        return 0;
    size_t at = 10;
    for (uint32_t i = 0; i < count; ++i) {
        if (left < at + BlockFixed)
            return 0;
        const uint32_t number = get16(data + at);
        const uint32_t length = get16(data + at + 2);
        if (number >= BlockCount || !validLength(length))
            return 0;
        at += BlockFixed + length;
    }
    if (left < at + 4 || get32(data + at) != crc32(data, at))
        return 0;
    return at + 4;
}

} // namespace

const char* journalImageName(const char* path) {
    return fileNamePart(path);
}

Journal::Journal() {
    table_ = new (std::nothrow) uint8_t[BlockCount * LongBlockLength];
    record_ = new (std::nothrow) uint8_t[RecordBufferSize];
}

Journal::~Journal() {
    journalFileClose(file_);
    delete[] table_;
    delete[] record_;
}

int Journal::bind(const char* imagePath, uint32_t generation) {
    std::lock_guard<std::mutex> hold(lock_);
    journalFileClose(file_);
    file_ = nullptr;
    std::memset(sequence_, 0, sizeof sequence_);
    generation_ = generation;
    const char* name = journalImageName(imagePath);
    if (std::strlen(imagePath) + std::strlen(JournalAsideSuffix) >= sizeof path_ ||
        std::strlen(name) >= sizeof imageName_)
        return -1;
    std::snprintf(path_, sizeof path_, "%s%s", imagePath, JournalSuffix);
    std::snprintf(imageName_, sizeof imageName_, "%s", name);
    return 0;
}

size_t Journal::encodeHeader(uint8_t* out) const {
    const size_t n = std::strlen(imageName_);
    std::memcpy(out, HeaderMagic, 8);
    put16(out + 8, static_cast<uint32_t>(n));
    std::memcpy(out + 10, imageName_, n);
    put32(out + 10 + n, crc32(out, 10 + n));
    return HeaderFixed + n;
}

int Journal::recover(DiskImage& disk, Recovery& out, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    out = Recovery();
    uint8_t* data = nullptr;
    size_t size = 0;
    const int read = journalFileRead(path_, &data, &size, error, errorSize);
    if (read < 0)
        return -1;
    if (read > 0 || size == 0) { // no journal, or one cut before its header reached the disk
        delete[] data;
        return 0;
    }
    bool header = size >= HeaderFixed && std::memcmp(data, HeaderMagic, 8) == 0;
    size_t n = header ? get16(data + 8) : 0;
    header = header && n < JournalNameSize && size >= HeaderFixed + n &&
             get32(data + 10 + n) == crc32(data, 10 + n);
    if (!header) {
        out.status = RecoveryDamaged;
    } else {
        std::memcpy(out.otherImage, data + 10, n);
        out.otherImage[n] = 0;
        if (std::strcmp(out.otherImage, imageName_) != 0)
            out.status = RecoveryOtherImage;
    }
    if (out.status != RecoveryNothing) {
        delete[] data;
        return 0;
    }
    out.otherImage[0] = 0;

    size_t at = HeaderFixed + n;
    uint32_t sequence = 0;
    while (at < size) {
        const size_t length = recordAt(data + at, size - at);
        if (length == 0)
            break;
        ++sequence;
        const uint32_t count = get16(data + at + 8);
        size_t b = at + 10;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t number = get16(data + b);
            const uint32_t blockLength = get16(data + b + 2);
            BlockSlot* slot = blockAt(disk, static_cast<int>(number));
            std::memcpy(slot->data, data + b + BlockFixed, blockLength);
            slot->longBlock = blockLength == LongBlockLength ? 255 : 0;
            std::memcpy(table_ + number * LongBlockLength, data + b + BlockFixed, blockLength);
            length_[number] = static_cast<uint16_t>(blockLength);
            sequence_[number] = sequence;
            b += BlockFixed + blockLength;
        }
        at += length;
    }
    out.changes = static_cast<int>(sequence);
    out.ignoredBytes = size - at;
    out.status = sequence > 0 ? RecoveryApplied : RecoveryNothing;
    delete[] data;
    return 0;
}

int Journal::setAside(char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    char aside[sizeof path_];
    std::snprintf(aside, sizeof aside, "%.*s%s",
                  static_cast<int>(std::strlen(path_) - std::strlen(JournalSuffix)), path_,
                  JournalAsideSuffix);
    return journalFileRename(path_, aside, error, errorSize) < 0 ? -1 : 0;
}

void Journal::forgetRecovered() {
    std::lock_guard<std::mutex> hold(lock_);
    std::memset(sequence_, 0, sizeof sequence_);
}

int Journal::rewrite(char* error, size_t errorSize) {
    journalFileClose(file_);
    file_ = nullptr;
    size_t at = encodeHeader(record_);
    // One record per change still unsaved, its blocks together as they were
    // appended (a change's blocks share its sequence), in the order of the changes.
    uint32_t after = 0;
    for (;;) {
        uint32_t next = 0;
        for (uint32_t s : sequence_) {
            if (s > after && (next == 0 || s < next))
                next = s;
        }
        if (next == 0)
            break;
        after = next;
        uint8_t* r = record_ + at;
        std::memcpy(r, RecordMagic, 4);
        put32(r + 4, next);
        size_t body = 10;
        uint32_t count = 0;
        for (int number = 0; number < BlockCount; ++number) {
            if (sequence_[number] != next)
                continue;
            put16(r + body, static_cast<uint32_t>(number));
            put16(r + body + 2, length_[number]);
            std::memcpy(r + body + BlockFixed, table_ + number * LongBlockLength, length_[number]);
            body += BlockFixed + length_[number];
            ++count;
        }
        put16(r + 8, count);
        put32(r + body, crc32(r, body));
        at += body + 4;
    }
    if (journalFileReplace(path_, record_, at, error, errorSize) < 0)
        return -1;
    file_ = journalFileOpen(path_, error, errorSize);
    return file_ == nullptr ? -1 : 0;
}

int Journal::start(char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!usable() || path_[0] == 0) {
        std::snprintf(error, errorSize, "the journal has no buffers or no image");
        return -1;
    }
    return rewrite(error, errorSize);
}

int Journal::append(uint32_t generation, uint32_t sequence, const BlockChange* blocks, int count,
                    char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    // An older generation is a disk replaced since; a newer one is the bound
    // disk served again after it was taken away for a while.
    if (generation < generation_ || path_[0] == 0)
        return 0;
    if (count < 1 || count > ChangeMaxBlocks) {
        std::snprintf(error, errorSize, "a change of %d blocks", count);
        return -1;
    }
    uint8_t* r = record_;
    std::memcpy(r, RecordMagic, 4);
    put32(r + 4, sequence);
    put16(r + 8, static_cast<uint32_t>(count));
    size_t at = 10;
    for (int i = 0; i < count; ++i) {
        put16(r + at, static_cast<uint32_t>(blocks[i].number));
        put16(r + at + 2, static_cast<uint32_t>(blocks[i].length));
        std::memcpy(r + at + BlockFixed, blocks[i].bytes, static_cast<size_t>(blocks[i].length));
        at += BlockFixed + static_cast<size_t>(blocks[i].length);
    }
    put32(r + at, crc32(r, at));
    at += 4;
    // Kept before the write: a failed write still leaves the change to the next rewrite.
    for (int i = 0; i < count; ++i) {
        std::memcpy(table_ + blocks[i].number * LongBlockLength, blocks[i].bytes,
                    static_cast<size_t>(blocks[i].length));
        length_[blocks[i].number] = static_cast<uint16_t>(blocks[i].length);
        sequence_[blocks[i].number] = sequence;
    }
    if (file_ == nullptr) {
        // An earlier failure closed it: try to make the whole journal good again.
        return rewrite(error, errorSize);
    }
    if (journalFileAppend(file_, r, at, error, errorSize) < 0) {
        // What reached the file may be a torn record that would hide the later ones.
        journalFileClose(file_);
        file_ = nullptr;
        return -1;
    }
    return 0;
}

int Journal::saved(uint32_t sequence, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    for (int number = 0; number < BlockCount; ++number) {
        if (sequence_[number] != 0 && sequence_[number] <= sequence)
            sequence_[number] = 0;
    }
    if (path_[0] == 0)
        return 0;
    return rewrite(error, errorSize);
}

int Journal::retarget(const char* imagePath, uint32_t sequence, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    const char* name = journalImageName(imagePath);
    if (std::strlen(imagePath) + std::strlen(JournalAsideSuffix) >= sizeof path_ ||
        std::strlen(name) >= sizeof imageName_) {
        std::snprintf(error, errorSize, "%s: path too long for its journal", imagePath);
        return -1;
    }
    for (int number = 0; number < BlockCount; ++number) {
        if (sequence_[number] != 0 && sequence_[number] <= sequence)
            sequence_[number] = 0;
    }
    journalFileClose(file_);
    file_ = nullptr;
    if (path_[0] != 0 && journalFileRemove(path_, error, errorSize) != 0)
        return -1;
    std::snprintf(path_, sizeof path_, "%s%s", imagePath, JournalSuffix);
    std::snprintf(imageName_, sizeof imageName_, "%s", name);
    return rewrite(error, errorSize);
}

int Journal::stop(bool remove, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    journalFileClose(file_);
    file_ = nullptr;
    int result = 0;
    if (remove && path_[0] != 0)
        result = journalFileRemove(path_, error, errorSize);
    path_[0] = 0; // appends from now on are not written anywhere
    return result;
}

bool Journal::holdsUnsaved() {
    std::lock_guard<std::mutex> hold(lock_);
    for (uint32_t s : sequence_) {
        if (s != 0)
            return true;
    }
    return false;
}
