// The write journal: its file layout, appending a change, replaying a journal left by a crash.
#include "journal.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "crc32.h"
#include "file_name.h"
#include "zorvex_endian.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"

// The journal file, integers little endian:
//
//   header   0       8  "VVJRNL02"
//            8       8  size in bytes of the image file it was written for (signed)
//            16      4  CRC-32 of that file's bytes
//            20      2  n, length of the image's file name (for messages only)
//            22      n  the image's file name (no terminator)
//            22+n    4  CRC-32 of header bytes 0 .. 21+n
//   record   0       4  "CHG1", a change
//            4       4  sequence of the change (rises through the file)
//            8       2  c, blocks in the record (1 .. 160)
//            10      .  c times: block number (2), length L (2: 2560 or 3840), L bytes
//            end-4   4  CRC-32 of the record's bytes before it
//   or       0       4  "SAV1", a save's mark: the disk a save is about to write
//            4       8  size of its blocks, each at its length, back to back (signed)
//            12      4  CRC-32 of those bytes
//            16      4  CRC-32 of the mark's bytes 0 .. 15
//
// A save writes the image file before the journal can name it, so a crash in
// between leaves a journal whose header names the image before the save. The
// save's mark lets that journal still be applied to the image the save left:
// that image is the mark's disk, and every record in the journal holds the
// latest bytes of its blocks, so applying them all again comes out right.
//
// The first format, "VVJRNL01" (written by 1.2.0), has the same records and
// knows its image by name only:
//
//   header   0       8  "VVJRNL01"
//            8       2  n, length of the image's file name
//            10      n  the image's file name (no terminator)
//            10+n    4  CRC-32 of header bytes 0 .. 9+n
//
// Records are only ever appended, each flushed before the reply it guards is
// sent, so a crash can tear only the last record; anything else that fails its
// check is damage.

namespace {

constexpr uint8_t HeaderMagic[8] = {'V', 'V', 'J', 'R', 'N', 'L', '0', '2'};
constexpr uint8_t FirstHeaderMagic[8] = {'V', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint8_t RecordMagic[4] = {'C', 'H', 'G', '1'};
constexpr uint8_t SaveMagic[4] = {'S', 'A', 'V', '1'};
constexpr size_t SaveMarkSize = 4 + 8 + 4 + 4;
constexpr size_t HeaderFixed = 8 + 8 + 4 + 2 + 4;
constexpr size_t FirstHeaderFixed = 8 + 2 + 4;
constexpr size_t HeaderMaxSize = HeaderFixed + JournalNameSize;
constexpr size_t RecordFixed = 4 + 4 + 2 + 4;
constexpr size_t BlockFixed = 2 + 2;
constexpr size_t RecordMaxSize = RecordFixed + BlockCount * (BlockFixed + LongBlockLength);
// The rewrite's worst case: the save marks kept, and every block long and
// changed by a change of its own.
constexpr size_t RecordBufferSize = HeaderMaxSize + JournalSaveMarksKept * SaveMarkSize +
                                    BlockCount * (RecordFixed + BlockFixed + LongBlockLength);
// Two records' room: the one being read and the start of the next, so that
// the bytes kept when the window moves are never more than one record.
constexpr size_t ReadWindowSize = 2 * RecordMaxSize;

bool validLength(uint32_t length) {
    return length == ShortBlockLength || length == LongBlockLength;
}

DiskIdentity markedDisk(const uint8_t* mark) {
    DiskIdentity disk;
    disk.size = static_cast<int64_t>(zvGet32(mark + 4) | uint64_t(zvGet32(mark + 8)) << 32);
    disk.crc = zvGet32(mark + 12);
    return disk;
}

size_t encodeSaveMark(uint8_t* out, const DiskIdentity& disk) {
    const uint64_t size = static_cast<uint64_t>(disk.size);
    std::memcpy(out, SaveMagic, 4);
    zvPut32(out + 4, static_cast<uint32_t>(size));
    zvPut32(out + 8, static_cast<uint32_t>(size >> 32));
    zvPut32(out + 12, disk.crc);
    zvPut32(out + 16, crc32(out, 16));
    return SaveMarkSize;
}

// Size of the record that starts at data (its CRC checked), or 0 when there is
// no whole, good record there; *change tells a change from a save's mark.
size_t recordAt(const uint8_t* data, size_t left, bool* change) {
    *change = false;
    if (left >= SaveMarkSize && std::memcmp(data, SaveMagic, 4) == 0)
        return zvGet32(data + 16) == crc32(data, 16) ? SaveMarkSize : 0;
    if (left < RecordFixed || std::memcmp(data, RecordMagic, 4) != 0)
        return 0;
    const uint32_t count = zvGet16(data + 8);
    if (count == 0 || count > BlockCount)
        return 0;
    size_t at = 10;
    for (uint32_t i = 0; i < count; ++i) {
        if (left < at + BlockFixed)
            return 0;
        const uint32_t number = zvGet16(data + at);
        const uint32_t length = zvGet16(data + at + 2);
        if (number >= BlockCount || !validLength(length))
            return 0;
        at += BlockFixed + length;
    }
    if (left < at + 4 || zvGet32(data + at) != crc32(data, at))
        return 0;
    *change = true;
    return at + 4;
}

// Where the next magic of either kind of record starts in data, at or after
// at and at most at last (4 bytes must follow); last + 1 when none does.
size_t nextMagic(const uint8_t* data, size_t at, size_t last) {
    const uint8_t* end = data + last + 1;
    const auto find = [end](const uint8_t* from, uint8_t byte) {
        return from < end ? static_cast<const uint8_t*>(
                                std::memchr(from, byte, static_cast<size_t>(end - from)))
                          : nullptr;
    };
    // Each kind's next first byte, looked for again only once passed.
    const uint8_t* c = find(data + at, RecordMagic[0]);
    const uint8_t* s = find(data + at, SaveMagic[0]);
    while (c != nullptr || s != nullptr) {
        if (c != nullptr && (s == nullptr || c < s)) {
            if (std::memcmp(c, RecordMagic, 4) == 0)
                return static_cast<size_t>(c - data);
            c = find(c + 1, RecordMagic[0]);
        } else {
            if (std::memcmp(s, SaveMagic, 4) == 0)
                return static_cast<size_t>(s - data);
            s = find(s + 1, SaveMagic[0]);
        }
    }
    return last + 1;
}

// A journal read from the start through a window of fixed size.
class JournalReader {
  public:
    explicit JournalReader(uint8_t* window) : window_(window) {}
    ~JournalReader() { readFileClose(file_); }
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    // 0 open; 1 there is no such file; -1 with the reason.
    int open(const char* path, char* error, size_t errorSize) {
        FileFacts facts;
        if (fileFacts(path, facts, error, errorSize) != 0)
            return -1;
        if (facts.kind == FileMissing)
            return 1;
        file_ = readFileOpen(path, error, errorSize);
        return file_ == nullptr ? -1 : 0;
    }
    // Makes want bytes (at most ReadWindowSize) from here on lie at data(),
    // or all that is left of the file: their count, or -1 with the reason.
    long fill(size_t want, char* error, size_t errorSize) {
        if (begin_ + want > ReadWindowSize) {
            std::memmove(window_, window_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ - begin_ < want && !ended_) {
            const long got =
                readFileRead(file_, window_ + end_, ReadWindowSize - end_, error, errorSize);
            if (got < 0)
                return -1;
            if (got == 0)
                ended_ = true;
            end_ += static_cast<size_t>(got);
        }
        return static_cast<long>(end_ - begin_ < want ? end_ - begin_ : want);
    }
    const uint8_t* data() const { return window_ + begin_; }
    void skip(size_t count) {
        begin_ += count;
        offset_ += static_cast<int64_t>(count);
    }
    int64_t offset() const { return offset_; }

  private:
    ReadFile* file_ = nullptr;
    uint8_t* window_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
    int64_t offset_ = 0;
};

// What a replay checks the header against, and where the records go. A null
// field is not checked, or not kept.
struct Replay {
    const DiskIdentity* identity = nullptr; // the image file as found now
    const char* imageName = nullptr;        // a first-format journal's only test
    DiskImage* disk = nullptr;
    uint8_t* table = nullptr; // the journal's latest bytes per block, with...
    uint16_t* length = nullptr;
    uint32_t* sequence = nullptr;
    // Whole changes after the damage applied too, each told to took.
    bool afterDamage = false;
    JournalTook took = nullptr;
    void* tookContext = nullptr;
};

void applyRecord(const uint8_t* record, uint32_t sequence, const Replay& to) {
    const uint32_t count = zvGet16(record + 8);
    size_t b = 10;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = zvGet16(record + b);
        const uint32_t length = zvGet16(record + b + 2);
        const uint8_t* bytes = record + b + BlockFixed;
        BlockSlot* slot = blockAt(*to.disk, static_cast<int>(number));
        std::memcpy(slot->data, bytes, length);
        slot->longBlock = length == LongBlockLength ? 255 : 0;
        if (to.table != nullptr) {
            std::memcpy(to.table + number * LongBlockLength, bytes, length);
            to.length[number] = static_cast<uint16_t>(length);
            to.sequence[number] = sequence;
        }
        b += BlockFixed + length;
    }
}

// Reads and checks the header; RecoveryNothing when the records are to be
// applied, another status when not. -1 with the reason when reading failed.
int readHeader(JournalReader& in, const Replay& to, Recovery& out, bool& secondFormat, char* error,
               size_t errorSize) {
    const long got = in.fill(HeaderMaxSize, error, errorSize);
    if (got < 0)
        return -1;
    const size_t size = static_cast<size_t>(got);
    const uint8_t* h = in.data();
    const bool second = size >= HeaderFixed && std::memcmp(h, HeaderMagic, 8) == 0;
    const bool first = size >= FirstHeaderFixed && std::memcmp(h, FirstHeaderMagic, 8) == 0;
    secondFormat = second;
    const size_t nameAt = second ? 22 : 10;
    const size_t n = second ? zvGet16(h + 20) : first ? zvGet16(h + 8) : 0;
    if (!(second || first) || n >= JournalNameSize || size < nameAt + n + 4 ||
        zvGet32(h + nameAt + n) != crc32(h, nameAt + n)) {
        out.status = RecoveryDamaged;
        return 0;
    }
    std::memcpy(out.otherImage, h + nameAt, n);
    out.otherImage[n] = 0;
    if (second && to.identity != nullptr) {
        DiskIdentity written;
        written.size = static_cast<int64_t>(zvGet32(h + 8) | uint64_t(zvGet32(h + 12)) << 32);
        written.crc = zvGet32(h + 16);
        // The identity decides, not the name: an image renamed together with
        // its journal is still the disk it was written for.
        if (!sameDisk(written, *to.identity))
            out.status = RecoveryOtherDisk;
    } else if (first && to.imageName != nullptr && std::strcmp(out.otherImage, to.imageName) != 0) {
        out.status = RecoveryOtherDisk;
    }
    if (out.status == RecoveryNothing)
        out.otherImage[0] = 0;
    in.skip(nameAt + n + 4);
    return 0;
}

// Counts the whole, good changes after the damage at the reader's place: each
// found by its magic and CRC, however the damage shifted them.
int countLeftOut(JournalReader& in, const Replay& to, Recovery& out, char* error,
                 size_t errorSize) {
    in.skip(1);
    for (;;) {
        long got = in.fill(RecordMaxSize, error, errorSize);
        if (got < 0)
            return -1;
        if (static_cast<size_t>(got) < SaveMarkSize) {
            in.skip(static_cast<size_t>(got));
            return 0;
        }
        const size_t last = static_cast<size_t>(got) - 4;
        const size_t at = nextMagic(in.data(), 0, last);
        in.skip(at);
        if (at > last)
            continue;
        got = in.fill(RecordMaxSize, error, errorSize);
        if (got < 0)
            return -1;
        bool change;
        const size_t length = recordAt(in.data(), static_cast<size_t>(got), &change);
        if (change) {
            ++out.leftOut;
            if (to.afterDamage) {
                const uint8_t* record = in.data();
                applyRecord(record, static_cast<uint32_t>(out.changes + out.leftOut), to);
                if (to.took != nullptr) {
                    JournalTaken taken;
                    taken.at = in.offset();
                    taken.sequence = zvGet32(record + 4);
                    taken.count = static_cast<int>(zvGet16(record + 8));
                    size_t b = 10;
                    for (int i = 0; i < taken.count; ++i) {
                        taken.blocks[i] = static_cast<int>(zvGet16(record + b));
                        b += BlockFixed + zvGet16(record + b + 2);
                    }
                    to.took(to.tookContext, taken);
                }
            }
        }
        in.skip(length > 0 ? length : 1);
    }
}

// What a journal written for another disk holds after its header.
enum OtherDiskJournal {
    HoldsChanges = 0,    // changes, or bytes that may have been
    HoldsNoChange = 1,   // nothing but save marks: nothing to lose
    MarkedForLoaded = 2, // a save's mark names loaded: the image found is what it left
};

// Reads the file once more, up to any damage. OtherDiskJournal, or -1 with the reason.
int otherDiskHolds(const char* path, size_t headerSize, const DiskIdentity& loaded, char* error,
                   size_t errorSize) {
    std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[ReadWindowSize]);
    if (window == nullptr) {
        std::snprintf(error, errorSize, "reading %s: out of memory", path);
        return -1;
    }
    JournalReader in(window.get());
    if (in.open(path, error, errorSize) != 0)
        return -1;
    if (in.fill(headerSize, error, errorSize) < 0)
        return -1;
    in.skip(headerSize);
    bool changes = false;
    for (;;) {
        const long got = in.fill(RecordMaxSize, error, errorSize);
        if (got < 0)
            return -1;
        if (got == 0)
            return changes ? HoldsChanges : HoldsNoChange;
        bool change;
        const size_t length = recordAt(in.data(), static_cast<size_t>(got), &change);
        if (length == 0)
            return HoldsChanges;
        if (!change && sameDisk(markedDisk(in.data()), loaded))
            return MarkedForLoaded;
        changes = changes || change;
        in.skip(length);
    }
}

// The one replay of a journal file: header, then records up to the first that
// is not whole and good, then a count of the good ones left after it.
// 0 replayed; 1 no such file; -1 with the reason.
int replayFile(const char* path, const Replay& to, Recovery& out, char* error, size_t errorSize) {
    out = Recovery();
    std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[ReadWindowSize]);
    if (window == nullptr) {
        std::snprintf(error, errorSize, "reading %s: out of memory", path);
        return -1;
    }
    JournalReader in(window.get());
    const int opened = in.open(path, error, errorSize);
    if (opened != 0)
        return opened;
    const long head = in.fill(1, error, errorSize);
    if (head <= 0)
        return head < 0 ? -1 : 0; // an empty file: cut before its header reached the disk
    bool secondFormat = false;
    if (readHeader(in, to, out, secondFormat, error, errorSize) != 0)
        return -1;
    if (out.status == RecoveryOtherDisk) {
        // A journal left with nothing unsaved is nobody's loss: the start
        // that follows writes over it, as over one of this disk.
        const int holds = otherDiskHolds(path, static_cast<size_t>(in.offset()),
                                         identityOfDisk(*to.disk), error, errorSize);
        if (holds < 0)
            return -1;
        if (holds == HoldsNoChange) {
            out = Recovery();
            return 0;
        }
        if (holds == MarkedForLoaded && secondFormat) {
            out.status = RecoveryNothing;
            out.otherImage[0] = 0;
        }
    }
    if (out.status != RecoveryNothing)
        return 0;
    uint32_t sequence = 0;
    for (;;) {
        const long got = in.fill(RecordMaxSize, error, errorSize);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        bool change;
        const size_t length = recordAt(in.data(), static_cast<size_t>(got), &change);
        if (length == 0) {
            out.damagedAt = in.offset();
            break;
        }
        if (change)
            applyRecord(in.data(), ++sequence, to);
        in.skip(length);
    }
    out.changes = static_cast<int>(sequence);
    out.status = sequence > 0 ? RecoveryApplied : RecoveryNothing;
    if (out.damagedAt >= 0) {
        // Records after the damage are not applied, though they are whole
        // and were replied: a later record's directory block may list a
        // program whose data block only the damaged record carried, and alone
        // they could make a disk that never existed. They are counted, and
        // the journal is kept aside for a person to look at, who may apply
        // them by hand (afterDamage).
        if (countLeftOut(in, to, out, error, errorSize) != 0)
            return -1;
        if (to.afterDamage && out.leftOut > 0)
            out.status = RecoveryApplied;
        if (out.leftOut == 0)
            out.ignoredBytes = in.offset() - out.damagedAt;
    }
    return 0;
}

// Moves the journal at path to the first free name of path.not-applied,
// path.not-applied-2, -3, ... and puts that name into keptAs. An earlier one
// is never replaced: the names are tested before the rename, which the image
// lock makes enough (no other writer of this image's files runs meanwhile).
// 0, or -1 with the reason.
int keepAside(const char* path, char* keptAs, size_t keptAsSize, char* error, size_t errorSize) {
    for (int n = 1; n <= 9999; ++n) {
        char candidate[JournalPathSize];
        const int length =
            n == 1 ? std::snprintf(candidate, sizeof candidate, "%s.not-applied", path)
                   : std::snprintf(candidate, sizeof candidate, "%s.not-applied-%d", path, n);
        if (length < 0 || static_cast<size_t>(length) >= sizeof candidate ||
            static_cast<size_t>(length) >= keptAsSize) {
            std::snprintf(error, errorSize, "keeping %s aside: the path is too long", path);
            return -1;
        }
        FileFacts facts;
        if (fileFacts(candidate, facts, error, errorSize) != 0)
            return -1;
        if (facts.kind != FileMissing)
            continue;
        if (durableRename(path, candidate, error, errorSize) != 0)
            return -1;
        std::memcpy(keptAs, candidate, static_cast<size_t>(length) + 1);
        return 0;
    }
    std::snprintf(error, errorSize, "keeping %s aside: %s.not-applied to -9999 all exist", path,
                  path);
    return -1;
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
    appendFileClose(file_);
    delete[] table_;
    delete[] record_;
}

int Journal::setPaths(const char* imagePath) {
    const char* name = journalImageName(imagePath);
    // The longest name the journal takes: kept aside as the 9999th.
    if (std::strlen(imagePath) + std::strlen(JournalAsideSuffix) + 6 >= sizeof path_ ||
        std::strlen(name) >= sizeof imageName_)
        return -1;
    std::snprintf(path_, sizeof path_, "%s%s", imagePath, JournalSuffix);
    std::snprintf(imageName_, sizeof imageName_, "%s", name);
    return 0;
}

int Journal::bind(const char* imagePath, uint32_t generation, const DiskIdentity& identity) {
    std::lock_guard<std::mutex> hold(lock_);
    appendFileClose(file_);
    file_ = nullptr;
    std::memset(sequence_, 0, sizeof sequence_);
    generation_ = generation;
    identity_ = identity;
    saveMarkCount_ = 0;
    path_[0] = 0;
    return setPaths(imagePath);
}

void Journal::setNaming(const JournalNaming& naming) {
    std::lock_guard<std::mutex> hold(lock_);
    naming_ = naming;
}

void Journal::setCompactSize(int64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    compactSize_ = bytes > 0 ? bytes : 1;
}

size_t Journal::encodeHeader(uint8_t* out) const {
    const size_t n = std::strlen(imageName_);
    const uint64_t size = static_cast<uint64_t>(identity_.size);
    std::memcpy(out, HeaderMagic, 8);
    zvPut32(out + 8, static_cast<uint32_t>(size));
    zvPut32(out + 12, static_cast<uint32_t>(size >> 32));
    zvPut32(out + 16, identity_.crc);
    zvPut16(out + 20, static_cast<uint32_t>(n));
    std::memcpy(out + 22, imageName_, n);
    zvPut32(out + 22 + n, crc32(out, 22 + n));
    return HeaderFixed + n;
}

int Journal::recover(DiskImage& disk, const DiskIdentity& found, Recovery& out, char* error,
                     size_t errorSize, RecoverFiles files) {
    std::lock_guard<std::mutex> hold(lock_);
    Replay to;
    to.identity = &found;
    to.imageName = imageName_;
    to.disk = &disk;
    to.table = table_;
    to.length = length_;
    to.sequence = sequence_;
    const int replayed = replayFile(path_, to, out, error, errorSize);
    if (replayed != 0)
        return replayed < 0 ? -1 : 0;
    // A torn last record held a change that was never replied: no one could
    // use its bytes, so they are not kept. Everything else not applied is.
    const bool aside =
        out.status == RecoveryOtherDisk || out.status == RecoveryDamaged || out.leftOut > 0;
    if (aside && files == RecoverSetsAside)
        return ::keepAside(path_, out.keptAs, sizeof out.keptAs, error, errorSize);
    return 0;
}

void Journal::forgetRecovered() {
    std::lock_guard<std::mutex> hold(lock_);
    std::memset(sequence_, 0, sizeof sequence_);
}

int Journal::rewrite(char* error, size_t errorSize) {
    appendFileClose(file_);
    file_ = nullptr;
    size_t at = encodeHeader(record_);
    for (int i = 0; i < saveMarkCount_; ++i)
        at += encodeSaveMark(record_ + at, saveMarks_[i]);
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
        zvPut32(r + 4, next);
        size_t body = 10;
        uint32_t count = 0;
        for (int number = 0; number < BlockCount; ++number) {
            if (sequence_[number] != next)
                continue;
            zvPut16(r + body, static_cast<uint32_t>(number));
            zvPut16(r + body + 2, length_[number]);
            std::memcpy(r + body + BlockFixed, table_ + number * LongBlockLength, length_[number]);
            body += BlockFixed + length_[number];
            ++count;
        }
        zvPut16(r + 8, count);
        zvPut32(r + body, crc32(r, body));
        at += body + 4;
    }
    // A name whose folder sync failed may fall back to the old file at a power
    // cut, and appends to the new one with it: not durable, so a failure.
    DurableWrite how;
    how.beforeName = naming_.beforeName;
    how.context = naming_.context;
    const int written = durableWrite(path_, record_, at, how, error, errorSize);
    if (naming_.named != nullptr)
        naming_.named(naming_.context, written == DurableDone || written == DurableUnsynced);
    if (written != DurableDone)
        return -1;
    rewrittenSize_ = static_cast<int64_t>(at);
    file_ = appendFileOpen(path_, error, errorSize);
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
    zvPut32(r + 4, sequence);
    zvPut16(r + 8, static_cast<uint32_t>(count));
    size_t at = 10;
    for (int i = 0; i < count; ++i) {
        zvPut16(r + at, static_cast<uint32_t>(blocks[i].number));
        zvPut16(r + at + 2, static_cast<uint32_t>(blocks[i].length));
        std::memcpy(r + at + BlockFixed, blocks[i].bytes, static_cast<size_t>(blocks[i].length));
        at += BlockFixed + static_cast<size_t>(blocks[i].length);
    }
    zvPut32(r + at, crc32(r, at));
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
    if (appendFileWrite(file_, r, at, error, errorSize) < 0) {
        // What reached the file may be a torn record that would hide the later ones.
        appendFileClose(file_);
        file_ = nullptr;
        return -1;
    }
    const int64_t size = appendFileSize(file_);
    if (size > compactSize_ && size >= 2 * rewrittenSize_ &&
        (naming_.imageNamed == nullptr || naming_.imageNamed(naming_.context))) {
        // The change is durable already. A compaction that fails leaves the
        // file closed, and the next append writes the journal whole again;
        // the failure is kept for the one who tells the operator.
        char why[JournalErrorSize] = "";
        if (rewrite(why, sizeof why) != 0)
            std::snprintf(compactionFailure_, sizeof compactionFailure_, "%s",
                          why[0] != 0 ? why : "no reason given");
    }
    return 0;
}

bool Journal::takeCompactionFailure(char* why, size_t whySize) {
    std::lock_guard<std::mutex> hold(lock_);
    if (compactionFailure_[0] == 0)
        return false;
    std::snprintf(why, whySize, "%s", compactionFailure_);
    compactionFailure_[0] = 0;
    return true;
}

int Journal::saving(uint32_t sequence, const DiskImage& copy, char* error, size_t errorSize) {
    return saving(sequence, identityOfDisk(copy), error, errorSize);
}

int Journal::saving(uint32_t, const DiskIdentity& disk, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    if (path_[0] == 0)
        return 0;
    if (saveMarkCount_ == JournalSaveMarksKept) {
        std::memmove(saveMarks_, saveMarks_ + 1, sizeof saveMarks_[0] * (JournalSaveMarksKept - 1));
        --saveMarkCount_;
    }
    saveMarks_[saveMarkCount_++] = disk;
    if (file_ == nullptr)
        return rewrite(error, errorSize);
    const size_t size = encodeSaveMark(record_, disk);
    if (appendFileWrite(file_, record_, size, error, errorSize) < 0) {
        appendFileClose(file_);
        file_ = nullptr;
        return -1;
    }
    return 0;
}

int Journal::keepAside(char* keptAs, size_t keptAsSize, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    appendFileClose(file_);
    file_ = nullptr;
    return ::keepAside(path_, keptAs, keptAsSize, error, errorSize);
}

int Journal::saved(uint32_t sequence, const DiskIdentity& identity, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    for (int number = 0; number < BlockCount; ++number) {
        if (sequence_[number] != 0 && sequence_[number] <= sequence)
            sequence_[number] = 0;
    }
    identity_ = identity;
    saveMarkCount_ = 0;
    if (path_[0] == 0)
        return 0;
    return rewrite(error, errorSize);
}

int Journal::retarget(const char* imagePath, uint32_t sequence, const DiskIdentity& identity,
                      char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    char oldPath[sizeof path_];
    std::memcpy(oldPath, path_, sizeof path_);
    if (setPaths(imagePath) != 0) {
        std::snprintf(error, errorSize, "%s: path too long for its journal", imagePath);
        return -1;
    }
    for (int number = 0; number < BlockCount; ++number) {
        if (sequence_[number] != 0 && sequence_[number] <= sequence)
            sequence_[number] = 0;
    }
    identity_ = identity;
    saveMarkCount_ = 0;
    appendFileClose(file_);
    file_ = nullptr;
    if (naming_.moving != nullptr)
        naming_.moving(naming_.context, false);
    int result = rewrite(error, errorSize);
    if (result == 0 && oldPath[0] != 0 && std::strcmp(oldPath, path_) != 0 &&
        durableRemove(oldPath, error, errorSize) != 0)
        result = -1;
    if (naming_.moving != nullptr)
        naming_.moving(naming_.context, true);
    return result;
}

int Journal::stop(bool remove, char* error, size_t errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    appendFileClose(file_);
    file_ = nullptr;
    int result = 0;
    if (remove && path_[0] != 0)
        result = durableRemove(path_, error, errorSize);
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

int applyJournal(const char* journalPath, DiskImage& disk, Recovery& out, char* error,
                 size_t errorSize, bool afterDamage, JournalTook took, void* context) {
    Replay to;
    to.disk = &disk;
    to.afterDamage = afterDamage;
    to.took = took;
    to.tookContext = context;
    const int replayed = replayFile(journalPath, to, out, error, errorSize);
    if (replayed > 0)
        std::snprintf(error, errorSize, "reading %s: no such file", journalPath);
    return replayed != 0 ? -1 : 0;
}
