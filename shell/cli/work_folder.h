// The service's private working folder, where the image library converts, and the leftovers of
// stopped instances.
#pragma once

#include <string>

#include "options.h"

class ConsoleStatus;

class WorkFolder {
  public:
    WorkFolder(const Options& options, ConsoleStatus& console)
        : options_(options), console_(console) {}
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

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
    // Before a save: a cleaner of temporary files may have removed the folder.
    void ensureWorkDirectory();

    // The image as a full path.
    const std::string& path() const { return imagePath_; }
    // The library's conversion file, a full path inside the working folder.
    std::string scratch() const;
    // Where a rescue file may go, best first: systemd's state folders, the
    // image's folder, the start folder; each once, and none that goes with the
    // process (the working folder; under systemd the temporary folders, private
    // to the unit). count: how many, 0 when there is none.
    int rescueFolders(std::string* folders, int size) const;

  private:
    void removeLeftovers();

    const Options& options_;
    ConsoleStatus& console_;
    std::string imagePath_;
    std::string startDirectory_; // empty when it could not be found
    std::string workBase_;
    std::string workDirectory_;
};
