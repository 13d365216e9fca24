// The image lock on POSIX: an open-file-description lock on one byte of the image file itself.
#include "platform/image_lock.h"
#include "platform/file_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/lock_holder.h"

namespace {

constexpr const char* System = "posix";

struct flock lockByte(short type) {
    struct flock byte = {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = static_cast<off_t>(ImageLockOffset);
    byte.l_len = 1;
    byte.l_pid = 0; // open-file-description locks require it
    return byte;
}

std::string resolve(const char* path, char* message, size_t size) {
    char* real = realpath(path, nullptr);
    if (real == nullptr) {
        std::snprintf(message, size, "resolving %s: %s", path, std::strerror(errno));
        return std::string();
    }
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// The file for locking: for writing where it may be written, else for reading
// (its lock is then shared). O_NONBLOCK: a FIFO under the name must not hang
// the open; anything but a regular file is refused.
int openForLock(const std::string& resolved, const char* path, bool& shared, char* message,
                size_t size) {
    shared = false;
    int fd = ::open(resolved.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY || errno == EPERM)) {
        shared = true;
        fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd < 0) {
        std::snprintf(message, size, "opening %s for its lock: %s", path, std::strerror(errno));
        return -1;
    }
    struct stat facts;
    if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        std::snprintf(message, size, "locking %s: not a regular file", path);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether resolved still names the file fd is open on: a save may have
// renamed a new file over it since it was opened.
bool namesFile(int fd, const std::string& resolved) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(resolved.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The lock file's text; empty when there is none.
std::string readInfo(const std::string& info) {
    const int fd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    char text[256];
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// The refusal, naming the holder when its lock file names a live one.
void heldText(const char* path, const std::string& resolved, char* message, size_t size) {
    const std::string text = readInfo(resolved + ImageLockInfoSuffix);
    LockHolder holder;
    const bool known = parseLockHolder(text.c_str(), holder) &&
                       (!lockHolderOn(holder, System) || processAlive(holder.process));
    lockHeldText(path, known ? &holder : nullptr, message, size);
}

} // namespace

int ImageLock::acquire(const char* imagePath, const char* holder, char* message, size_t size) {
    release();
    // A save renames a new file over the image: one that was opened just
    // before is locked in vain and tried again on the new one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string resolved = resolve(imagePath, message, size);
        if (resolved.empty())
            return -1;
        bool shared = false;
        const int fd = openForLock(resolved, imagePath, shared, message, size);
        if (fd < 0)
            return -1;
        struct flock byte = lockByte(shared ? F_RDLCK : F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &byte) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EAGAIN || code == EACCES) {
                heldText(imagePath, resolved, message, size);
                return 1;
            }
            std::snprintf(message, size, "locking %s: %s", imagePath, std::strerror(code));
            return -1;
        }
        if (!namesFile(fd, resolved)) {
            ::close(fd);
            continue;
        }
        handle_ = fd;
        resolved_ = resolved;
        token_ = newLockToken(System);
        if (holder == nullptr)
            return 0;
        LockHolder me;
        me.name = holder;
        me.process = thisProcessId();
        me.token = token_;
        const std::string line = lockHolderLine(me) + "\n";
        // The lock file only names the holder: one that cannot be written
        // (a read-only folder) leaves the lock as good.
        const std::string info = resolved + ImageLockInfoSuffix;
        const int out =
            ::open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (out >= 0) {
            if (write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
                info_ = info;
            ::close(out);
        }
        return 0;
    }
    std::snprintf(message, size, "locking %s: its file keeps being replaced", imagePath);
    return -1;
}

int ImageLock::adopt(const char* temporaryPath, char* message, size_t size) {
    if (handle_ == -1) {
        std::snprintf(message, size, "locking %s: the image's lock is not held", temporaryPath);
        return -1;
    }
    return adoptOrTake(temporaryPath, message, size);
}

int ImageLock::adoptOrTake(const char* temporaryPath, char* message, size_t size) {
    adopted(false);
    const int fd = ::open(temporaryPath, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        std::snprintf(message, size, "opening %s for its lock: %s", temporaryPath,
                      std::strerror(errno));
        return -1;
    }
    struct flock byte = lockByte(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &byte) != 0) {
        std::snprintf(message, size, "locking %s: %s", temporaryPath, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    pending_ = fd;
    return 0;
}

void ImageLock::adopted(bool named) {
    if (pending_ == -1)
        return;
    if (named) {
        // The new file has the name: the old one's lock is no longer needed.
        if (handle_ != -1)
            ::close(static_cast<int>(handle_));
        handle_ = pending_;
    } else {
        ::close(static_cast<int>(pending_));
    }
    pending_ = -1;
}

void ImageLock::release() {
    adopted(false);
    if (handle_ == -1)
        return;
    // While the lock is still held, no other holder can have written the
    // lock file since; one that carries another token is someone else's.
    if (!info_.empty()) {
        LockHolder written;
        if (parseLockHolder(readInfo(info_).c_str(), written) && written.token == token_)
            unlink(info_.c_str());
    }
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    resolved_.clear();
    info_.clear();
    token_.clear();
}

namespace {
void factsOf(const struct stat& file, LockedFileFacts* out) {
    if (out == nullptr)
        return;
    out->present = true;
    out->regular = S_ISREG(file.st_mode);
    out->size = static_cast<int64_t>(file.st_size);
    out->modifiedUtc = static_cast<int64_t>(file.st_mtime);
    out->volume = static_cast<uint64_t>(file.st_dev);
    out->fileId = static_cast<uint64_t>(file.st_ino);
}
} // namespace

int ImageLock::stillNamed(LockedFileFacts* held, LockedFileFacts* named) const {
    struct stat mine, now;
    if (handle_ == -1 || fstat(static_cast<int>(handle_), &mine) != 0)
        return -1;
    factsOf(mine, held);
    if (stat(resolved_.c_str(), &now) != 0)
        return errno == ENOENT ? 0 : -1;
    factsOf(now, named);
    return mine.st_dev == now.st_dev && mine.st_ino == now.st_ino ? 1 : 0;
}

bool ImageLock::held() const {
    return handle_ != -1;
}

int ImageLock::heldByOther(const char* imagePath, char* message, size_t size) {
    char ignored[512];
    const std::string resolved = resolve(imagePath, ignored, sizeof ignored);
    if (resolved.empty())
        return 0;
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    // Asking for a write lock shows every holder, shared ones too.
    struct flock byte = lockByte(F_WRLCK);
    const bool held = fcntl(fd, F_OFD_GETLK, &byte) == 0 && byte.l_type != F_UNLCK;
    ::close(fd);
    if (held)
        heldText(imagePath, resolved, message, size);
    return held ? 1 : 0;
}
