// The write journal in the dialog program: kept beside the served image, offered back after a
// crash.
#include "journal_recovery.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "image/journal.h"
#include "operator_box.h"
#include "service/unit.h"
#include "shell.h"

namespace {

Journal* journal = nullptr; // taken at start-up; null when it cannot be had
bool bound = false;

int durable(void*, uint32_t generation, uint32_t sequence, const BlockChange* blocks, int count) {
    char error[JournalErrorSize];
    // Until a load binds it to an image, the journal writes nothing.
    // A change that cannot be journaled is still in memory, saved by "Write change" as ever.
    return journal->append(generation, sequence, blocks, count, error, sizeof error);
}

void saving(void*, const DiskImage& copy, uint32_t sequence) {
    char error[JournalErrorSize];
    // Unmarked, the save still goes ahead: only a crash before journalSaved
    // would then find the journal naming the image as it was.
    journal->saving(sequence, copy, error, sizeof error);
}

// The image file as it is now; unknown (never the disk of a journal) when it cannot be read.
DiskIdentity identityNow(const char* path) {
    DiskIdentity identity;
    char error[JournalErrorSize];
    identityOfFile(path, identity, error, sizeof error);
    return identity;
}

// Yes to apply the changes found (shown with the image's name), No to drop them.
bool askToRecover(const char* path, int changes) {
    char question[3 * DropPathSize];
    std::snprintf(question, sizeof question,
                  "Virtual VESTRAN ended last time before %d change(s) that the controller made "
                  "to %s were saved.\n\nRecover them? They then count as unsaved changes, which "
                  "\"Write change\" saves.\n\nNo discards them.",
                  changes, path);
    return askOperator(question, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

} // namespace

void journalStart() {
    if (unit == nullptr || unit->disk == nullptr)
        return;
    journal = new (std::nothrow) Journal();
    if (journal != nullptr && !journal->usable()) {
        delete journal;
        journal = nullptr;
    }
    if (journal == nullptr)
        return;
    unit->durable = durable;
    unit->durableContext = nullptr;
    unit->saveCopied = saving;
    unit->saveCopiedContext = nullptr;
}

void journalLoaded(const char* path) {
    if (unit == nullptr || unit->disk == nullptr || journal == nullptr)
        return;
    char error[JournalErrorSize];
    // What the previous image had unsaved was saved or given up before this load.
    if (bound)
        journal->stop(true, error, sizeof error);
    uint32_t generation;
    {
        std::lock_guard<std::mutex> hold(unit->diskLock);
        generation = unit->diskGeneration;
    }
    const DiskIdentity identity = identityNow(path);
    bound = journal->bind(path, generation, identity) == 0;
    if (!bound)
        return;

    // Read into a copy, so that a No leaves the loaded disk untouched.
    std::unique_ptr<DiskImage> copy(new (std::nothrow) DiskImage());
    Recovery found;
    if (copy != nullptr) {
        {
            std::lock_guard<std::mutex> hold(unit->diskLock);
            *copy = *unit->disk;
        }
        if (journal->recover(*copy, identity, found, error, sizeof error) != 0) {
            // Not read whole, or not kept aside: a new journal must not take its name.
            journal->stop(false, error, sizeof error);
            bound = false;
            showStatus("Journal error: changes are safe only once saved");
            return;
        }
    }
    if (found.keptAs[0] != '\0') {
        char text[StatusBufferSize];
        const char* what = found.status == RecoveryOtherDisk ? "of another disk, not applied"
                           : found.status == RecoveryDamaged ? "unreadable, not applied"
                                                             : "damaged, later changes not applied";
        std::snprintf(text, sizeof text, "Journal %s: kept as %s", what,
                      journalImageName(found.keptAs));
        showStatus(text);
    }
    if (found.status == RecoveryApplied && askToRecover(path, found.changes)) {
        {
            std::lock_guard<std::mutex> hold(unit->diskLock);
            *unit->disk = *copy;
            if (unit->changeSequence < static_cast<uint32_t>(found.changes))
                unit->changeSequence = static_cast<uint32_t>(found.changes);
        }
        unit->imageModified = FlagSet;
        char text[StatusBufferSize];
        std::snprintf(text, sizeof text, "Recovered %d change(s): not saved yet", found.changes);
        showStatus(text);
    } else {
        journal->forgetRecovered();
    }
    if (journal->start(error, sizeof error) != 0)
        showStatus("Journal error: changes are safe only once saved");
}

void journalSaved() {
    if (!bound || unit == nullptr)
        return;
    char error[JournalErrorSize];
    const size_t imageLength = std::strlen(journal->path()) - std::strlen(JournalSuffix);
    if (std::strncmp(journal->path(), unit->loadedImagePath, imageLength) != 0 ||
        unit->loadedImagePath[imageLength] != '\0')
        journal->retarget(unit->loadedImagePath, unit->savedSequence,
                          identityNow(unit->loadedImagePath), error, sizeof error);
    else
        journal->saved(unit->savedSequence, identityNow(unit->loadedImagePath), error,
                       sizeof error);
}

void journalClosed() {
    if (!bound)
        return;
    char error[JournalErrorSize];
    journal->stop(true, error, sizeof error);
    bound = false;
}
