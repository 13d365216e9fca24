// File access of the library on POSIX systems: whole reads, and replacing a file by rename.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../file_access.h"
#include "../zorvex.h"

namespace zorvex {

namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// The file the name stands for: rename would otherwise replace a symbolic
// link with a plain file and leave the image it points to unchanged.
std::string resolvedTarget(const char* path) {
    struct stat info;
    if (::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)) {
        char* real = ::realpath(path, nullptr);
        if (real != nullptr) {
            std::string resolved(real);
            std::free(real);
            return resolved;
        }
    }
    return path;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The replacement takes the old file's owner, group and mode, so that a
// program running as root does not turn a user's file into root's. Only
// root may give a file away; anyone may keep a group they are in. A
// courtesy, no reason to fail: the data matters more. The mode is set after
// the owner, since a change of owner clears the set-id bits.
void keepAttributes(int fd, const struct stat* old) {
    if (old == nullptr)
        return;
    if (::fchown(fd, old->st_uid, old->st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    (void)::fchmod(fd, old->st_mode & 07777);
}

std::string temporaryName(const std::string& directory) {
    static std::atomic<unsigned> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "/.zorvex-%ld-%u.tmp", static_cast<long>(::getpid()),
                  counter.fetch_add(1));
    return directory + name;
}

// A fresh file with a name in directory, holding bytes, flushed to the disk,
// closed. Where the file system allows, the bytes are written to an unnamed
// file that gets its name only once complete, so even a process killed
// part-way leaves nothing behind. Returns its name, or "" on failure with
// nothing left.
std::string writeTemporary(const std::string& directory, const uint8_t* bytes, size_t size,
                           const struct stat* old) {
#ifdef O_TMPFILE
    int fd = openRetrying(directory.c_str(), O_TMPFILE | O_WRONLY, 0666);
    if (fd >= 0) {
        bool ok = writeAll(fd, bytes, size) && ::fsync(fd) == 0;
        if (ok)
            keepAttributes(fd, old);
        std::string name;
        if (ok) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
                const std::string candidate = temporaryName(directory);
                if (::linkat(AT_FDCWD, self, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    name = candidate;
                else if (errno != EEXIST)
                    break;
            }
        }
        if (::close(fd) != 0 && !name.empty()) {
            ::unlink(name.c_str());
            return "";
        }
        if (!name.empty() || !ok)
            return name;
        // No /proc to give the file its name by: write a named one instead.
    }
#endif
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = temporaryName(directory);
        const int fd = openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return "";
        }
        bool ok = writeAll(fd, bytes, size) && ::fsync(fd) == 0;
        if (ok)
            keepAttributes(fd, old);
        if (::close(fd) != 0)
            ok = false;
        if (ok)
            return name;
        ::unlink(name.c_str());
        return "";
    }
    return "";
}

} // namespace

int regularFileSize(const char* path, uint64_t* size) {
    struct stat info;
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return ZV_ERROR_IO;
    *size = static_cast<uint64_t>(info.st_size);
    return ZV_OK;
}

int readFileHead(const char* path, uint8_t* buffer, size_t max, size_t* got) {
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0)
        return ZV_ERROR_IO;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    size_t have = 0;
    while (ok && have < max) {
        const ssize_t done = ::read(fd, buffer + have, max - have);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            ok = false;
        else if (done == 0)
            break;
        else
            have += static_cast<size_t>(done);
    }
    ::close(fd);
    if (!ok)
        return ZV_ERROR_IO;
    *got = have;
    return ZV_OK;
}

int readWholeFile(const char* path, uint8_t* buffer, uint64_t size) {
    const int fd = openRetrying(path, O_RDONLY);
    if (fd < 0)
        return ZV_ERROR_IO;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<uint64_t>(info.st_size) == size;
    uint64_t got = 0;
    while (ok && got < size) {
        const ssize_t done = ::read(fd, buffer + got, static_cast<size_t>(size - got));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            ok = false;
        else
            got += static_cast<uint64_t>(done);
    }
    // A file that grew while it was read is not the file that was identified.
    uint8_t extra;
    ssize_t more;
    do
        more = ok ? ::read(fd, &extra, 1) : 0;
    while (more < 0 && errno == EINTR);
    ::close(fd);
    return ok && more == 0 ? ZV_OK : ZV_ERROR_IO;
}

int replaceFile(const char* path, const uint8_t* bytes, size_t size) {
    const std::string target = resolvedTarget(path);
    const std::string directory = directoryOf(target);
    struct stat old;
    const bool hadFile = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const std::string temporary = writeTemporary(directory, bytes, size, hadFile ? &old : nullptr);
    if (temporary.empty())
        return ZV_ERROR_IO;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ZV_ERROR_IO;
    }
    // Make the rename itself durable; the data already is.
    const int dir = openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return ZV_OK;
}

} // namespace zorvex
