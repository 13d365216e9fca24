// Keeping the served image: the private working directory, loading, saving and what is pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "options.h"

class ConsoleStatus;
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
    // makeWorkDirectory(), which moves the process away from it.
    void settlePath();
    // The image library converts through a fixed file name in the working
    // directory; a private one keeps two services started in the same
    // directory from converting through each other's file. false when it
    // could not be made (reported).
    bool makeWorkDirectory();
    void removeWorkDirectory();

    // Creates (with --create) and loads the image into the unit. 0 or an
    // exit code (reported).
    int load();

    // Any thread: the command worker reports each change to the disk.
    void noteChange() { changeCount_.fetch_add(1); }
    uint32_t changeCount() const { return changeCount_.load(); }
    // Whether the disk holds changes not yet in the file.
    bool pending() const;
    // Saves the disk over the image now; false (reported) when it failed,
    // and the changes stay pending.
    bool save(bool exiting);

    const std::string& path() const { return imagePath_; }

  private:
    const Options& options_;
    Unit& unit_;
    ConsoleStatus& console_;
    std::string imagePath_;
    std::string workDirectory_;
    std::atomic<uint32_t> changeCount_{0};
    uint32_t savedChanges_ = 0; // main thread only
};
