// The write journal beside an image: each change is durable before the controller hears of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "disk_image.h"

struct JournalFile;

constexpr const char* JournalSuffix = ".journal";
// Where a journal that is not applied (another image's, or damaged) is kept.
constexpr const char* JournalAsideSuffix = ".journal.not-applied";
constexpr int JournalNameSize = 1024;
constexpr int JournalErrorSize = 512;
// Blocks one command changes before its reply: WriteProgram's data and directory blocks.
constexpr int ChangeMaxBlocks = 2;

// One changed block as it stands after the change; 2560 bytes make it short, 3840 long.
struct BlockChange {
    int number;
    int length;
    const uint8_t* bytes;
};

enum RecoveryStatus {
    RecoveryNothing = 0,    // no journal, or one without changes
    RecoveryApplied = 1,    // changes were applied to the disk
    RecoveryOtherImage = 2, // the journal names another image; not applied
    RecoveryDamaged = 3,    // not a journal of ours; not applied
};

struct Recovery {
    int status = RecoveryNothing;
    int changes = 0;                       // records applied
    size_t ignoredBytes = 0;               // a torn record at the end, not applied
    char otherImage[JournalNameSize] = {}; // RecoveryOtherImage: the name in the header
};

// The file-name part of path: behind its last '/', '\' or ':'.
const char* journalImageName(const char* path);

class Journal {
  public:
    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // False when its buffers could not be taken.
    bool usable() const { return table_ != nullptr && record_ != nullptr; }

    // Binds to the image at imagePath (journal: imagePath + ".journal") and to
    // the disk generation whose changes it takes; forgets everything of a
    // previous image. 0, or negative when the path is too long.
    int bind(const char* imagePath, uint32_t generation);
    const char* path() const { return path_; }

    // Reads a journal left by an earlier run and applies its changes to disk,
    // in order; the changes count as unsaved (sequence 1 to changes). A torn
    // last record is ignored. The file itself is left as it is. 0, or
    // negative when the file could not be read.
    int recover(DiskImage& disk, Recovery& out, char* error, size_t errorSize);
    // Moves a journal that is not to be applied (another image's, or damaged)
    // to IMAGE.journal.not-applied, where start() does not overwrite it.
    int setAside(char* error, size_t errorSize);
    // Forgets what recover found, as though nothing had been recovered (the
    // operator declined it); the next start() writes an empty journal.
    void forgetRecovered();
    // Rewrites the journal with its header and the unsaved changes, then takes
    // appends. 0 or negative.
    int start(char* error, size_t errorSize);
    // Makes one change durable. Changes of a generation older than the bound
    // one (a disk since replaced), or made while no image is bound, are not
    // written and count as done.
    // Thread-safe. 0 or negative; a failed append leaves the journal usable.
    int append(uint32_t generation, uint32_t sequence, const BlockChange* blocks, int count,
               char* error, size_t errorSize);
    // A save held every change up to sequence: they leave the journal. 0 or negative.
    int saved(uint32_t sequence, char* error, size_t errorSize);
    // The disk is served from another file now (saved there as a whole up to
    // sequence): the journal moves to that image, keeping only later changes.
    int retarget(const char* imagePath, uint32_t sequence, char* error, size_t errorSize);
    // Stops appending (until the next bind); with remove, deletes the journal
    // (nothing left unsaved).
    int stop(bool remove, char* error, size_t errorSize);
    // True while changes not yet saved are in the journal.
    bool holdsUnsaved();

  private:
    int rewrite(char* error, size_t errorSize);
    size_t encodeHeader(uint8_t* out) const;

    std::mutex lock_;
    char path_[JournalNameSize + 16] = {};
    char imageName_[JournalNameSize] = {};
    uint32_t generation_ = 0;
    JournalFile* file_ = nullptr;
    // The latest bytes journaled for each block and the sequence of that change;
    // sequence 0: nothing unsaved for the block.
    uint8_t* table_ = nullptr;
    uint16_t length_[BlockCount] = {};
    uint32_t sequence_[BlockCount] = {};
    // One record, and the rewritten file, are built here.
    uint8_t* record_ = nullptr;
};
