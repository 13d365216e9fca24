// Keeping the served image: the private working directory, loading, saving, backups and rescue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "options.h"

class ConsoleStatus;
class JournalKeeper;
struct Unit;

// After a failed autosave the next try comes this much later, unless the
// disk changes again.
constexpr int SaveRetrySeconds = 30;

class ImageKeeper {
  public:
    ImageKeeper(const Options& options, Unit& unit, ConsoleStatus& console)
        : options_(options), unit_(unit), console_(console) {}
    ImageKeeper(const ImageKeeper&) = delete;
    ImageKeeper& operator=(const ImageKeeper&) = delete;

    // Settles the image's path against the start directory. Call before
    // makeWorkDirectory(), which moves the process away from it. 0 or an
    // exit code (reported).
    int settlePath();
    // The image library converts through a fixed file name in the working
    // directory; a private one keeps two services started in the same
    // directory from converting through each other's file. Removes what
    // stopped instances left first. 0 or an exit code (reported).
    int makeWorkDirectory();
    void removeWorkDirectory();

    // Creates (with --create), checks that the image can be saved where it
    // is (unless --read-only) and loads it into the unit. 0 or an exit code
    // (reported).
    int load();

    // Any thread: the command worker reports each change to the disk.
    void noteChange() { changeCount_.fetch_add(1); }
    uint32_t changeCount() const { return changeCount_.load(); }
    // Whether the disk holds changes not yet in the file.
    bool pending() const;
    // Saves the disk over the image now (a backup first); false (reported,
    // with the reason) when it failed, and the changes stay pending. Read-only:
    // says that nothing is written, and returns false.
    bool save(bool exiting);
    // At exit, after the last save failed: writes the disk to a rescue file
    // and prints its path.
    void rescue();
    // At exit in read-only mode: says what is not written.
    void tellNotWritten();

    bool readOnly() const { return options_.readOnly; }
    const std::string& path() const { return imagePath_; }
    // Told of every save that succeeded.
    void setJournal(JournalKeeper* journal) { journal_ = journal; }

  private:
    void removeLeftovers();
    int checkSavable();
    void ensureWorkDirectory();
    void backUp();
    std::string saveFailureReason();
    std::string explainUnreadable();

    const Options& options_;
    Unit& unit_;
    ConsoleStatus& console_;
    std::string imagePath_;
    std::string startDirectory_; // empty when it could not be found
    std::string workBase_;
    std::string workDirectory_;
    std::atomic<uint32_t> changeCount_{0};
    uint32_t savedChanges_ = 0; // main thread only
    struct stat backedUp_ {};   // the file as it was when last backed up
    bool haveBackedUp_ = false;
    JournalKeeper* journal_ = nullptr;
};
