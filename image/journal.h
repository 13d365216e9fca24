// The write journal beside an image: each change is durable before the controller hears of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "disk_identity.h"
#include "disk_image.h"

struct AppendFile;

constexpr const char* JournalSuffix = ".journal";
// Where a journal that is not applied, or not wholly, is kept: IMAGE.journal.not-applied, then
// IMAGE.journal.not-applied-2, -3, ...; an earlier one is never replaced.
constexpr const char* JournalAsideSuffix = ".journal.not-applied";
constexpr int JournalNameSize = 1024;
// Room for a journal's path and every name it may be kept aside as.
constexpr int JournalPathSize = JournalNameSize + 48;
constexpr int JournalErrorSize = 768;
// Blocks one command changes before its reply: WriteProgram's data and directory blocks.
constexpr int ChangeMaxBlocks = 2;
// A journal that an append makes longer than this is rewritten at once with only the latest
// copy of each changed block (at most 160 blocks): without saves it stays near this size.
// The default of Journal::setCompactSize.
constexpr int64_t JournalCompactSize = int64_t(4) << 20;
// Saves marked and not yet followed by saved() that a rewrite keeps (a failed
// save may still have replaced the file).
constexpr int JournalSaveMarksKept = 4;

// One changed block as it stands after the change; 2560 bytes make it short, 3840 long.
struct BlockChange {
    int number;
    int length;
    const uint8_t* bytes;
};

enum RecoveryStatus {
    RecoveryNothing = 0,   // no journal, or one without changes
    RecoveryApplied = 1,   // changes were applied to the disk
    RecoveryOtherDisk = 2, // the journal was written for another disk; not applied
    RecoveryDamaged = 3,   // not a journal of ours; not applied
};

struct Recovery {
    int status = RecoveryNothing;
    int changes = 0; // records applied
    // Records are applied up to the first one that is not whole and good, at
    // damagedAt (a file offset; -1 when there is none). leftOut counts the
    // whole, good records found after it, which were not applied.
    int leftOut = 0;
    int64_t damagedAt = -1;
    // With nothing good after the damage, the bytes from damagedAt to the end:
    // a last record that a crash cut short (its change was never replied).
    int64_t ignoredBytes = 0;
    char otherImage[JournalNameSize] = {}; // RecoveryOtherDisk: the image named in its header
    // Where the journal as it was found is kept now (not applied, or records
    // left out); empty when it was not moved.
    char keptAs[JournalPathSize] = {};
};

// What the journal's owner does around each rewrite of the file, all optional: beforeName locks
// the new file before it takes the journal's name (the journal's lock moves with it, as the
// image's does at a save; non-zero stops the rewrite), named hears whether it took the name, and
// imageNamed says, before a compaction, whether the image still is the file the journal is for
// (a compaction is left for later when not). Called under the journal's own exclusion.
struct JournalNaming {
    int (*beforeName)(void* context, const char* temporaryPath, char* error,
                      size_t errorSize) = nullptr;
    void (*named)(void* context, bool named) = nullptr;
    bool (*imageNamed)(void* context) = nullptr;
    // retarget: before the journal is written for the other image (done false), and once the
    // old one is gone (done true).
    void (*moving)(void* context, bool done) = nullptr;
    void* context = nullptr;
};

// Whether recover may move the journal it found: a reader that writes nothing leaves it.
enum RecoverFiles { RecoverSetsAside = 0, RecoverLeavesFiles = 1 };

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

    // Binds to the image at imagePath (journal: imagePath + ".journal"), to the
    // disk generation whose changes it takes and to the identity of the image
    // file as loaded, which the journal's header names; forgets everything of
    // a previous image. 0, or negative when the path is too long.
    int bind(const char* imagePath, uint32_t generation, const DiskIdentity& identity);
    const char* path() const { return path_; }
    // An append that makes the file longer than bytes (at least 1) compacts
    // it, once the file is also twice as long as its last compaction left it:
    // unsaved blocks that alone take more than bytes are then rewritten once
    // per doubling, not at every change. JournalCompactSize until set.
    void setCompactSize(int64_t bytes);
    void setNaming(const JournalNaming& naming);

    // Reads a journal left by an earlier run and applies its changes to disk
    // (the image as loaded), in order, when it was written for found, the image
    // file as it is now, or found is what a save marked in it left (a journal
    // of the first format: for an image of its name); the changes count
    // as unsaved (sequence 1 to changes). Records after a damaged one are not
    // applied (see Recovery). A journal written for another disk, a damaged one
    // and one with records left out are kept aside (keptAs) unless files is
    // RecoverLeavesFiles; otherwise the file is left as it is. Reads through a
    // fixed buffer, whatever the file's size. 0, or negative when the file
    // could not be read or kept aside (the step and the system's text in error).
    int recover(DiskImage& disk, const DiskIdentity& found, Recovery& out, char* error,
                size_t errorSize, RecoverFiles files = RecoverSetsAside);
    // Forgets what recover found, as though nothing had been recovered (the
    // operator declined it); the next start() writes an empty journal.
    void forgetRecovered();
    // Rewrites the journal with its header and the unsaved changes, then takes
    // appends. 0 or negative.
    int start(char* error, size_t errorSize);
    // Makes one change durable. Changes of a generation older than the bound
    // one (a disk since replaced), or made while no image is bound, are not
    // written and count as done. Past the compact size the file is compacted.
    // Thread-safe. 0 or negative; a failed append leaves the journal usable.
    int append(uint32_t generation, uint32_t sequence, const BlockChange* blocks, int count,
               char* error, size_t errorSize);
    // A save is about to replace the image file with copy, the disk as it stood
    // at change sequence (called once the copy is taken, before the file is
    // written): a mark of the copy's blocks goes into the journal, so that a
    // crash before saved() leaves a journal that the saved image still takes.
    // 0 or negative.
    int saving(uint32_t sequence, const DiskImage& copy, char* error, size_t errorSize);
    // The same for a save whose file's bytes are known (their identity).
    int saving(uint32_t sequence, const DiskIdentity& identity, char* error, size_t errorSize);
    // Moves the journal file, as it is, aside under a name of its own (into
    // keptAs), as recover does with one it does not apply: the operator
    // declined its changes, which are then kept, never deleted.
    int keepAside(char* keptAs, size_t keptAsSize, char* error, size_t errorSize);
    // A save held every change up to sequence: they leave the journal, whose
    // header now names identity, the image file as just saved. 0 or negative.
    int saved(uint32_t sequence, const DiskIdentity& identity, char* error, size_t errorSize);
    // The disk is served from another file now (saved there as a whole up to
    // sequence, identity that file): the journal moves to that image, keeping
    // only later changes. The new journal is written before the old one goes,
    // so a crash in between leaves one that still holds every change.
    int retarget(const char* imagePath, uint32_t sequence, const DiskIdentity& identity,
                 char* error, size_t errorSize);
    // Stops appending (until the next bind); with remove, deletes the journal
    // (nothing left unsaved).
    int stop(bool remove, char* error, size_t errorSize);
    // True while changes not yet saved are in the journal.
    bool holdsUnsaved();
    // Whether an append's compaction failed since the last call (its change
    // was durable already, and the journal as it was keeps every change; the
    // next append writes it whole again): true once, with the reason in why.
    bool takeCompactionFailure(char* why, size_t whySize);

  private:
    int rewrite(char* error, size_t errorSize);
    size_t encodeHeader(uint8_t* out) const;
    int setPaths(const char* imagePath);

    std::mutex lock_;
    char path_[JournalPathSize] = {};
    char imageName_[JournalNameSize] = {};
    uint32_t generation_ = 0;
    int64_t compactSize_ = JournalCompactSize;
    JournalNaming naming_;
    int64_t rewrittenSize_ = 0; // the file's size as the last rewrite left it
    DiskIdentity identity_;
    AppendFile* file_ = nullptr;
    // The latest bytes journaled for each block and the sequence of that change;
    // sequence 0: nothing unsaved for the block.
    uint8_t* table_ = nullptr;
    uint16_t length_[BlockCount] = {};
    uint32_t sequence_[BlockCount] = {};
    // One record, and the rewritten file, are built here.
    uint8_t* record_ = nullptr;
    // The copies of saves marked since the last saved(), latest last: kept
    // through a rewrite, since each may be the image file a crash leaves.
    DiskIdentity saveMarks_[JournalSaveMarksKept];
    int saveMarkCount_ = 0;
    char compactionFailure_[JournalErrorSize] = {}; // empty: none since it was taken
};

// A whole, good change found after the damage and applied (applyJournal's afterDamage): where
// it starts in the file, its sequence, its blocks.
struct JournalTaken {
    int64_t at = 0;
    uint32_t sequence = 0;
    int count = 0;
    int blocks[BlockCount] = {};
};
typedef void (*JournalTook)(void* context, const JournalTaken& taken);

// Applies the journal at journalPath (one kept aside, say) to disk, whichever
// image it was written for, by the same rule as recover: records up to the
// first damaged one. With afterDamage, the whole, good changes after the
// damage are applied too, in order (out.leftOut then counts them, and took
// hears of each): what a person asks for who knows that they do not depend on
// the damaged one. The file is left as it is. 0, or negative when it could
// not be read (a missing file included); RecoveryDamaged when it is no journal.
int applyJournal(const char* journalPath, DiskImage& disk, Recovery& out, char* error,
                 size_t errorSize, bool afterDamage = false, JournalTook took = nullptr,
                 void* context = nullptr);
