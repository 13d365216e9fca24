// vestran-disk apply-journal: a write journal that was kept aside, applied by hand to an image.
#include <cstdio>
#include <memory>

#include "image/journal.h"
#include "tool.h"

// Applies a journal to a private copy of the opened image, reports which parts of it could not be
// used, and hands the copy to the session to be saved only after the user confirms. The session's
// own disk is not replaced before replaceDisk, so a return ahead of that call discards the copy
// and nothing else.
int verbApplyJournal(const Options& options) {
    const char* journal = options.args[0];
    const char* image = options.args[1];
    Session session(options);
    const int opened = session.openImage(image, true);
    if (opened != ExitDone)
        return opened;
    // Read onto a copy first: the question says what the journal holds.
    std::unique_ptr<DiskImage> disk(new DiskImage(*session.disk()));
    Recovery found;
    char error[JournalErrorSize] = "";
    if (applyJournal(journal, *disk, found, error, sizeof error) != 0) {
        complain("%s", error);
        return ExitUnreadable;
    }
    if (found.status == RecoveryDamaged) {
        complain("%s: not a journal this program reads", journal);
        return ExitUsage;
    }
    // A left-out change takes precedence over a cut tail, so at most one of the two notes appears.
    // Neither ends the run: the changes counted in found.changes can still be applied.
    if (found.leftOut > 0)
        note("%s is damaged at byte %lld: %d whole change(s) after it are not applied (they may "
             "depend on the damaged one)",
             journal, static_cast<long long>(found.damagedAt), found.leftOut);
    else if (found.ignoredBytes > 0)
        note("%s: a cut last record of %lld bytes is not applied", journal,
             static_cast<long long>(found.ignoredBytes));
    if (found.changes == 0) {
        note("%s holds no change to apply; %s is left as it is", journal, image);
        return session.finish();
    }
    char question[1024];
    std::snprintf(question, sizeof question,
                  "Apply %d change(s) from %s to %s and save it? What they overwrite is lost.",
                  found.changes, journal, image);
    if (!confirm(options, question))
        return ExitNotConfirmed;
    session.replaceDisk(*disk);
    // The save can still fail here, so the success line waits for ExitDone.
    const int finished = session.finish();
    if (finished == ExitDone)
        std::printf("%s: %d change(s) from %s applied and saved\n", image, found.changes, journal);
    return finished;
}
