// The service's private working folder, where the image library converts, and the leftovers of stopped instances.
#include "work_folder.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console_status.h"
#include "image/disk_image.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "service/image_file.h"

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

// The PID at the start of text ("1234-..." or "1234.XXXXXX"), 0 when none.
long leadingPid(const char* text, char separator) {
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && *end == separator && pid > 0 ? pid : 0;
}

// Does in folder what a conversion does there: writes a file of size bytes
// through the durable writer, then removes it. true when that works; otherwise
// false with the step, the path and the system's text in why, and passes
// set when the reason may pass by itself (an I/O error, a full disk).
bool probeFolder(const std::string& folder, long size, std::string& why, bool& passes) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s%ld-probe.tmp", LibraryTemporaryPrefix,
                  static_cast<long>(getpid()));
    const std::string probe = folder + name;
    const std::vector<uint8_t> zeros(static_cast<size_t>(size));
    char error[FileErrorSize] = "";
    const int written =
        durableWrite(probe.c_str(), zeros.data(), zeros.size(), DurableWrite{}, error, sizeof error);
    passes = written != DurableDone && lastFileFailureMayPass();
    char ignored[FileErrorSize];
    if (written == DurableDone || written == DurableUnsynced)
        durableRemove(probe.c_str(), ignored, sizeof ignored);
    if (written != DurableDone) {
        why = error;
        return false;
    }
    return true;
}

// Whether path is folder or lies below it (both resolved).
bool within(const std::string& path, const std::string& folder) {
    if (path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

bool noSpace(int error) {
    return error == ENOSPC || error == EDQUOT;
}

} // namespace

int WorkFolder::settlePath() {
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

int WorkFolder::makeWorkDirectory() {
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
        if (noSpace(error) || error == EIO) {
            complain("making a working folder in %s: %s", base, std::strerror(error));
            return ExitImageIo;
        }
        complain("making a working directory in %s: %s", base, std::strerror(error));
        return ExitInternal;
    }
    workDirectory_ = pattern;
    // The library needs room for one working copy of the disk; without it
    // the load would fail as if the image were of an unknown format.
    std::string why;
    bool passes = false;
    if (!probeFolder(workDirectory_, RawLongImageSize, why, passes)) {
        complain("the working folder cannot hold the working copy of the disk (%ld bytes): %s",
                 RawLongImageSize, why.c_str());
        removeWorkDirectory();
        return passes ? ExitImageIo : ExitImageAccess;
    }
    return 0;
}

void WorkFolder::removeWorkDirectory() {
    if (workDirectory_.empty())
        return;
    unlink((workDirectory_ + "/" + TemporaryImageName).c_str());
    unlink((workDirectory_ + "/" + TemporaryImageName + ConvertedSuffix).c_str());
    if (chdir("/") == 0)
        rmdir(workDirectory_.c_str());
    workDirectory_.clear();
}

void WorkFolder::removeLeftovers() {
    // A killed service leaves its working folder (with a working copy of the
    // disk) and, when killed between the durable writer's link and rename, a
    // temporary file beside the image. Both carry the PID of their maker.
    int folders = 0;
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
    // What they left beside the image goes when the image's lock is held (the keeping layer).
    if (folders > 0)
        console_.show("Removed what stopped instances left: %d working folder(s) in %s", folders,
                      workBase_.c_str());
}

void WorkFolder::ensureWorkDirectory() {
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


std::string WorkFolder::scratch() const {
    return workDirectory_ + "/" + TemporaryImageName;
}

int WorkFolder::rescueFolders(std::string* folders, int size) const {
    // A rescue file must outlive the process: never the working folder, and under systemd nothing
    // in the temporary folders (TMPDIR or /tmp, and /var/tmp), which PrivateTmp= makes the unit's
    // own and deletes at its stop. One folder named twice (the state folder is also where the
    // unit starts and, by default, where the image lies) is tried once, so a refusal is said once.
    const bool underSystemd = std::getenv("INVOCATION_ID") != nullptr;
    std::vector<std::string> seen;
    int count = 0;
    auto add = [&](const std::string& folder) {
        if (folder.empty() || count >= size)
            return;
        const std::string real = realTarget(folder);
        for (const std::string& known : seen)
            if (known == real)
                return;
        if (!workDirectory_.empty() && within(real, realTarget(workDirectory_)))
            return;
        if (underSystemd && ((!workBase_.empty() && within(real, realTarget(workBase_))) ||
                             within(real, "/var/tmp")))
            return;
        seen.push_back(real);
        folders[count++] = folder;
    };
    // systemd's state folders (StateDirectory=, several separated by ':'), then beside the image,
    // then the folder the service was started from.
    if (const char* state = std::getenv("STATE_DIRECTORY")) {
        const std::string all = state;
        size_t from = 0;
        while (from <= all.size()) {
            const size_t colon = all.find(':', from);
            const size_t end = colon == std::string::npos ? all.size() : colon;
            add(all.substr(from, end - from));
            from = end + 1;
        }
    }
    add(folderOf(realTarget(imagePath_)));
    add(startDirectory_);
    return count;
}
