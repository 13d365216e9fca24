// vestran-disk apply-journal: a write journal that was kept aside, applied by hand to an image.
#include <cstdio>
#include <memory>

#include "image/journal.h"
#include "tool.h"

namespace {
// Says which change after the damage is taken, as it is applied.
void tellTaken(void* context, const JournalTaken& taken) {
    // Sized at five characters a block: ", " and three digits, as in ", 159". The first number has
    // no separator, which leaves room for the terminating zero.
    char blocks[BlockCount * 5] = "";
    size_t at = 0;
    // snprintf returns the length it wanted to write, so a cut entry can carry at past the end of
    // the buffer. Testing at here stops the loop before sizeof blocks - at could wrap round to a
    // huge size.
    for (int i = 0; i < taken.count && at < sizeof blocks; ++i) {
        const int wrote = std::snprintf(blocks + at, sizeof blocks - at, "%s%d", i > 0 ? ", " : "",
                                        taken.blocks[i]);
        if (wrote < 0)
            break;
        at += static_cast<size_t>(wrote);
    }
    note("%s: taken after the damage: the change at byte %lld (sequence %u, block%s %s)",
         static_cast<const char*>(context), static_cast<long long>(taken.at),
         static_cast<unsigned>(taken.sequence), taken.count > 1 ? "s" : "", blocks);
}
} // namespace

// Works in three steps: the journal is applied to a copy of the image's disk, the result is
// reported and confirmed, and only then does the copy replace the session's disk and get saved.
// Each return before replaceDisk leaves the session's disk as openImage made it.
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
    // The last argument comes back to tellTaken as its context, which only reads it as the
    // journal's path; the const_cast is there because a context is a plain void*. These notes
    // appear before the question is asked.
    if (applyJournal(journal, *disk, found, error, sizeof error, options.afterDamage, tellTaken,
                     const_cast<char*>(journal)) != 0) {
        complain("%s", error);
        return ExitUnreadable;
    }
    // applyJournal can return 0 and still report this status, so both have to be tested before the
    // counts in found are used.
    if (found.status == RecoveryDamaged) {
        complain("%s: not a journal this program reads", journal);
        return ExitUsage;
    }
    // Changes after the damage count only when they were asked for. With 5 before it and 3 whole
    // ones after it, this is 8 with --after-damage and 5 without.
    const int applied = found.changes + (options.afterDamage ? found.leftOut : 0);
    if (found.leftOut > 0 && options.afterDamage)
        note("%s is damaged at byte %lld: the %d change(s) before it and the %d whole change(s) "
             "after it are applied",
             journal, static_cast<long long>(found.damagedAt), found.changes, found.leftOut);
    else if (found.leftOut > 0)
        note("%s is damaged at byte %lld: %d whole change(s) after it are not applied (they may "
             "depend on the damaged one; --after-damage applies them too)",
             journal, static_cast<long long>(found.damagedAt), found.leftOut);
    else if (found.ignoredBytes > 0)
        note("%s: a cut last record of %lld bytes is not applied", journal,
             static_cast<long long>(found.ignoredBytes));
    // Tested after the notes above, so a journal whose only changes lie after the damage still
    // tells the user about --after-damage before it ends here.
    if (applied == 0) {
        note("%s holds no change to apply; %s is left as it is", journal, image);
        return session.finish();
    }
    char question[1024];
    std::snprintf(question, sizeof question,
                  "Apply %d change(s) from %s to %s and save it? What they overwrite is lost.",
                  applied, journal, image);
    if (!confirm(options, question))
        return ExitNotConfirmed;
    // Must stay after the confirmation: this is the point where the changed copy becomes the disk
    // that finish works on.
    session.replaceDisk(*disk);
    const int finished = session.finish();
    // Success is printed only once finish has returned ExitDone; otherwise its exit code is passed
    // on without this line.
    if (finished == ExitDone)
        std::printf("%s: %d change(s) from %s applied and saved\n", image, applied, journal);
    return finished;
}
