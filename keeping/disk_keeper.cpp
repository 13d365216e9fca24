// Keeping one served disk, for every front end: open, lock, journal, save, backups, rescue.
#include "disk_keeper.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "image/disk_identity.h"
#include "image/disk_image.h"
#include "image/file_name.h"
#include "keeping/alerts.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "service/image_file.h"
#include "service/unit.h"
#include "zorvex.h"

namespace {

// Larger than any image the library reads as a floppy; a larger file is not read whole.
constexpr size_t ImageReadLimit = 64u << 20;
// A rescue file's name, then the same with -2 ... -99 before its extension.
constexpr int RescueNamesTried = 99;
// Between the image's stem and the time in the name of the rescue file that the disk of an image
// replaced while served goes to.
constexpr const char* ReplacedMark = "-replaced-";

// Called only for kinds that are neither regular nor missing, which is why two answers are enough.
const char* kindText(FileKind kind) {
    return kind == FileDirectory ? "a folder" : "a FIFO, a device or a socket";
}

} // namespace

DiskKeeper::DiskKeeper(Unit& unit, KeeperShell& shell) : unit_(unit), shell_(shell) {}

// close() may clear the hooks in the unit and reports through the shell, so both must outlive the
// keeper.
DiskKeeper::~DiskKeeper() {
    close();
}

void DiskKeeper::tell(bool warning, const char* format, ...) {
    // A longer message is cut at the buffer's end, not refused; the size leaves room for a path or
    // two besides an error text.
    char text[3 * FileErrorSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (warning)
        shell_.warn(text);
    else
        shell_.note(text);
}

// Alerts go a separate way from tell(): where an event needs both a message and an alert, the
// caller makes both calls.
void DiskKeeper::tellAlert(AlertEvent event, const char* format, ...) {
    char text[3 * FileErrorSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    shell_.alert(event, text);
}

void DiskKeeper::progressText(const char* format, ...) {
    char text[3 * FileErrorSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    shell_.progress(text);
}

int DiskKeeper::refuseNonRegular(const char* path) {
    FileFacts facts;
    char error[FileErrorSize] = "";
    if (fileFacts(path, facts, error, sizeof error) != 0) {
        tell(true, "%s", error);
        return KeepFailed;
    }
    if (facts.kind == FileMissing) {
        tell(true, "%s: no such file%s", path, settings_.missingHint);
        return KeepMissing;
    }
    // Checked before the file is opened: opening a FIFO waits for a writer.
    if (facts.kind != FileRegular) {
        tell(true, "%s: not a regular file but %s", path, kindText(facts.kind));
        return KeepNotRegular;
    }
    // This only warns, because a save by rename gives this name a new file and leaves the other
    // links on the old one. Read-only serving writes no image, so the warning would be pointless
    // there.
    if (facts.links > 1 && !settings_.readOnly)
        tell(true,
             "warning: %s has %u names (hard links): a save writes a new file under this name "
             "only, and the other names keep the disk as it is now",
             path, facts.links);
    return KeepOk;
}

namespace {
// The writer's process id in the name of a temporary file that the image
// library of version 1.2 left: ".zorvex-PID-N.tmp" (".tmp.N" when renamed); 0 for other names.
long olderWriter(const std::string& name) {
    const std::string prefix = ".zorvex-";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.find(".tmp") == std::string::npos)
        return 0;
    long pid = 0;
    size_t at = prefix.size();
    // The limit is tested before each digit is added, so pid ends at 999999999 at most and fits a
    // 32-bit long. A longer run of digits stops the loop at a digit instead of the dash, and the
    // result is 0. For ".zorvex-4321-7.tmp" it is 4321.
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100000000)
        pid = pid * 10 + (name[at++] - '0');
    return at < name.size() && name[at] == '-' ? pid : 0;
}
} // namespace

void DiskKeeper::removeLeftovers() {
    // A writer killed between naming its new file and renaming it over the
    // image leaves ".IMAGE.tmp-PID-N" (older versions ".zorvex-PID-N.tmp"),
    // over the journal (its compaction) ".IMAGE.journal.tmp-PID-N", over a
    // backup ".NAME.tmp-PID-N" among the backups; holding the image's lock,
    // the ones of writers no longer running are known for leftovers.
    const std::string image = lock_.resolvedPath().empty() ? path_ : lock_.resolvedPath();
    const std::string folder = folderOfPath(image);
    const std::string prefix = std::string(".") + fileNamePart(image.c_str());
    const std::string journalPrefix = prefix + JournalSuffix + DurableTemporaryMark;
    const std::string imagePrefix = prefix + DurableTemporaryMark;
    // The rescue file of an image replaced while served, and its journal (saveReplaced).
    const std::string imageName = fileNamePart(image.c_str());
    const size_t dot = imageName.find_last_of('.');
    const std::string replacedPrefix =
        "." + (dot != std::string::npos && dot > 0 ? imageName.substr(0, dot) : imageName) +
        ReplacedMark;
    std::vector<std::string> names;
    char error[FileErrorSize] = "";
    if (listFolder(folder.c_str(), names, error, sizeof error) != 0)
        return;
    int removed = 0;
    for (const std::string& name : names) {
        long writer = 0;
        if (name.compare(0, imagePrefix.size(), imagePrefix) == 0 ||
            name.compare(0, journalPrefix.size(), journalPrefix) == 0 ||
            name.compare(0, replacedPrefix.size(), replacedPrefix) == 0)
            writer = durableTemporaryWriter(name.c_str());
        else
            writer = olderWriter(name);
        if (writer == 0 || processAlive(writer))
            continue;
        if (durableRemove(joinPath(folder, name).c_str(), error, sizeof error) == 0)
            ++removed;
    }
    const BackupNaming backups = backupNamingOf(path_);
    names.clear();
    FileFacts facts;
    if (fileFacts(backups.folder.c_str(), facts, error, sizeof error) == 0 &&
        facts.kind == FileDirectory &&
        listFolder(backups.folder.c_str(), names, error, sizeof error) == 0) {
        for (const std::string& name : names) {
            if (!backupLeftover(backups, name) ||
                processAlive(durableTemporaryWriter(name.c_str())))
                continue;
            if (durableRemove(joinPath(backups.folder, name).c_str(), error, sizeof error) == 0)
                ++removed;
        }
    }
    if (removed > 0)
        tell(false, "Removed %d file(s) that a stopped program left beside %s", removed,
             image.c_str());
}

int DiskKeeper::checkSavable() {
    FileFacts facts;
    char error[FileErrorSize] = "";
    if (fileFacts(path_.c_str(), facts, error, sizeof error) != 0 || facts.kind != FileRegular)
        return KeepOk; // the load reports it
    // The mode bits, not the right to write: root may write anything, but a
    // file without write permission is one its owner means to keep.
    if (!facts.writable) {
        tell(true,
             "%s: the file has no write permission (mode %04o), so it will not be replaced; give "
             "it write permission, or %s",
             path_.c_str(), static_cast<unsigned>(facts.mode & 07777), settings_.readOnlyHint);
        return KeepUnsavable;
    }
    // What a save does beside the image: a new file, written, synced, renamed.
    // Named as the durable writer names its temporary files, so that one a
    // kill left behind is known for a leftover at the next start.
    const std::string image = lock_.held() ? lock_.resolvedPath() : path_;
    char name[FileErrorSize];
    std::snprintf(name, sizeof name, ".%s%s%ld-0", fileNamePart(image.c_str()),
                  DurableTemporaryMark, thisProcessId());
    const std::string probe = joinPath(folderOfPath(image), name);
    DurableWrite create;
    create.mode = DurableCreate;
    const int made = durableWrite(probe.c_str(), nullptr, 0, create, error, sizeof error);
    const bool passes = made != DurableDone && lastFileFailureMayPass();
    char ignored[FileErrorSize];
    if (made == DurableDone || made == DurableUnsynced)
        durableRemove(probe.c_str(), ignored, sizeof ignored);
    if (passes) {
        // A disk that failed a write or a sync, or is full: no setting to mend.
        tell(true, "%s: trying a save beside the image failed: %s", path_.c_str(), error);
        return KeepIoFailed;
    }
    if (made != DurableDone) {
        tell(true,
             "%s cannot be saved where it is: %s (a save writes a new file beside the image and "
             "renames it); %s%s",
             path_.c_str(), error, settings_.folderHint, settings_.readOnlyHint);
        return KeepUnsavable;
    }
    return KeepOk;
}

bool DiskKeeper::holdsFileOf(const char* path) const {
    if (!lock_.held())
        return false;
    FileFacts held, named;
    char error[FileErrorSize] = "";
    // Volume and file id are compared instead of the paths, so another spelling of the path or a
    // second hard link is recognised as the same file. If either file cannot be looked at, the
    // answer is no.
    return fileFacts(lock_.resolvedPath().c_str(), held, error, sizeof error) == 0 &&
           fileFacts(path, named, error, sizeof error) == 0 && held.kind == FileRegular &&
           named.kind == FileRegular && held.volume == named.volume && held.fileId == named.fileId;
}

int DiskKeeper::open(const char* path, const KeepSettings& settings) {
    // For a caller with no other keeper to take over from, the two steps run together. Where one
    // disk replaces another, claim() runs while the old one is still served and load() after its
    // close(), so a refused image costs nothing.
    const int claimed = claim(path, settings);
    return claimed == KeepOk ? load() : claimed;
}

int DiskKeeper::claim(const char* path, const KeepSettings& settings, const DiskKeeper* served) {
    // Whatever this keeper held before is given up first, even when the new path is then refused.
    close();
    settings_ = settings;
    path_ = path;
    recovered_ = 0;
    heldElsewhere_ = false;
    // unit_.loadedImagePath is a fixed array that load() fills with snprintf; a longer path would
    // be cut there, and the saves would go to a different name.
    if (path_.size() >= LoadedImagePathSize) {
        tell(true, "%s: path too long", path);
        return KeepFailed;
    }
    int result = refuseNonRegular(path);
    if (result != KeepOk)
        return result;
    // The file is already locked by the keeper now serving it, so a second lock is not tried. The
    // claim only notes where the lock will come from; close(this) on that keeper hands it over,
    // and until then load() refuses.
    if (served != nullptr && served != this && served->holdsFileOf(path)) {
        lockFrom_ = served;
        claimed_ = true;
        return KeepOk;
    }

    char message[FileErrorSize] = "";
    const int locked = lock_.acquire(path, settings_.holder, message, sizeof message);
    // A result of 1 means another program holds the image, and a negative one that no lock could
    // be had. Going on in the first case is remembered, since load() must then leave the journal
    // alone.
    heldElsewhere_ = locked == 1;
    if (locked == 1 && settings_.lockRequired) {
        tell(true, "%s%s", message, settings_.inUseHint);
        return KeepInUse;
    }
    if (locked == 1)
        tell(true, "warning: %s; %s", message,
             settings_.readOnly ? "the served copy may be newer than the file"
                                : "changing it anyway (--force), and the service's next save "
                                  "undoes the change");
    else if (locked < 0)
        tell(true, "%s; going on without the lock, so other programs cannot tell that the image "
                   "is in use",
             message);

    // Only the lock shows that no other program is keeping this image, so without it nothing is
    // removed.
    if (lock_.held())
        removeLeftovers();
    if (!settings_.readOnly && settings_.checkSavable) {
        result = checkSavable();
        if (result != KeepOk) {
            // The refusal gives the lock back at once, so that other programs do not find the
            // image in use by a keeper that serves nothing.
            lock_.release();
            return result;
        }
    }
    claimed_ = true;
    return KeepOk;
}

int DiskKeeper::load() {
    if (!claimed_ || lockFrom_ != nullptr) {
        // The keeper serving the file still has its lock: loading now would
        // serve one file from two keepers.
        tell(true, "%s: not claimed for loading", path_.c_str());
        return KeepFailed;
    }
    claimed_ = false;
    const char* path = path_.c_str();
    DiskIdentity found;
    char error[FileErrorSize] = "";
    if (identityOfFile(path, found, error, sizeof error) != 0) {
        const bool passes = lastFileFailureMayPass();
        tell(true, "%s", error);
        lock_.release();
        return passes ? KeepIoFailed : KeepNoAccess;
    }
    LoadFailure failure;
    if (loadImage(unit_, path, settings_.scratch.c_str(), &failure) < 0) {
        shell_.showStatus("Loading error !");
        tell(true, "%s", failure.text);
        lock_.release();
        switch (failure.kind) {
        case LoadFailedIo:
            return KeepIoFailed;
        case LoadFailedAccess:
            return KeepNoAccess;
        case LoadFailedMemory:
            return KeepFailed;
        default:
            return KeepUnreadable;
        }
    }
    std::snprintf(unit_.loadedImagePath, sizeof unit_.loadedImagePath, "%s", path);
    unit_.savedIdentity = found;
    savedChanges_ = changeCount_.load();
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        fileSequence_ = unit_.changeSequence;
    }
    haveBackedUp_ = false;
    backupPath_.clear();
    // A program that serves the image owns its journal.
    const int result = heldElsewhere_ ? KeepOk : recoverJournal(found);
    // Only a keeper that goes on writing the journal keeps it locked.
    if (result != KeepOk || settings_.readOnly || !settings_.journal)
        journalLock_.release();
    if (result != KeepOk) {
        lock_.release();
        return result;
    }
    shell_.loaded(path);
    shell_.showStatus("Loading done...");
    return KeepOk;
}

int DiskKeeper::recoverJournal(const DiskIdentity& found) {
    journal_.reset(new (std::nothrow) Journal());
    if (journal_ == nullptr || !journal_->usable()) {
        tell(true, "out of memory for the journal");
        return KeepFailed;
    }
    journal_->setCompactSize(settings_.journalLimit);
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        generation = unit_.diskGeneration;
    }
    if (journal_->bind(path_.c_str(), generation, found) != 0) {
        tell(true, "%s: path too long for its journal", path_.c_str());
        return KeepFailed;
    }
    // Nothing can be journaled into a folder or a FIFO, nor moved aside from it
    // for good: that stays so until somebody moves it away.
    FileFacts facts;
    char error[FileErrorSize] = "";
    if (fileFacts(journal_->path(), facts, error, sizeof error) != 0) {
        const bool passes = lastFileFailureMayPass();
        tell(true, "%s", error);
        return passes ? KeepIoFailed : KeepNoAccess;
    }
    if (facts.kind != FileMissing && facts.kind != FileRegular) {
        tell(true,
             "%s: not a regular file but %s, so the journal of %s cannot be kept there; move "
             "it away",
             journal_->path(), kindText(facts.kind), path_.c_str());
        return KeepNotRegular;
    }
    JournalNaming naming;
    naming.beforeName = beforeJournalName;
    naming.named = journalNamed;
    naming.imageNamed = imageStillNamed;
    naming.moving = journalMoving;
    naming.context = this;
    journal_->setNaming(naming);
    if (lockJournal() != KeepOk) {
        if (!settings_.readOnly)
            return KeepInUse;
        journal_.reset(); // read-only: served without it, as the program holding it writes it
        return KeepOk;
    }
    // Read into a copy: a recovery declined, or one that may not be applied,
    // leaves the loaded disk as it is.
    std::unique_ptr<DiskImage> copy(new (std::nothrow) DiskImage());
    if (copy == nullptr) {
        tell(true, "out of memory for the journal's recovery");
        return KeepFailed;
    }
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        *copy = *unit_.disk;
    }
    Recovery got;
    // A reader that writes nothing (read-only) moves no journal either.
    const RecoverFiles files = settings_.readOnly ? RecoverLeavesFiles : RecoverSetsAside;
    if (journal_->recover(*copy, found, got, error, sizeof error, files) != 0) {
        // A journal it may not read, or not move aside, stays so until somebody acts.
        const bool passes = lastFileFailureMayPass();
        tell(true, "%s", error);
        return passes ? KeepIoFailed : KeepNoAccess;
    }
    const char* journalName = fileNamePart(journal_->path());
    switch (got.status) {
    case RecoveryNothing:
        if (got.leftOut == 0)
            return KeepOk; // nothing, or only a last record a crash cut short
        // Damage in the first record: nothing before it to recover, and whole
        // records after it that were replied. As loud as damage anywhere else.
        {
            // Read-only moves nothing: the journal stays where it is.
            const char* kept = got.keptAs[0] != '\0' ? got.keptAs : journal_->path();
            tell(true,
                 "%s is damaged at byte %lld, in its first change: no change recovered; %d "
                 "intact change(s) after it were not applied (they may depend on the damaged "
                 "one); the journal as it was is kept as %s",
                 journal_->path(), static_cast<long long>(got.damagedAt), got.leftOut, kept);
            tellAlert(AlertJournalSetAside,
                      "%s is damaged: %d change(s) after the damage not applied, kept as %s",
                      journal_->path(), got.leftOut, kept);
            tell(false, "to apply the intact changes after the damage: vestran-disk "
                        "apply-journal --after-damage %s %s",
                 kept, path_.c_str());
        }
        journal_->forgetRecovered();
        return KeepOk;
    case RecoveryOtherDisk:
        tell(true,
             "%s belongs to another disk (the image %s as it was when the journal was written): "
             "not applied, kept as %s",
             journal_->path(), got.otherImage, got.keptAs);
        tellAlert(AlertJournalSetAside, "%s belongs to another disk: not applied, kept as %s",
                  journal_->path(), got.keptAs);
        tell(false, "to apply it all the same: vestran-disk apply-journal %s %s", got.keptAs,
             path_.c_str());
        journal_->forgetRecovered();
        return KeepOk;
    case RecoveryDamaged:
        if (got.changes == 0) {
            tell(true, "%s is not a journal this program reads: not applied, kept as %s",
                 journal_->path(), got.keptAs);
            tellAlert(AlertJournalSetAside, "%s is not a journal this program reads: kept as %s",
                      journal_->path(), got.keptAs);
            journal_->forgetRecovered();
            return KeepOk;
        }
        break;
    default:
        break;
    }

    char question[4 * FileErrorSize];
    if (got.leftOut > 0)
        std::snprintf(question, sizeof question,
                      "The last run ended before changes that the controller made to %s were "
                      "saved, and their journal is damaged at byte %lld: %d change(s) before the "
                      "damage can be recovered; %d intact change(s) after it are left out, since "
                      "they may depend on the damaged one. The journal as it was is kept as "
                      "%s.\n\nRecover them? The %d change(s) then count as unsaved "
                      "changes.\n\nNo leaves them in %s only.",
                      path_.c_str(), static_cast<long long>(got.damagedAt), got.changes,
                      got.leftOut, got.keptAs, got.changes, got.keptAs);
    else
        std::snprintf(question, sizeof question,
                      "The last run ended before %d change(s) that the controller made to %s "
                      "were saved.\n\nRecover them? They then count as unsaved changes.\n\nNo "
                      "keeps them aside in a file of their own.",
                      got.changes, path_.c_str());
    if (!shell_.ask(question, true)) {
        char kept[JournalPathSize] = "";
        // A damaged journal is aside already, as it was found.
        if (got.keptAs[0] != '\0')
            std::snprintf(kept, sizeof kept, "%s", got.keptAs);
        else if (journal_->keepAside(kept, sizeof kept, error, sizeof error) != 0)
            tell(true, "%s", error);
        if (kept[0] != '\0') {
            if (got.keptAs[0] != '\0')
                tell(false, "%d change(s) not recovered; the journal as it was is kept as %s",
                     got.changes, kept);
            else
                tell(false, "%d change(s) not recovered; kept as %s", got.changes, kept);
            tellAlert(AlertJournalSetAside, "%d change(s) of %s not recovered: kept as %s",
                      got.changes, path_.c_str(), kept);
        }
        journal_->forgetRecovered();
        return KeepOk;
    }
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        *unit_.disk = *copy;
        if (unit_.changeSequence < static_cast<uint32_t>(got.changes))
            unit_.changeSequence = static_cast<uint32_t>(got.changes);
    }
    unit_.imageModified = FlagSet;
    recovered_ = got.changes;
    eraseUnsaved_ = true;
    if (got.ignoredBytes > 0 && got.leftOut == 0)
        tell(false, "Recovered %d change(s) from %s (a cut last record of %lld bytes was not "
                    "applied)",
             got.changes, journalName, static_cast<long long>(got.ignoredBytes));
    else
        tell(false, "Recovered %d change(s) from %s", got.changes, journalName);
    tellAlert(AlertJournalRecovered, "Recovered %d change(s) of %s from %s", got.changes,
              path_.c_str(), journalName);
    if (got.leftOut > 0 && !shell_.asks())
        tell(true,
             "%s is damaged at byte %lld: the %d change(s) before it were applied, %d intact "
             "change(s) after it were not (they may depend on the damaged one); the journal as "
             "it was is kept as %s",
             journal_->path(), static_cast<long long>(got.damagedAt), got.changes, got.leftOut,
             got.keptAs);
    if (got.leftOut > 0) {
        tellAlert(AlertJournalSetAside,
                  "%s is damaged: %d change(s) after the damage not applied, kept as %s",
                  journal_->path(), got.leftOut, got.keptAs);
        tell(false, "to apply the intact changes after the damage too: vestran-disk apply-journal "
                    "--after-damage %s %s",
             got.keptAs, path_.c_str());
    }

    if (settings_.readOnly) {
        tell(true,
             "read-only: the recovered changes are included in memory only; %s stays for the "
             "next program that writes the image",
             journal_->path());
        return KeepOk;
    }
    if (!settings_.journal) {
        // Left behind, this journal would be applied by a later start over
        // the writes made meanwhile, which no journal keeps.
        if (!save())
            return journalWithout(got);
        if (durableRemove(journal_->path(), error, sizeof error) != 0) {
            tell(true, "%s", error);
            return KeepJournalKept;
        }
    }
    return KeepOk;
}

int DiskKeeper::lockJournal() {
    FileFacts facts;
    char error[FileErrorSize] = "";
    // None yet: the start locks the file it writes, before it takes the name.
    // Anything but a file: the recovery says what it is.
    if (fileFacts(journal_->path(), facts, error, sizeof error) != 0 || facts.kind != FileRegular)
        return KeepOk;
    char message[FileErrorSize] = "";
    // -1 (a file system without the lock): read as before, as the image is.
    if (journalLock_.acquire(journal_->path(), nullptr, message, sizeof message) != 1)
        return KeepOk;
    tell(true,
         "%s is held by another program: the one serving the file that had the name %s before "
         "it was replaced (mv, cp --remove-destination, an editor's save). Its journal is not "
         "read, moved or written here; that program saves into a rescue file beside the image "
         "at its next save and lets the journal go, or stop it first",
         journal_->path(), path_.c_str());
    return KeepInUse;
}

int DiskKeeper::beforeJournalName(void* context, const char* temporaryPath, char* error,
                                  size_t errorSize) {
    // A journal that could not be locked is still written: the lock only
    // keeps out a second program, the journal keeps the replied changes.
    (void)error;
    (void)errorSize;
    char ignored[FileErrorSize];
    auto* self = static_cast<DiskKeeper*>(context);
    self->journalLock_.adoptOrTake(temporaryPath, ignored, sizeof ignored);
    return 0;
}

void DiskKeeper::journalNamed(void* context, bool named) {
    static_cast<DiskKeeper*>(context)->journalLock_.adopted(named);
}

void DiskKeeper::journalMoving(void* context, bool done) {
    auto* self = static_cast<DiskKeeper*>(context);
    // The old journal stays locked until it is removed, the new one is locked
    // as it is written.
    if (!done)
        self->journalLeft_.swap(self->journalLock_);
    else
        self->journalLeft_.release();
}

bool DiskKeeper::imageStillNamed(void* context) {
    auto* self = static_cast<DiskKeeper*>(context);
    // A save moving the lock now: the next compaction asks again.
    std::unique_lock<std::mutex> hold(self->lockInUse_, std::try_to_lock);
    return hold.owns_lock() && self->lock_.stillNamed() != 0;
}

int DiskKeeper::journalWithout(const Recovery& found) {
    // Reached when save() has already told why it failed, which is the reason this message points
    // back to.
    tell(true,
         "%s holds %d change(s) that could not be saved into the image: not started without a "
         "journal, which would leave them to be applied over later changes; start with the "
         "journal, or mend the reason above",
         journal_->path(), found.changes);
    return KeepJournalKept;
}

int DiskKeeper::startJournal() {
    if (journal_ == nullptr || settings_.readOnly || !settings_.journal)
        return KeepOk;
    char error[FileErrorSize] = "";
    if (journal_->start(error, sizeof error) != 0) {
        const bool passes = lastFileFailureMayPass();
        tell(true, "%s", error);
        return passes ? KeepIoFailed : KeepNoAccess;
    }
    journalRunning_ = true;
    unit_.durable = durable;
    unit_.durableContext = this;
    unit_.saveWriting = saving;
    unit_.saveWritingContext = this;
    return KeepOk;
}

int DiskKeeper::durable(void* context, uint32_t generation, uint32_t sequence,
                        const BlockChange* blocks, int count) {
    auto* self = static_cast<DiskKeeper*>(context);
    char error[FileErrorSize] = "";
    const int result =
        self->journal_->append(generation, sequence, blocks, count, error, sizeof error);
    if (result != 0) {
        // Every one: the alerts' rate limit keeps the repeats quiet.
        self->tellAlert(AlertJournalFailed, "%s: a change kept in memory, not journaled, got no "
                                            "reply: %s",
                        self->path_.c_str(), error);
        if (!self->journalFailing_.exchange(true))
            self->tell(true, "%s; changes get no reply until it is written again (they stay in "
                             "memory and are saved)",
                       error);
    } else if (self->journalFailing_.exchange(false)) {
        self->tell(false, "the journal is written again");
    }
    if (result == 0 && self->journal_->takeCompactionFailure(error, sizeof error))
        self->tell(true,
                   "%s could not be compacted: %s; it keeps every change as it was, and the "
                   "next change writes it whole again",
                   self->journal_->path(), error);
    return result;
}

void DiskKeeper::saving(void* context, const DiskIdentity& bytes, uint32_t sequence) {
    auto* self = static_cast<DiskKeeper*>(context);
    char error[FileErrorSize] = "";
    // Unmarked, the save still goes ahead: only a crash before the journal
    // hears of the save would then find it naming the image as it was.
    if (self->journal_->saving(sequence, bytes, error, sizeof error) != 0)
        self->tell(true, "%s", error);
}

bool DiskKeeper::pending() const {
    // Two signs, because neither covers all: recovery sets only the flag, while a command that
    // ends during a save shows in the count. The count is tested for difference, not for being
    // greater, so a wrap to 0 is still noticed.
    return unit_.imageModified != FlagClear || changeCount_.load() != savedChanges_;
}

bool DiskKeeper::needsLosslessFormat() const {
    {
        // The lock covers only the look at the disk and is given back before the library is asked
        // for its formats.
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        if (fitsRawLayout(*unit_.disk))
            return false;
    }
    const ZvContext context = createContext();
    const int lossless = context != 0 ? loaderIdByName(context, LosslessFormatName) : -1;
    if (context != 0)
        releaseContext(context);
    // A disk that does not fit the raw layout needs the lossless format unless its source already
    // has it. When the context or the loader cannot be had, lossless is -1 and the answer is yes,
    // the choice that loses nothing.
    return lossless < 0 || unit_.sourceLoaderId != lossless;
}

void DiskKeeper::markBackup() {
    if (backupMarked_ || backupPath_.empty())
        return;
    std::string marked;
    char error[FileErrorSize] = "";
    const BackupNaming naming = backupNamingOf(path_);
    if (markBackupBeforeErase(naming, backupPath_, marked, error, sizeof error) != 0) {
        tell(true, "%s: the backup before an erase is not marked to be kept longer: %s",
             path_.c_str(), error);
        return;
    }
    backupPath_ = marked;
    backupMarked_ = true;
}

void DiskKeeper::backUp(bool beforeErase) {
    if (!settings_.makeBackups)
        return;
    DiskIdentity now;
    char error[FileErrorSize] = "";
    if (identityOfFile(path_.c_str(), now, error, sizeof error) != 0)
        return; // nothing to keep
    // A save that failed left the file as it was: it is backed up already.
    if (haveBackedUp_ && sameDisk(now, backedUp_)) {
        if (beforeErase)
            markBackup();
        return;
    }
    if (!roomForBackup(now.size))
        return;
    BackupReport report;
    const int made = makeBackup(path_, settings_.backups, static_cast<int64_t>(std::time(nullptr)),
                                report, beforeErase);
    for (const std::string& warning : report.warnings)
        tell(true, "%s: %s", path_.c_str(), warning.c_str());
    if (made != 0) {
        tell(true, "%s: no backup made (%s); saving anyway", path_.c_str(), report.error.c_str());
        return;
    }
    backedUp_ = now;
    haveBackedUp_ = true;
    backupPath_ = report.made;
    backupMarked_ = beforeErase;
}

bool DiskKeeper::roomForBackup(int64_t imageSize) {
    // Replied changes come before backups: on a nearly full disk the backup
    // would take the room the save's new file needs, and every save after
    // would fail while the journal grows. The save needs about the image's
    // size again beside the image (and once more for the library's working
    // copy when that is on the same file system), with a margin for the
    // journal's rewrite and the file system's own blocks.
    const int64_t margin = 64 * 1024;
    const BackupNaming naming = backupNamingOf(path_);
    const std::string folder = folderOfPath(path_);
    FileFacts images, backups, scratch;
    char error[FileErrorSize] = "";
    if (fileFacts(folder.c_str(), images, error, sizeof error) != 0)
        return true;
    // A backup folder on a file system of its own takes none of the save's room.
    if (fileFacts(naming.folder.c_str(), backups, error, sizeof error) == 0 &&
        backups.kind == FileDirectory && backups.volume != images.volume)
        return true;
    int64_t room = 0;
    if (freeRoom(folder.c_str(), room, error, sizeof error) != 0)
        return true; // unknown: the backup is tried, and the save says what fails
    int64_t served;
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        served = blocksImageSize(*unit_.disk);
    }
    const int64_t newFile = std::max<int64_t>(imageSize, served);
    const bool scratchHere =
        !settings_.scratch.empty() &&
        fileFacts(folderOfPath(settings_.scratch).c_str(), scratch, error, sizeof error) == 0 &&
        scratch.kind == FileDirectory && scratch.volume == images.volume;
    const int64_t saveNeeds = newFile * (scratchHere ? 2 : 1) + margin;
    if (room - imageSize >= saveNeeds)
        return true;
    tell(true,
         "%s: no backup made before this save: it would leave %lld bytes free in %s, and the "
         "save needs about %lld; the save goes first (make room there for the backups)",
         path_.c_str(), static_cast<long long>(room > imageSize ? room - imageSize : 0),
         folder.c_str(), static_cast<long long>(saveNeeds));
    tellAlert(AlertBackupSkipped, "%s: no backup made before a save, the disk is nearly full (%lld "
                                  "bytes free in %s)",
              path_.c_str(), static_cast<long long>(room), folder.c_str());
    return false;
}

bool DiskKeeper::saveTo(const char* path, const char* formatName, int32_t* newLoader,
                        ImageLock& lock) {
    DurableWrite how;
    how.mode = DurableReplace;
    // The lock of the file replaced moves to the new file before it takes the
    // name, so it never lapses; on Windows, which renames nothing over an
    // open file, the replaced file must let its lock go first anyway. Over
    // the served image, the name is looked at once more there.
    const bool served = &lock == &lock_;
    how.beforeName = served ? beforeImageName : ImageLock::adoptBeforeName;
    how.context = served ? static_cast<void*>(this) : static_cast<void*>(&lock);
    std::lock_guard<std::mutex> moving(lockInUse_);
    const bool held = lock.held();
    const int saved = formatName == nullptr
                          ? saveImage(unit_, path, settings_.scratch.c_str(), &how)
                          : saveImageAs(unit_, path, formatName, newLoader,
                                        settings_.scratch.c_str(), &how);
    if (held)
        lock.adopted(saved == 0 || unit_.saveFailurePlace == SaveFailedUnsynced);
    if (saved != 0) {
        explainSaveFailure(path);
        return false;
    }
    reason_[0] = '\0';
    return true;
}

int DiskKeeper::beforeImageName(void* context, const char* temporaryPath, char* error,
                                size_t errorSize) {
    auto* self = static_cast<DiskKeeper*>(context);
    LockedFileFacts named;
    if (self->lock_.stillNamed(nullptr, &named) == 0 && named.regular) {
        std::snprintf(error, errorSize, "%s was replaced while it was being saved: not overwritten",
                      self->path_.c_str());
        return -1;
    }
    return ImageLock::adoptBeforeName(&self->lock_, temporaryPath, error, errorSize);
}

bool DiskKeeper::imageReplaced(LockedFileFacts& held, LockedFileFacts& named) {
    // A name that names nothing now is no one's file: the save makes it
    // again. A folder there is not a file to keep: the save fails and says so.
    return lock_.held() && lock_.stillNamed(&held, &named) == 0 && named.regular;
}

namespace {
std::string factsText(const LockedFileFacts& file) {
    char text[160];
    std::snprintf(text, sizeof text, "%lld bytes, modified %s, file %llu:%llu",
                  static_cast<long long>(file.size), alertTimeText(file.modifiedUtc).c_str(),
                  static_cast<unsigned long long>(file.volume),
                  static_cast<unsigned long long>(file.fileId));
    return text;
}
} // namespace

bool DiskKeeper::saveReplaced(const LockedFileFacts& held, const LockedFileFacts& named) {
    const std::string image = path_;
    const std::string was = factsText(held);
    const std::string now = factsText(named);
    // Beside the image, where the person who replaced it looks; named as the
    // rescue files of a failed stop are.
    const std::string fileName = fileNamePart(image.c_str());
    const size_t dot = fileName.find_last_of('.');
    std::string stem = dot != std::string::npos && dot > 0 ? fileName.substr(0, dot) : fileName;
    // A rescue file replaced in turn: named after the image it came from.
    const size_t mark = stem.find(ReplacedMark);
    if (mark != std::string::npos && mark > 0)
        stem.resize(mark);
    const std::string folder = folderOfPath(image);
    const uint32_t changes = changeCount_.load();
    uint32_t sequence = 0;
    DiskIdentity identity;
    const std::string path =
        writeRescue(&folder, 1,
                    stem + ReplacedMark + utcStamp(static_cast<int64_t>(std::time(nullptr))) +
                        LosslessExtension,
                    &sequence, &identity);
    if (path.empty()) {
        std::snprintf(reason_, sizeof reason_,
                      "%s was replaced while it was served, and no rescue file could be written "
                      "beside it",
                      image.c_str());
        shell_.showStatus("Saving error !");
        tell(true,
             "%s (the file served: %s; the file that has the name now: %s): not overwritten, the "
             "changes stay in memory",
             reason_, was.c_str(), now.c_str());
        tellAlert(AlertImageReplaced, "%s was replaced while it was served: not overwritten, and "
                                      "no rescue file could be written; the changes stay in memory",
                  image.c_str());
        return false;
    }
    serveFrom(path, sequence, identity, changes);
    tell(true,
         "%s was replaced while it was served (mv, cp --remove-destination, an editor's save): "
         "the file served (%s) no longer has that name, another file has it (%s). Not "
         "overwritten: the disk served, with its changes, is saved in %s and served from there "
         "from now on; %s is left as it is (restart the service, or load it again, to serve it)",
         image.c_str(), was.c_str(), now.c_str(), path.c_str(), image.c_str());
    tellAlert(AlertImageReplaced, "%s was replaced while it was served: not overwritten; the disk "
                                  "served is saved in %s and served from there",
              image.c_str(), path.c_str());
    shell_.showStatus("Disk changes saved...");
    return true;
}

void DiskKeeper::serveFrom(const std::string& path, uint32_t sequence,
                           const DiskIdentity& identity, uint32_t changes) {
    char message[FileErrorSize] = "";
    {
        std::lock_guard<std::mutex> moving(lockInUse_);
        ImageLock taken;
        if (taken.acquire(path.c_str(), settings_.holder, message, sizeof message) != 0)
            tell(true, "%s; going on without the lock", message);
        lock_.release();
        lock_.swap(taken);
    }
    const ZvContext context = createContext();
    if (context != 0) {
        unit_.sourceLoaderId = loaderIdByName(context, LosslessFormatName);
        releaseContext(context);
    }
    std::snprintf(unit_.loadedImagePath, sizeof unit_.loadedImagePath, "%s", path.c_str());
    path_ = path;
    unit_.savedIdentity = identity;
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        unit_.savedSequence = sequence;
        if (unit_.changeSequence == sequence)
            unit_.imageModified = FlagClear;
    }
    savedChanges_ = changes;
    haveBackedUp_ = false;
    backupPath_.clear();
    fileSequence_ = sequence;
    eraseUnsaved_ = false;
    if (journalRunning_) {
        char error[FileErrorSize] = "";
        if (journal_->retarget(path.c_str(), sequence, identity, error, sizeof error) != 0)
            tell(true, "%s", error);
    }
}

void DiskKeeper::explainSaveFailure(const char* path) {
    // The library's own text is the default and stays whenever the checks below find no better
    // reason.
    std::snprintf(reason_, sizeof reason_, "%s", unit_.saveFailure);
    if (unit_.saveFailurePlace != SaveFailedAtTarget)
        return;
    // What the system says of the rename is seldom what the operator has to mend.
    FileFacts facts, folder;
    char error[FileErrorSize] = "";
    // These checks look at the target as it is now, after the failure. The folder is examined only
    // when the file is missing too, since otherwise it is plainly still there.
    if (fileFacts(path, facts, error, sizeof error) != 0)
        return;
    if (facts.kind == FileRegular && !facts.writable)
        std::snprintf(reason_, sizeof reason_, "%s: the file has no write permission", path);
    else if (facts.kind == FileDirectory)
        std::snprintf(reason_, sizeof reason_, "%s: a folder now has its name", path);
    else if (facts.kind == FileMissing &&
             fileFacts(folderOfPath(path).c_str(), folder, error, sizeof error) == 0 &&
             folder.kind == FileMissing)
        std::snprintf(reason_, sizeof reason_, "%s: its folder is gone", path);
}

bool DiskKeeper::save() {
    if (settings_.readOnly) {
        tell(true, "%s is served read-only: the changes stay in memory and are not written",
             path_.c_str());
        return false;
    }
    // Never by a name that no longer names the file locked: the person who
    // put another file there meant it.
    LockedFileFacts held, named;
    if (imageReplaced(held, named))
        return saveReplaced(held, named);
    // The backup before a save that holds an erase is kept longer: it holds
    // the disk from before a mistaken Format.
    const uint32_t inFile = fileSequence_;
    const bool erasing = eraseUnsaved_ || unit_.erasingSequence.load() > inFile;
    backUp(erasing);
    // A command still running changes the disk after this save has copied
    // it; it reports the change when it ends, and that change counts as
    // pending again.
    const uint32_t changes = changeCount_.load();
    progressText("Saving %s...", fileNamePart(unit_.loadedImagePath));
    if (!saveTo(unit_.loadedImagePath, nullptr, nullptr, lock_)) {
        if (imageReplaced(held, named))
            return saveReplaced(held, named);
        // Raised before the line: whoever looks at the alerts upon "Saving error !" finds it.
        tellAlert(AlertSaveFailed, "%s: changes not saved: %s", unit_.loadedImagePath, reason_);
        shell_.showStatus("Saving error !");
        tell(true, "%s: changes not saved: %s", unit_.loadedImagePath, reason_);
        return false;
    }
    savedChanges_ = changes;
    fileSequence_ = unit_.savedSequence;
    eraseUnsaved_ = false;
    // An erase that came after the backup and before the save's copy: the
    // backup holds the disk from before it all the same.
    const uint32_t erased = unit_.erasingSequence.load();
    if (!erasing && erased > inFile && erased <= fileSequence_)
        markBackup();
    if (journalRunning_) {
        char error[FileErrorSize] = "";
        if (journal_->saved(unit_.savedSequence, unit_.savedIdentity, error, sizeof error) != 0)
            tell(true, "%s", error);
    }
    shell_.showStatus("Disk changes saved...");
    return true;
}

bool DiskKeeper::saveAs(const char* path, const char* formatName) {
    if (settings_.readOnly)
        return false;
    char message[FileErrorSize] = "";
    ImageLock taken;
    if (taken.acquire(path, settings_.holder, message, sizeof message) == 1) {
        std::snprintf(reason_, sizeof reason_, "it is served by %s", message);
        return false;
    }
    const uint32_t changes = changeCount_.load();
    int32_t loader = -1;
    if (!saveTo(path, formatName, &loader, taken))
        return false;
    // Served from the new file from now on, under its lock, with the journal
    // beside it. A file that was not there before is locked only now.
    {
        std::lock_guard<std::mutex> moving(lockInUse_);
        lock_.release();
        if (taken.held())
            lock_.swap(taken);
        else
            lock_.acquire(path, settings_.holder, message, sizeof message);
    }
    unit_.sourceLoaderId = loader;
    std::snprintf(unit_.loadedImagePath, sizeof unit_.loadedImagePath, "%s", path);
    path_ = path;
    savedChanges_ = changes;
    fileSequence_ = unit_.savedSequence;
    eraseUnsaved_ = false;
    haveBackedUp_ = false;
    backupPath_.clear();
    if (journalRunning_) {
        char error[FileErrorSize] = "";
        if (journal_->retarget(path, unit_.savedSequence, unit_.savedIdentity, error,
                               sizeof error) != 0)
            tell(true, "%s", error);
    }
    return true;
}

std::string DiskKeeper::rescue(const std::string* folders, int count, const std::string& name) {
    const std::string path = writeRescue(folders, count, name, nullptr, nullptr);
    if (!path.empty())
        tellAlert(AlertRescueWritten,
                  "%s could not be saved: the changes are in the rescue file %s", path_.c_str(),
                  path.c_str());
    return path;
}

std::string DiskKeeper::writeRescue(const std::string* folders, int count, const std::string& name,
                                    uint32_t* sequence, DiskIdentity* identity) {
    // From a copy, so that the disk is not held while the file is written;
    // written here rather than through the library, which needs the working
    // folder that may be what failed.
    std::unique_ptr<DiskImage> copy(new (std::nothrow) DiskImage());
    std::vector<uint8_t> bytes;
    if (copy != nullptr) {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        *copy = *unit_.disk;
        if (sequence != nullptr)
            *sequence = unit_.changeSequence;
    }
    if (copy != nullptr) {
        bytes.resize(static_cast<size_t>(blocksImageSize(*copy)));
        encodeBlocksImage(*copy, bytes.data());
    }
    if (bytes.empty()) {
        tell(true, "no rescue file could be written (out of memory): the changes are lost");
        return "";
    }
    DurableWrite how;
    how.mode = DurableCreate;
    const size_t dot = name.find_last_of('.');
    const std::string stem = dot != std::string::npos && dot > 0 ? name.substr(0, dot) : name;
    const std::string extension = stem.size() < name.size() ? name.substr(stem.size()) : "";
    for (int i = 0; i < count; ++i) {
        if (folders[i].empty())
            continue;
        std::string path;
        char error[FileErrorSize] = "";
        int written = DurableExists;
        for (int n = 1; n <= RescueNamesTried && written == DurableExists; ++n) {
            path = joinPath(folders[i], n == 1 ? name : stem + "-" + std::to_string(n) + extension);
            written =
                durableWrite(path.c_str(), bytes.data(), bytes.size(), how, error, sizeof error);
        }
        if (written == DurableExists) {
            tell(true,
                 "rescue file %s: exists already, as do the names numbered up to -%d; "
                 "none replaced",
                 joinPath(folders[i], name).c_str(), RescueNamesTried);
            continue;
        }
        if (written == DurableFailed) {
            tell(true, "rescue file %s", error);
            continue;
        }
        if (written == DurableUnsynced)
            tell(true, "rescue file %s", error);
        tell(true,
             "the changes are saved in the rescue file %s (%s format, %lld bytes; it is served "
             "as it is)",
             path.c_str(), LosslessFormatName, static_cast<long long>(bytes.size()));
        if (identity != nullptr)
            *identity = identityOfBytes(bytes.data(), bytes.size());
        return path;
    }
    // The journal, kept at the close while it holds unsaved changes, is then all there is.
    if (journalRunning_ && journal_->holdsUnsaved()) {
        tell(true,
             "no rescue file could be written: the changes are only in the journal %s, "
             "applied at the next start",
             journal_->path());
        tellAlert(AlertSaveFailed,
                  "%s: not saved, and no rescue file could be written: the "
                  "changes are only in the journal %s",
                  path_.c_str(), journal_->path());
        return "";
    }
    tell(true, "no rescue file could be written: the changes are lost");
    tellAlert(AlertSaveFailed, "%s: not saved, and no rescue file could be written: the changes "
                               "are lost",
              path_.c_str());
    return "";
}

void DiskKeeper::discard() {
    unit_.imageModified = FlagClear;
    savedChanges_ = changeCount_.load();
    if (journal_ == nullptr)
        return;
    if (journalRunning_) {
        unit_.durable = nullptr;
        unit_.saveWriting = nullptr;
        journalRunning_ = false;
    }
    char error[FileErrorSize] = "";
    if (journal_->stop(true, error, sizeof error) != 0)
        tell(true, "%s", error);
    journalLock_.release();
}

void DiskKeeper::close(DiskKeeper* next) {
    claimed_ = false;
    lockFrom_ = nullptr;
    if (next != nullptr && next != this && next->lockFrom_ == this) {
        next->lock_.release();
        next->lock_.swap(lock_);
        next->lockFrom_ = nullptr;
    }
    if (journal_ != nullptr) {
        if (journalRunning_) {
            unit_.durable = nullptr;
            unit_.saveWriting = nullptr;
            char error[FileErrorSize] = "";
            if (journal_->stop(!pending() && !journal_->holdsUnsaved(), error, sizeof error) != 0)
                tell(true, "%s", error);
        }
        journalRunning_ = false;
        journal_.reset();
    }
    journalLock_.release();
    journalLeft_.release();
    lock_.release();
}
