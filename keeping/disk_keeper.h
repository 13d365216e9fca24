// Keeping one served disk, for every front end: the image opened and locked, its journal
// recovered or set aside, each change durable before its reply, saves with their reasons,
// backups, the rescue file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "alerts.h"
#include "backups.h"
#include "image/journal.h"
#include "platform/durable_file.h"
#include "platform/image_lock.h"

struct Unit;

// What a front end does with the keeper's words. The keeper builds every
// text; the front end only shows them and answers its questions.
class KeeperShell {
  public:
    virtual ~KeeperShell() = default;
    // A status text, as the dialog's status line shows them ("Loading done...").
    virtual void showStatus(const char* text) = 0;
    // Progress and facts worth a line ("Recovered 3 change(s) from disk.img.journal").
    virtual void note(const char* text) = 0;
    // A failure or a warning with its reason.
    virtual void warn(const char* text) = 0;
    // What the keeper is doing now ("Saving disk.img...").
    virtual void progress(const char* text) { note(text); }
    // A yes/no question. A front end that cannot ask answers otherwise.
    virtual bool ask(const char* question, bool otherwise) {
        (void)question;
        return otherwise;
    }
    // Whether ask puts its questions to someone, who has then read what they
    // tell; the keeper does not tell it again.
    virtual bool asks() const { return false; }
    // The image at path is loaded, its journal recovered, and "Loading
    // done..." comes next: a front end that shows the served image's name
    // shows it from here.
    virtual void loaded(const char* path) { (void)path; }
    // Something an operator would want to hear of even when nobody reads the output (a
    // failed save, a journal set aside): text is also told through warn or note. Any thread.
    virtual void alert(AlertEvent event, const char* text) {
        (void)event;
        (void)text;
    }
};

// How a disk is kept.
struct KeepSettings {
    const char* holder = "vestran-emu"; // named in other programs' refusals
    bool readOnly = false;              // never write the image, its journal or backups
    bool journal = true;                // false: --no-journal
    // Past this size an append compacts the journal (--journal-limit).
    int64_t journalLimit = JournalCompactSize;
    bool lockRequired = true;           // false: a lock held by another only warns (--force)
    bool checkSavable = true;           // refuse at open an image that could not be saved
    bool makeBackups = true;            // false: no backups at all
    BackupKeeping backups;
    std::string scratch;                // the library's conversion file, in a private folder
    // What the front end adds to a refusal: how to ask for what was missing.
    const char* missingHint = "";               // " (--create makes a formatted image)"
    const char* readOnlyHint = "serve it read-only"; // "serve it with --read-only"
    const char* folderHint = "";  // before readOnlyHint when the image's folder cannot be written
    const char* inUseHint = "; one image is served by one service at a time";
};

enum KeepResult {
    KeepOk = 0,
    KeepMissing = 1,       // no such image
    KeepNotRegular = 2,    // a directory, FIFO, device or socket
    KeepInUse = 3,         // another program holds the image's lock
    KeepUnreadable = 4,    // not an image this program serves (the reason told)
    KeepUnsavable = 5,     // it could not be saved where it is (readOnly serves it)
    KeepJournalKept = 6,   // a journal is there that this start may not apply, nor leave
    KeepFailed = 7,        // memory, path too long, a file-system failure (reason told)
    KeepNoAccess = 8,      // the image or its journal may not be read or written (permission)
    KeepIoFailed = 9,      // an I/O error or a full disk: a reason that may pass (told)
};

class DiskKeeper {
  public:
    DiskKeeper(Unit& unit, KeeperShell& shell);
    ~DiskKeeper();
    DiskKeeper(const DiskKeeper&) = delete;
    DiskKeeper& operator=(const DiskKeeper&) = delete;

    // Opens the image at path (a full path) for serving: claim, then load.
    int open(const char* path, const KeepSettings& settings);
    // The first step: refuses anything but a regular file before opening it,
    // and takes its lock. Nothing is loaded, so the disk served now can stay
    // served when this fails. served, when given, is the keeper of the disk
    // served now: if path is the file whose lock it holds (an image dropped
    // again), that lock passes to this keeper at served->close(this), since
    // a second lock of the same program on that file would be refused. On
    // failure nothing is held, the reason told.
    int claim(const char* path, const KeepSettings& settings, const DiskKeeper* served = nullptr);
    // The second step, once the disk served before is taken away and its
    // keeper closed: loads the claimed image into the unit and recovers a
    // journal an earlier run left (or sets it aside), asking the front end;
    // "Loading done..." last. The disk is not yet served (serveDisk is the
    // caller's). On failure the unit's disk is as it was, nothing is held,
    // the reason told.
    int load();
    // Hooks the journal into the unit: from now on every change is durable
    // before its reply. Without a journal (readOnly, --no-journal) does nothing.
    int startJournal();
    // Changes recovered from a journal at open, to be saved (0 when none).
    int recovered() const { return recovered_; }

    // Any thread: the command worker reports each change to the disk.
    void noteChange() { changeCount_.fetch_add(1); }
    uint32_t changeCount() const { return changeCount_.load(); }
    // The disk holds changes not yet in the image.
    bool pending() const;
    // Changes made since the last save (any thread).
    uint32_t unsavedChanges() const { return changeCount_.load() - savedChanges_.load(); }

    // Saves the disk over the image (a backup first), with "Saving NAME...",
    // then "Disk changes saved..." or "Saving error !" and the reason. true
    // when saved. Read-only: says that nothing is written, false.
    bool save();
    // Saves the disk as a new image in formatName (the lossless format for a
    // disk its own format cannot hold), which is served from then on. true
    // when saved; the reason of a failure in reason().
    bool saveAs(const char* path, const char* formatName);
    // The disk's block lengths fit no raw layout, and it was loaded from one.
    bool needsLosslessFormat() const;
    // Writes the disk in the lossless format to the first of folders where a
    // new file can be made (never replacing one), telling where: named name,
    // or, where that is taken, name with -2, -3 ... before its extension.
    // The path written, or empty (told).
    std::string rescue(const std::string* folders, int count, const std::string& name);

    // The operator gives up the unsaved changes: they are not saved, and the
    // journal goes with them, so that no later start offers them back.
    void discard();

    // Ends the keeping: with nothing unsaved the journal is removed, else it
    // stays for the next start; the lock goes, or passes to next when next
    // claimed this keeper's own file.
    void close(DiskKeeper* next = nullptr);

    // Why the last save or saveAs failed (step, path and the system's text).
    const char* reason() const { return reason_; }
    const std::string& path() const { return path_; }
    bool readOnly() const { return settings_.readOnly; }
    bool locked() const { return lock_.held(); }

  private:
    int refuseNonRegular(const char* path);
    int checkSavable();
    bool holdsFileOf(const char* path) const;
    void removeLeftovers();
    int recoverJournal(const DiskIdentity& found);
    void progressText(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int journalWithout(const Recovery& found);
    void backUp(bool beforeErase);
    void markBackup();
    bool roomForBackup(int64_t imageSize);
    bool saveTo(const char* path, const char* formatName, int32_t* newLoader, ImageLock& lock);
    bool imageReplaced(LockedFileFacts& held, LockedFileFacts& named);
    bool saveReplaced(const LockedFileFacts& held, const LockedFileFacts& named);
    std::string writeRescue(const std::string* folders, int count, const std::string& name,
                            uint32_t* sequence, DiskIdentity* identity);
    void serveFrom(const std::string& path, uint32_t sequence, const DiskIdentity& identity,
                   uint32_t changes);
    int lockJournal();
    static int beforeImageName(void* context, const char* temporaryPath, char* error,
                               size_t errorSize);
    static int beforeJournalName(void* context, const char* temporaryPath, char* error,
                                 size_t errorSize);
    static void journalNamed(void* context, bool named);
    static void journalMoving(void* context, bool done);
    static bool imageStillNamed(void* context);
    void explainSaveFailure(const char* path);
    static void saving(void* context, const DiskIdentity& bytes, uint32_t sequence);
    static int durable(void* context, uint32_t generation, uint32_t sequence,
                       const BlockChange* blocks, int count);
    void tell(bool warning, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void tellAlert(AlertEvent event, const char* format, ...) __attribute__((format(printf, 3, 4)));

    Unit& unit_;
    KeeperShell& shell_;
    KeepSettings settings_;
    std::string path_;
    ImageLock lock_;
    // Held by a save while it moves lock_, so that a compaction on the command
    // worker, which asks whether the image is still named, asks another time.
    std::mutex lockInUse_;
    // The journal's own file is locked as the image is: a program that finds
    // it locked (the image was replaced under the one serving it) neither
    // reads, moves nor writes it.
    ImageLock journalLock_;
    ImageLock journalLeft_; // the journal's old file while the journal moves to another image
    bool claimed_ = false;
    bool heldElsewhere_ = false;           // another program holds the lock (--force, read-only)
    const DiskKeeper* lockFrom_ = nullptr; // claimed its file: its lock passes at its close
    std::unique_ptr<Journal> journal_;
    bool journalRunning_ = false;
    std::atomic<bool> journalFailing_{false};
    int recovered_ = 0;
    std::atomic<uint32_t> changeCount_{0};
    std::atomic<uint32_t> savedChanges_{0};
    DiskIdentity backedUp_{}; // the file as it was when last backed up
    bool haveBackedUp_ = false;
    std::string backupPath_;  // that backup, and whether it carries the mark of an erase
    bool backupMarked_ = false;
    // The change sequence the image file holds, and whether changes that may
    // hold an erase (recovered ones, whose commands are not known) are unsaved.
    uint32_t fileSequence_ = 0;
    bool eraseUnsaved_ = false;
    char reason_[FileErrorSize] = {};
};
