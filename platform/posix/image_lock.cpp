// The image lock on POSIX: flock on IMAGE.lock, holding the holder's name and process id.
#include "service/image_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void holderText(int fd, const char* lockPath, char* message, int size) {
    char text[128] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got > 0) {
        text[got] = 0;
        text[strcspn(text, "\n")] = 0;
        std::snprintf(message, static_cast<size_t>(size), "%s (held by %s)", lockPath, text);
    } else {
        std::snprintf(message, static_cast<size_t>(size), "%s", lockPath);
    }
}
} // namespace

int ImageLock::acquire(const char* imagePath, const char* holder, char* message, int size) {
    release();
    const std::string path = lockPath(imagePath);
    // A holder that releases unlinks the file; one that locked the unlinked
    // file meanwhile must try again on the new one.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::snprintf(message, static_cast<size_t>(size), "making the lock %s: %s",
                          path.c_str(), std::strerror(errno));
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code == EWOULDBLOCK)
                holderText(fd, path.c_str(), message, size);
            else
                std::snprintf(message, static_cast<size_t>(size), "locking %s: %s", path.c_str(),
                              std::strerror(code));
            ::close(fd);
            return code == EWOULDBLOCK ? 1 : -1;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            char text[128];
            const int n = std::snprintf(text, sizeof text, "%s, process %ld\n", holder,
                                        static_cast<long>(getpid()));
            if (ftruncate(fd, 0) == 0 && n > 0) {
                ssize_t ignored = pwrite(fd, text, static_cast<size_t>(n), 0);
                (void)ignored;
            }
            handle_ = fd;
            path_ = path;
            return 0;
        }
        ::close(fd);
    }
    std::snprintf(message, static_cast<size_t>(size), "locking %s: it keeps changing",
                  path.c_str());
    return -1;
}

void ImageLock::release() {
    if (handle_ == -1)
        return;
    unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    path_.clear();
}

int ImageLock::heldByOther(const char* imagePath, char* message, int size) {
    const std::string path = lockPath(imagePath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int result = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        holderText(fd, path.c_str(), message, size);
        result = 1;
    }
    ::close(fd);
    return result;
}
