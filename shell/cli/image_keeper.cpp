// Keeping the served image: the private working directory, loading, saving and what is pending.
#include "image_keeper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blank_image.h"
#include "console_status.h"
#include "service/image_file.h"
#include "service/unit.h"

void ImageKeeper::settlePath() {
    imagePath_ = absolutePath(options_.image);
}

bool ImageKeeper::makeWorkDirectory() {
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == 0)
        base = "/tmp";
    std::string pattern = std::string(base) + "/vestran-emu.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
        complain("making a working directory in %s: %s", base, std::strerror(errno));
        return false;
    }
    workDirectory_ = pattern;
    return true;
}

void ImageKeeper::removeWorkDirectory() {
    if (workDirectory_.empty())
        return;
    unlink((workDirectory_ + "/" + TemporaryImageName).c_str());
    if (chdir("/") == 0)
        rmdir(workDirectory_.c_str());
    workDirectory_.clear();
}

int ImageKeeper::load() {
    if (imagePath_.size() >= LoadedImagePathSize) {
        complain("%s: path too long", options_.image);
        return ExitUsage;
    }
    struct stat info;
    if (stat(imagePath_.c_str(), &info) != 0 && errno == ENOENT && options_.create) {
        char error[512];
        if (createBlankImage(imagePath_.c_str(), error, sizeof error) == 0) {
            console_.show("Created %s (formatted, 409600 bytes)", imagePath_.c_str());
        } else if (errno != EEXIST) { // one made meanwhile is simply loaded
            complain("%s", error);
            return ExitImageAccess;
        }
    }
    const int fd = ::open(imagePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        complain("%s: %s%s", imagePath_.c_str(), std::strerror(errno),
                 errno == ENOENT && !options_.create ? " (--create makes a formatted image)" : "");
        return ExitImageAccess;
    }
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) {
        complain("%s: not a regular file", imagePath_.c_str());
        return ExitImageAccess;
    }
    if (access(imagePath_.c_str(), W_OK) != 0)
        complain("%s: %s; changes will not be saved", imagePath_.c_str(), std::strerror(errno));

    console_.show("Loading %s...", imagePath_.c_str());
    if (loadImage(unit_, imagePath_.c_str()) < 0) {
        console_.showStatus("Loading error !");
        complain("%s: not an image format the image library reads", imagePath_.c_str());
        return ExitImageFormat;
    }
    std::snprintf(unit_.loadedImagePath, sizeof unit_.loadedImagePath, "%s", imagePath_.c_str());
    console_.showStatus("Loading done...");
    unit_.imageLoaded = FlagSet;
    return 0;
}

bool ImageKeeper::pending() const {
    return unit_.imageModified != FlagClear || changeCount_.load() != savedChanges_;
}

bool ImageKeeper::save(bool exiting) {
    // A command still running changes the disk after this save has copied
    // it; it reports the change when it ends, and that change counts as
    // pending again.
    const uint32_t changes = changeCount_.load();
    console_.show("Saving %s...", fileNamePart(unit_.loadedImagePath));
    if (saveImage(unit_, unit_.loadedImagePath) != 0) {
        console_.showStatus("Saving error !");
        if (exiting)
            complain("%s: changes not saved", unit_.loadedImagePath);
        else
            complain("%s: changes not saved; they stay in memory, next try in %d s or on SIGUSR1",
                     unit_.loadedImagePath, SaveRetrySeconds);
        unit_.imageModified = FlagSet;
        return false;
    }
    savedChanges_ = changes;
    console_.showStatus("Disk changes saved...");
    return true;
}
