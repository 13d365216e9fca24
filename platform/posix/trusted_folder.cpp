// A folder read through its descriptor: O_NOFOLLOW, fstatat without following, openat.
#include "platform/trusted_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Holds one folder descriptor, taken by open after its checks and closed on reopening or
// destruction. Listing and reading go through that descriptor rather than the path, so both stay
// with the folder that was checked even if its path is later renamed or replaced. A successful
// open must therefore come before list or read.
TrustedFolder::~TrustedFolder() {
    if (fd_ >= 0)
        ::close(fd_);
}

int TrustedFolder::open(const char* path, char* error, size_t errorSize) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // O_NOFOLLOW with O_DIRECTORY: a link in the last place fails (ENOTDIR or ELOOP) instead of
    // being taken to whatever it names.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because lstat below may overwrite errno.
        const int why = errno;
        struct stat facts;
        // A missing folder has its own result and leaves error untouched.
        if (why == ENOENT)
            return TrustedFolderMissing;
        // The lstat only finds words for the refusal. When a parent in the path is the obstacle,
        // lstat fails as well, and the saved errno is reported as a failure instead.
        if ((why == ELOOP || why == ENOTDIR) && ::lstat(path, &facts) == 0) {
            std::snprintf(error, errorSize, "%s is %s", path,
                          S_ISLNK(facts.st_mode) ? "a symbolic link" : "no folder");
            return TrustedFolderRefused;
        }
        std::snprintf(error, errorSize, "opening %s: %s", path, std::strerror(why));
        return TrustedFolderFailed;
    }
    struct stat facts;
    if (::fstat(fd, &facts) != 0) {
        std::snprintf(error, errorSize, "looking at %s: %s", path, std::strerror(errno));
        ::close(fd);
        return TrustedFolderFailed;
    }
    // Checked on the open descriptor, so the facts belong to the very folder that will be used.
    if (facts.st_uid != ::geteuid() && facts.st_uid != 0) {
        std::snprintf(error, errorSize, "%s belongs to uid %u, not to the service's user", path,
                      static_cast<unsigned>(facts.st_uid));
        ::close(fd);
        return TrustedFolderRefused;
    }
    // Mode 0775 has the group write bit 0020 and is refused; 0755 has neither bit and passes.
    if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(error, errorSize, "%s is writable by others than the service (mode %04o)",
                      path, static_cast<unsigned>(facts.st_mode & 07777));
        ::close(fd);
        return TrustedFolderRefused;
    }
    // Stored only after every check, so a failed open leaves fd_ at -1.
    fd_ = fd;
    return TrustedFolderOk;
}

int TrustedFolder::list(std::vector<TrustedFile>& files, char* error, size_t errorSize) const {
    files.clear();
    // A descriptor of its own: closedir closes it, and the listing starts at the beginning.
    const int own = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = own >= 0 ? ::fdopendir(own) : nullptr;
    if (folder == nullptr) {
        std::snprintf(error, errorSize, "listing the folder: %s", std::strerror(errno));
        if (own >= 0)
            ::close(own);
        return -1;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, and
        // fstatat may have left a value there in the previous round.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr)
            break;
        struct stat facts;
        // An entry that vanished since readdir is skipped too, without failing the listing.
        if (::fstatat(fd_, entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(facts.st_mode))
            continue;
        files.push_back(TrustedFile{entry->d_name, static_cast<int64_t>(facts.st_size)});
    }
    // Taken before closedir, which may change errno.
    const int why = errno;
    ::closedir(folder);
    if (why != 0) {
        std::snprintf(error, errorSize, "listing the folder: %s", std::strerror(why));
        return -1;
    }
    return 0;
}

int TrustedFolder::read(const std::string& name, size_t limit, std::vector<uint8_t>& out,
                        char* error, size_t errorSize) const {
    out.clear();
    // A slash could lead openat out of the folder, and an absolute path would ignore fd_
    // altogether.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        std::snprintf(error, errorSize, "%.100s is no file name of the folder", name.c_str());
        return -1;
    }
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(error, errorSize, "opening %.100s: %s", name.c_str(),
                      errno == ELOOP ? "a symbolic link" : std::strerror(errno));
        return -1;
    }
    struct stat facts;
    const char* wrong = nullptr;
    if (::fstat(fd, &facts) != 0)
        wrong = std::strerror(errno);
    else if (!S_ISREG(facts.st_mode))
        wrong = "no regular file";
    else if (static_cast<uint64_t>(facts.st_size) > limit)
        wrong = "larger than a file of the folder may be";
    if (wrong != nullptr) {
        std::snprintf(error, errorSize, "%.100s: %s", name.c_str(), wrong);
        ::close(fd);
        return -1;
    }
    // The size is fixed here: bytes appended later are not read, and an empty file skips the loop
    // and succeeds.
    out.resize(static_cast<size_t>(facts.st_size));
    size_t done = 0;
    // A read may return less than asked: of 10 bytes, 6 may come first, then the next call asks
    // for 4 at offset 6.
    while (done < out.size()) {
        const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            std::snprintf(error, errorSize, "reading %.100s: %s", name.c_str(),
                          got < 0 ? std::strerror(errno) : "it became shorter while read");
            ::close(fd);
            out.clear();
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    return 0;
}
