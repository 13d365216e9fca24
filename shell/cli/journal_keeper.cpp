// Keeping the write journal beside the served image: replay at start, a record per change, emptied
// by saves.
#include "journal_keeper.h"

#include <mutex>

#include "console_status.h"
#include "options.h"
#include "platform/durable_file.h"
#include "service/unit.h"

namespace {

// The image file as it is now; unknown (never the disk of a journal) when it cannot be read.
DiskIdentity identityNow(const char* path) {
    DiskIdentity identity;
    char error[JournalErrorSize];
    // On failure the default-constructed identity is what gets returned, so the caller goes on
    // with an unknown disk instead of stopping.
    if (identityOfFile(path, identity, error, sizeof error) != 0)
        complain("%s; its journal will not be applied to it after a crash", error);
    return identity;
}

} // namespace

// Each failing step returns before the hooks are set and while running_ is still false, so saved()
// and end() then do nothing. A journal that is merely foreign or damaged is reported, and the
// start goes on.
int JournalKeeper::begin(const std::string& imagePath, bool& recovered) {
    recovered = false;
    char error[JournalErrorSize] = "";
    if (!journal_.usable()) {
        complain("out of memory for the journal");
        return ExitInternal;
    }
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        generation = unit_.diskGeneration;
    }
    // Read once, so binding and recovery judge the image by the same identity.
    const DiskIdentity identity = identityNow(imagePath.c_str());
    if (journal_.bind(imagePath.c_str(), generation, identity) != 0) {
        complain("%s: path too long for its journal", imagePath.c_str());
        return ExitUsage;
    }
    // A journal rewrite that a kill cut short leaves its temporary file.
    const std::string leftover = std::string(journal_.path()) + ".tmp";
    // The result is not looked at: a leftover that cannot be removed does not stop the start.
    durableRemove(leftover.c_str(), error, sizeof error);

    Recovery found;
    int result;
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        // Recovery writes into the unit's disk, so it runs under diskLock. The change sequence is
        // set under the same hold, so nobody taking the lock sees recovered blocks with the old
        // number; 3 recovered changes set it to 3.
        result = journal_.recover(*unit_.disk, identity, found, error, sizeof error);
        if (result == 0 && found.status == RecoveryApplied)
            unit_.changeSequence = static_cast<uint32_t>(found.changes);
    }
    if (result != 0) {
        complain("%s", error);
        return ExitImageAccess;
    }
    const char* name = journalImageName(journal_.path());
    switch (found.status) {
    case RecoveryApplied:
        recovered = true;
        // The recovered changes are so far only in memory, so the image counts as modified.
        unit_.imageModified = FlagSet;
        if (found.ignoredBytes > 0)
            console_.show("Recovered %d change(s) from %s (a cut last record of %lld bytes was "
                          "not applied)",
                          found.changes, name, static_cast<long long>(found.ignoredBytes));
        else
            console_.show("Recovered %d change(s) from %s", found.changes, name);
        break;
    case RecoveryOtherDisk:
        complain("%s belongs to another disk (the image %s as it was when the journal was "
                 "written): not applied, kept as %s",
                 journal_.path(), found.otherImage, found.keptAs);
        break;
    case RecoveryDamaged:
        complain("%s is not a journal this program reads: not applied, kept as %s", journal_.path(),
                 found.keptAs);
        break;
    default:
        break;
    }
    // Stands outside the switch because it comes on top of the status line: with 5 changes applied
    // and 2 intact ones after the damage, both messages can appear.
    if (found.leftOut > 0)
        complain("%s is damaged at byte %lld: the %d change(s) before it were applied, %d intact "
                 "change(s) after it were not (they may depend on the damaged one); the journal "
                 "as it was is kept as %s",
                 journal_.path(), static_cast<long long>(found.damagedAt), found.changes,
                 found.leftOut, found.keptAs);
    if (journal_.start(error, sizeof error) != 0) {
        complain("%s", error);
        return ExitImageAccess;
    }
    // Hooked in last, so no callback reaches a journal that has not started. No lock is held here,
    // which is why the worker must not be running yet. The unit keeps a bare pointer to this
    // object until end() unhooks it.
    running_ = true;
    unit_.durable = durable;
    unit_.durableContext = this;
    unit_.saveCopied = saving;
    unit_.saveCopiedContext = this;
    return 0;
}

void JournalKeeper::saving(void* context, const DiskImage& copy, uint32_t sequence) {
    auto* self = static_cast<JournalKeeper*>(context);
    char error[JournalErrorSize] = "";
    // Unmarked, the save still goes ahead: only a crash before saved() would
    // then find the journal naming the image as it was.
    if (self->journal_.saving(sequence, copy, error, sizeof error) != 0)
        self->failed(error);
}

int JournalKeeper::durable(void* context, uint32_t generation, uint32_t sequence,
                           const BlockChange* blocks, int count) {
    auto* self = static_cast<JournalKeeper*>(context);
    char error[JournalErrorSize] = "";
    const int result =
        self->journal_.append(generation, sequence, blocks, count, error, sizeof error);
    // exchange() returns the old flag, so only the first success after a failure is announced:
    // fail, fail, success, success gives one complaint and one notice.
    if (result != 0)
        self->failed(error);
    else if (self->failing_.exchange(false))
        complain("the journal is written again");
    return result;
}

// Shared by durable(), saving() and saved(); only a successful append in durable() clears the flag
// again.
void JournalKeeper::failed(const char* error) {
    // The change stays in memory and is saved as usual; only a crash before
    // that save would lose it.
    if (!failing_.exchange(true))
        complain("%s; changes are not safe from a crash until they are saved", error);
}

void JournalKeeper::saved() {
    if (!running_)
        return;
    char error[JournalErrorSize] = "";
    // The save has changed the file, so its identity is read afresh for the journal to match.
    const DiskIdentity identity = identityNow(unit_.loadedImagePath);
    if (journal_.saved(unit_.savedSequence, identity, error, sizeof error) != 0)
        failed(error);
}

void JournalKeeper::end(bool unsaved) {
    if (!running_)
        return;
    // Cleared first, so a second call returns at once. The hooks go before the journal stops, so
    // no new callback starts on a stopped one.
    running_ = false;
    unit_.durable = nullptr;
    unit_.saveCopied = nullptr;
    char error[JournalErrorSize] = "";
    // Both must agree before the journal is removed: even with unsaved false, changes it still
    // holds keep it.
    if (journal_.stop(!unsaved && !journal_.holdsUnsaved(), error, sizeof error) != 0)
        complain("%s", error);
}
