// Keeping the served image: the private working directory, loading, saving, backups and rescue.
#include "image_keeper.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "blank_image.h"
#include "console_status.h"
#include "image/disk_image.h"
#include "image/file_name.h"
#include "journal_keeper.h"
#include "keeping/backups.h"
#include "platform/durable_file.h"
#include "service/image_file.h"
#include "service/unit.h"
#include "zorvex_blocks.h"

namespace {

const char* const WorkPrefix = "vestran-emu-";         // vestran-emu-<pid>.XXXXXX
const char* const LibraryTemporaryPrefix = ".zorvex-"; // .zorvex-<pid>-<n>.tmp, beside the image

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a name stands for, as the library replaces it.
std::string realTarget(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return path;
    std::string resolved = real;
    std::free(real);
    return resolved;
}

bool processAlive(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The PID at the start of text ("1234-..." or "1234.XXXXXX"), 0 when none.
long leadingPid(const char* text, char separator) {
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && *end == separator && pid > 0 ? pid : 0;
}

bool writeZeros(int fd, long size) {
    static const char zeros[65536] = {};
    while (size > 0) {
        const size_t chunk =
            size < static_cast<long>(sizeof zeros) ? static_cast<size_t>(size) : sizeof zeros;
        const ssize_t done = ::write(fd, zeros, chunk);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        size -= done;
    }
    return true;
}

// Does in folder what a save does there: creates a file, fills it with size
// bytes, flushes it and renames it. true when all of that works; otherwise
// false with the OS text and the path in why, and nothing left behind.
bool probeFolder(const std::string& folder, long size, std::string& why) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s%ld-probe.tmp", LibraryTemporaryPrefix,
                  static_cast<long>(getpid()));
    const std::string first = folder + name;
    const std::string second = first + ".renamed";
    const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("creating a file in ") + folder + ": " + std::strerror(errno);
        return false;
    }
    bool ok = writeZeros(fd, size) && fsync(fd) == 0;
    const int written = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        why = std::string("writing ") + std::to_string(size) + " bytes in " + folder + ": " +
              std::strerror(written != 0 ? written : errno);
        ::unlink(first.c_str());
        return false;
    }
    if (::rename(first.c_str(), second.c_str()) != 0) {
        why = std::string("renaming a file in ") + folder + ": " + std::strerror(errno);
        ::unlink(first.c_str());
        return false;
    }
    ::unlink(second.c_str());
    return true;
}

// A new file at path holding the disk in the library's lossless format (every
// block at its own length, so any disk a controller made is kept), flushed,
// appearing only when whole. false with the OS text and the path in why.
bool writeLossless(const std::string& path, const DiskImage& disk, std::string& why) {
    const std::string partial = path + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = partial + ": " + std::strerror(errno);
        return false;
    }
    int failure = 0;
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        failure = errno;
        ::close(fd);
    } else {
        errno = 0;
        if (writeBlocksImage(disk, file) != 0)
            failure = errno != 0 ? errno : EIO;
        else if (fsync(fd) != 0)
            failure = errno;
        if (std::fclose(file) != 0 && failure == 0)
            failure = errno;
    }
    if (failure == 0 && ::rename(partial.c_str(), path.c_str()) != 0)
        failure = errno;
    if (failure != 0) {
        why = path + ": " + std::strerror(failure);
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

bool noSpace(int error) {
    return error == ENOSPC || error == EDQUOT;
}

} // namespace

int ImageKeeper::settlePath() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        startDirectory_ = cwd;
    if (!absolutePath(options_.image, imagePath_)) {
        complain("%s: a relative path, but the folder the service was started from cannot be "
                 "found (%s); give IMAGE as a full path",
                 options_.image, std::strerror(errno));
        return ExitUsage;
    }
    return 0;
}

int ImageKeeper::makeWorkDirectory() {
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == 0)
        base = "/tmp";
    workBase_ = base;
    removeLeftovers();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "/%s%ld.XXXXXX", WorkPrefix, static_cast<long>(getpid()));
    std::string pattern = workBase_ + prefix;
    if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
        const int error = errno;
        if (noSpace(error)) {
            complain("no space in %s for a working folder: %s", base, std::strerror(error));
            return ExitImageAccess;
        }
        complain("making a working directory in %s: %s", base, std::strerror(error));
        return ExitInternal;
    }
    workDirectory_ = pattern;
    // The library needs room for one working copy of the disk; without it
    // the load would fail as if the image were of an unknown format.
    std::string why;
    if (!probeFolder(workDirectory_, RawLongImageSize, why)) {
        complain("no space for the working copy of the disk (%ld bytes): %s", RawLongImageSize,
                 why.c_str());
        removeWorkDirectory();
        return ExitImageAccess;
    }
    return 0;
}

void ImageKeeper::removeWorkDirectory() {
    if (workDirectory_.empty())
        return;
    unlink((workDirectory_ + "/" + TemporaryImageName).c_str());
    if (chdir("/") == 0)
        rmdir(workDirectory_.c_str());
    workDirectory_.clear();
}

void ImageKeeper::removeLeftovers() {
    // A killed service leaves its working folder (with a working copy of the
    // disk) and, when killed between the durable writer's link and rename, a
    // temporary file beside the image. Both carry the PID of their maker.
    int folders = 0;
    int files = 0;
    if (DIR* dir = opendir(workBase_.c_str())) {
        const size_t prefix = std::strlen(WorkPrefix);
        while (const dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, WorkPrefix, prefix) != 0)
                continue;
            const long pid = leadingPid(entry->d_name + prefix, '.');
            if (pid == 0 || processAlive(pid))
                continue;
            // Only what a service puts there: its working copy and the
            // library's temporary files; a folder holding more stays.
            const std::string folder = workBase_ + "/" + entry->d_name;
            if (DIR* inside = opendir(folder.c_str())) {
                while (const dirent* file = readdir(inside)) {
                    if (std::strcmp(file->d_name, TemporaryImageName) == 0 ||
                        std::strncmp(file->d_name, LibraryTemporaryPrefix,
                                     std::strlen(LibraryTemporaryPrefix)) == 0 ||
                        durableTemporaryWriter(file->d_name) != 0)
                        unlink((folder + "/" + file->d_name).c_str());
                }
                closedir(inside);
            }
            if (rmdir(folder.c_str()) == 0)
                ++folders;
        }
        closedir(dir);
    }
    const std::string imageFolder = folderOf(realTarget(imagePath_));
    if (DIR* dir = opendir(imageFolder.c_str())) {
        const size_t prefix = std::strlen(LibraryTemporaryPrefix);
        while (const dirent* entry = readdir(dir)) {
            const size_t length = std::strlen(entry->d_name);
            // The durable writer's, and those of versions before it.
            long pid = durableTemporaryWriter(entry->d_name);
            if (pid == 0 &&
                (std::strncmp(entry->d_name, LibraryTemporaryPrefix, prefix) != 0 || length < 5 ||
                 (std::strcmp(entry->d_name + length - 4, ".tmp") != 0 &&
                  std::strstr(entry->d_name, ".tmp.") == nullptr)))
                continue;
            if (pid == 0)
                pid = leadingPid(entry->d_name + prefix, '-');
            if (pid == 0 || processAlive(pid))
                continue;
            if (unlink((imageFolder + "/" + entry->d_name).c_str()) == 0)
                ++files;
        }
        closedir(dir);
    }
    if (folders > 0 || files > 0)
        console_.show("Removed what stopped instances left: %d working folder(s) in %s, %d "
                      "temporary file(s) in %s",
                      folders, workBase_.c_str(), files, imageFolder.c_str());
}

int ImageKeeper::checkSavable() {
    const std::string target = realTarget(imagePath_);
    struct stat info;
    if (stat(target.c_str(), &info) != 0)
        return 0; // reported by the load
    // Checked on the mode bits, not with access(): root may write anything,
    // but a file without write permission is one its owner means to keep.
    if ((info.st_mode & 0222) == 0) {
        complain("%s: the file has no write permission (mode %04o), so the service will not "
                 "replace it; give it write permission, or serve it with --read-only",
                 imagePath_.c_str(), static_cast<unsigned>(info.st_mode & 07777));
        return ExitImageAccess;
    }
    if (access(target.c_str(), W_OK) != 0 && errno != EROFS) {
        complain("%s: %s, so changes could not be saved; serve it with --read-only",
                 imagePath_.c_str(), std::strerror(errno));
        return ExitImageAccess;
    }
    std::string why;
    if (!probeFolder(folderOf(target), 0, why)) {
        // Under systemd a folder is read-only when the unit's sandbox does
        // not list it, whatever its permissions say.
        const bool sandboxed = std::getenv("INVOCATION_ID") != nullptr &&
                               why.find(std::strerror(EROFS)) != std::string::npos;
        complain("%s cannot be saved where it is: %s (a save writes a new file beside the image "
                 "and renames it); %s",
                 imagePath_.c_str(), why.c_str(),
                 sandboxed ? "let the service write the folder with ReadWritePaths= in a drop-in "
                             "(systemctl edit; see deploy.md), or serve it with --read-only"
                           : "serve it with --read-only");
        return ExitImageAccess;
    }
    return 0;
}

std::string ImageKeeper::explainUnreadable() {
    struct stat info;
    if (stat(imagePath_.c_str(), &info) != 0)
        return std::string("not an image format the image library reads (") + std::strerror(errno) +
               ")";
    char text[256];
    if (info.st_size == RawShortImageSize || info.st_size == RawLongImageSize)
        std::snprintf(text, sizeof text,
                      "the image library could not read it (%lld bytes, the size of a raw image)",
                      static_cast<long long>(info.st_size));
    else
        std::snprintf(text, sizeof text,
                      "not an image format the image library reads: %lld bytes, and a raw image "
                      "has %ld or %ld bytes",
                      static_cast<long long>(info.st_size), RawShortImageSize, RawLongImageSize);
    return text;
}

int ImageKeeper::load() {
    if (imagePath_.size() >= LoadedImagePathSize) {
        complain("%s: path too long", options_.image);
        return ExitUsage;
    }
    struct stat info;
    if (stat(imagePath_.c_str(), &info) != 0 && errno == ENOENT && options_.create) {
        char error[512];
        if (options_.readOnly) {
            complain("%s does not exist, and --read-only does not create it", imagePath_.c_str());
            return ExitImageAccess;
        }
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
    if (!options_.readOnly) {
        const int refused = checkSavable();
        if (refused != 0)
            return refused;
    }

    console_.show("Loading %s...", imagePath_.c_str());
    if (loadImage(unit_, imagePath_.c_str()) < 0) {
        console_.showStatus("Loading error !");
        complain("%s: %s", imagePath_.c_str(), explainUnreadable().c_str());
        return ExitImageFormat;
    }
    std::snprintf(unit_.loadedImagePath, sizeof unit_.loadedImagePath, "%s", imagePath_.c_str());
    console_.showStatus("Loading done...");
    serveDisk(unit_);
    if (options_.readOnly)
        complain("%s is served read-only: the controller's changes stay in memory and will not "
                 "be written",
                 imagePath_.c_str());
    return 0;
}

bool ImageKeeper::pending() const {
    return unit_.imageModified != FlagClear || changeCount_.load() != savedChanges_;
}

void ImageKeeper::ensureWorkDirectory() {
    // A cleaner of temporary files may remove an idle folder; without it
    // every save would fail from then on.
    struct stat info;
    if (stat(workDirectory_.c_str(), &info) != 0 && errno == ENOENT) {
        if (mkdir(workDirectory_.c_str(), 0700) == 0)
            console_.show("Working folder %s was removed; made it again", workDirectory_.c_str());
        else
            complain("making the working folder %s again: %s", workDirectory_.c_str(),
                     std::strerror(errno));
    }
    // Also when it exists: a folder made again under the same name is not
    // the one the process was in.
    if (chdir(workDirectory_.c_str()) != 0)
        complain("entering the working folder %s: %s", workDirectory_.c_str(),
                 std::strerror(errno));
}

void ImageKeeper::backUp() {
    if (!options_.backups)
        return;
    struct stat info;
    if (stat(imagePath_.c_str(), &info) != 0)
        return; // nothing to keep
    // A save that failed leaves the file as it was: it is backed up already.
    if (haveBackedUp_ && info.st_dev == backedUp_.st_dev && info.st_ino == backedUp_.st_ino &&
        info.st_size == backedUp_.st_size && info.st_mtim.tv_sec == backedUp_.st_mtim.tv_sec &&
        info.st_mtim.tv_nsec == backedUp_.st_mtim.tv_nsec)
        return;
    BackupReport report;
    if (makeBackup(imagePath_, options_.keeping, std::time(nullptr), report) != 0) {
        complain("%s: no backup made (%s); saving anyway", imagePath_.c_str(),
                 report.error.c_str());
        return;
    }
    for (const std::string& warning : report.warnings)
        complain("%s: backup %s: %s", imagePath_.c_str(), report.made.c_str(), warning.c_str());
    backedUp_ = info;
    haveBackedUp_ = true;
}

std::string ImageKeeper::saveFailureReason() {
    const std::string target = realTarget(imagePath_);
    struct stat info;
    if (stat(target.c_str(), &info) == 0 && (info.st_mode & 0222) == 0)
        return target + ": the file has no write permission";
    long size;
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        size = rawImageSize(*unit_.disk);
    }
    std::string why;
    if (!probeFolder(folderOf(target), size, why))
        return why;
    if (!probeFolder(workDirectory_, size, why))
        return why;
    if (size != RawShortImageSize && size != RawLongImageSize) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "the disk's blocks now take %ld bytes, a mix of lengths that the image's "
                      "format cannot hold (a raw image has %ld or %ld bytes)",
                      size, RawShortImageSize, RawLongImageSize);
        return text;
    }
    // The save's own reason, when the file, the folders and the layout tell nothing.
    if (unit_.saveFailure[0] != '\0')
        return unit_.saveFailure;
    return "the image library could not write the disk in the image's format";
}

bool ImageKeeper::save(bool exiting) {
    if (options_.readOnly) {
        complain("%s is served read-only: the changes stay in memory and are not written",
                 imagePath_.c_str());
        return false;
    }
    ensureWorkDirectory();
    backUp();
    // A command still running changes the disk after this save has copied
    // it; it reports the change when it ends, and that change counts as
    // pending again.
    const uint32_t changes = changeCount_.load();
    console_.show("Saving %s...", fileNamePart(unit_.loadedImagePath));
    if (saveImage(unit_, unit_.loadedImagePath) != 0) {
        console_.showStatus("Saving error !");
        const std::string why = saveFailureReason();
        if (exiting)
            complain("%s: changes not saved: %s", unit_.loadedImagePath, why.c_str());
        else
            complain("%s: changes not saved: %s; they stay in memory, next try in %d s or on "
                     "SIGUSR1",
                     unit_.loadedImagePath, why.c_str(), SaveRetrySeconds);
        return false;
    }
    savedChanges_ = changes;
    if (journal_ != nullptr)
        journal_->saved();
    console_.showStatus("Disk changes saved...");
    return true;
}

void ImageKeeper::tellNotWritten() {
    complain("%s is served read-only: the changes made since the start are not written",
             imagePath_.c_str());
}

void ImageKeeper::rescue() {
    const std::string fileName = fileNamePart(imagePath_.c_str());
    const size_t dot = fileName.find_last_of('.');
    const std::string stem =
        dot != std::string::npos && dot > 0 ? fileName.substr(0, dot) : fileName;
    const std::string name = stem + "-rescue-" + utcStamp(std::time(nullptr)) + LosslessExtension;

    // Where systemd keeps the service's state, else where it was started;
    // failing those, beside the image or in the temporary folder.
    std::string folders[4];
    int count = 0;
    if (const char* state = std::getenv("STATE_DIRECTORY")) {
        std::string first = state;
        first = first.substr(0, first.find(':'));
        if (!first.empty())
            folders[count++] = first;
    }
    if (!startDirectory_.empty())
        folders[count++] = startDirectory_;
    folders[count++] = folderOf(realTarget(imagePath_));
    folders[count++] = workBase_;

    // Written here rather than through the library: a rescue must not
    // depend on the working folder, which may be what failed. From a copy,
    // so that the disk is not held while the file is written.
    DiskImage* copy = new (std::nothrow) DiskImage;
    if (copy == nullptr) {
        complain("no rescue file could be written (out of memory): the changes are lost");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(unit_.diskLock);
        *copy = *unit_.disk;
    }
    const long size = ZV_BLOCKS_DATA_OFFSET + rawImageSize(*copy);
    for (int i = 0; i < count; ++i) {
        const std::string path = folders[i] + "/" + name;
        std::string why;
        if (!writeLossless(path, *copy, why)) {
            complain("rescue file %s", why.c_str());
            continue;
        }
        complain("the changes are saved in the rescue file %s (%s format, %ld bytes; vestran-emu "
                 "serves it as it is)",
                 path.c_str(), LosslessFormatName, size);
        delete copy;
        return;
    }
    delete copy;
    complain("no rescue file could be written: the changes are lost");
}
