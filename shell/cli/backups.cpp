// Earlier versions of an image, kept beside it in <image>.backups/ before each save replaces it.
#include "backups.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Keeps the present image file under a dated name, then deletes the oldest such files beyond a
// limit. makeBackup splits the image's name, finds a backup name not yet taken and makes a hard
// link there, or has copyFile write a copy. removeOldest then reads the folder and counts only
// names that parseGeneration accepts, so the name built in one place and the pattern parsed in the
// other must change together. Error texts are taken from errno, so reason must run before another
// call can change it.
struct Generation {
    std::string stamp; // YYYYMMDD-HHMMSS
    long number;       // the -n of a second backup within one second; 0 for none
    std::string name;
};

// <stem>-YYYYMMDD-HHMMSS[-n]<dotExt>, exactly.
bool parseGeneration(const std::string& name, const std::string& stem, const std::string& dotExt,
                     Generation& out) {
    // The 16 is the length of -YYYYMMDD-HHMMSS. This test also makes the fixed indexes into middle
    // below valid: with disk and .img a name needs at least 4 + 16 + 4 = 24 characters.
    if (name.size() < stem.size() + 16 + dotExt.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - dotExt.size(), dotExt.size(), dotExt) != 0)
        return false;
    const std::string middle =
        name.substr(stem.size(), name.size() - stem.size() - dotExt.size()); // -YYYYMMDD-HHMMSS[-n]
    if (middle[0] != '-' || middle[9] != '-')
        return false;
    for (size_t i = 1; i < 16; ++i) {
        if (i != 9 && (middle[i] < '0' || middle[i] > '9'))
            return false;
    }
    out.stamp = middle.substr(1, 15);
    out.number = 0;
    if (middle.size() > 16) {
        // Length 17 would be a dash without digits. At most 26 allows nine digits after it, so
        // strtol's result fits even a 32-bit long.
        if (middle[16] != '-' || middle.size() == 17 || middle.size() > 26)
            return false;
        for (size_t i = 17; i < middle.size(); ++i) {
            if (middle[i] < '0' || middle[i] > '9')
                return false;
        }
        out.number = std::strtol(middle.c_str() + 17, nullptr, 10);
    }
    out.name = name;
    return true;
}

std::string reason(const char* doing, const std::string& path) {
    return std::string(doing) + " " + path + ": " + std::strerror(errno);
}

// A copy that appears under its name only when whole.
bool copyFile(const std::string& from, const std::string& to, std::string& error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = reason("reading", from);
        return false;
    }
    const std::string partial = to + ".partial";
    const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        error = reason("creating", partial);
        ::close(in);
        return false;
    }
    struct stat info;
    // fchmod is not narrowed by the umask, so the copy gets the image's own permission bits. If
    // this fails, the copy is still made.
    if (fstat(in, &info) == 0)
        (void)fchmod(out, info.st_mode & 0777);
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = reason("reading", from);
            ok = false;
            break;
        }
        if (got == 0)
            break;
        // write may take only part of the buffer: after 40000 of 65536 bytes the next round writes
        // the other 25536.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                error = reason("writing", partial);
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok)
            break;
    }
    // Synced before the rename, so the final name does not come to stand for data that never
    // reached the disk.
    if (ok && fsync(out) != 0) {
        error = reason("writing", partial);
        ok = false;
    }
    // Closed in either case, but an earlier error keeps its text.
    if (::close(out) != 0 && ok) {
        error = reason("writing", partial);
        ok = false;
    }
    ::close(in);
    if (ok && ::rename(partial.c_str(), to.c_str()) != 0) {
        error = reason("naming", to);
        ok = false;
    }
    if (!ok)
        ::unlink(partial.c_str());
    return ok;
}

void removeOldest(const std::string& folder, const std::string& stem, const std::string& dotExt,
                  int keep) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<Generation> found;
    while (const dirent* entry = readdir(dir)) {
        Generation generation;
        if (parseGeneration(entry->d_name, stem, dotExt, generation))
            found.push_back(generation);
    }
    closedir(dir);
    if (static_cast<int>(found.size()) <= keep)
        return;
    // The stamp has a fixed width, so text order is time order. The number is compared as a
    // number, since as text -10 would come before -9.
    std::sort(found.begin(), found.end(), [](const Generation& a, const Generation& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.number < b.number;
    });
    // Adding keep to i avoids an unsigned subtraction. With 5 found and keep 3, indexes 0 and 1
    // go.
    for (size_t i = 0; i + static_cast<size_t>(keep) < found.size(); ++i)
        ::unlink((folder + "/" + found[i].name).c_str());
}

} // namespace

std::string utcStamp(std::time_t at) {
    struct tm utc;
    gmtime_r(&at, &utc);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return stamp;
}

int makeBackup(const std::string& image, int keep, std::time_t at, std::string& made,
               std::string& error) {
    const size_t slash = image.find_last_of('/');
    const std::string fileName = slash == std::string::npos ? image : image.substr(slash + 1);
    // The last dot counts: disk.old.img gives the stem disk.old and the extension .img.
    const size_t dot = fileName.find_last_of('.');
    // A leading dot (".disk") names a hidden file, not an extension.
    const bool hasExt = dot != std::string::npos && dot > 0;
    const std::string stem = hasExt ? fileName.substr(0, dot) : fileName;
    const std::string dotExt = hasExt ? fileName.substr(dot) : "";
    const std::string folder = image + ".backups";

    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        error = reason("making", folder);
        return -1;
    }
    const std::string stamp = utcStamp(at);
    for (int n = 0; n < 1000; ++n) {
        char suffix[16] = "";
        if (n > 0)
            std::snprintf(suffix, sizeof suffix, "-%d", n);
        const std::string path = folder + "/" + stem + "-" + stamp + suffix + dotExt;
        struct stat info;
        // lstat also sees a dangling symbolic link as a taken name. The test matters for the copy,
        // whose closing rename would replace an existing backup.
        if (::lstat(path.c_str(), &info) == 0)
            continue;
        // The file the image's name stands for, when that is a symbolic link.
        if (::linkat(AT_FDCWD, image.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            if (errno == ENOENT) {
                error = reason("keeping", image);
                return -1;
            }
            // No hard links here (another file system, a file system without
            // them, or protected links): a copy serves.
            if (!copyFile(image, path, error))
                return -1;
        }
        made = path;
        // Runs only once the new backup exists, and a failure to remove old ones does not fail the
        // backup.
        removeOldest(folder, stem, dotExt, keep);
        return 0;
    }
    // Set by hand, because all 1000 names were taken and reason needs a matching errno for its
    // text.
    errno = EEXIST;
    error = reason("naming a backup in", folder);
    return -1;
}
