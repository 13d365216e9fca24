// A freshly formatted raw image file, for starting a unit without a disk of its own.
#include "blank_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "image/disk_image.h"

namespace {
int fail(char* error, size_t errorSize, const char* doing, const std::string& path) {
    const int code = errno; // callers look at it afterwards
    std::snprintf(error, errorSize, "%s %s: %s", doing, path.c_str(), std::strerror(code));
    errno = code;
    return -1;
}
} // namespace

int createBlankImage(const char* path, char* error, size_t errorSize) {
    std::unique_ptr<DiskImage> disk(new (std::nothrow) DiskImage);
    if (!disk) {
        errno = ENOMEM;
        return fail(error, errorSize, "creating", path);
    }
    for (int n = 0; n < BlockCount; ++n)
        formatBlock(*disk, n);

    // Written beside the target, then linked into place: link() refuses to
    // replace a file that appeared meanwhile, and a failed write leaves nothing.
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return fail(error, errorSize, "creating", path);
    // mkstemp makes the file private; an image gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        unlink(temporary.c_str());
        errno = saved;
        return fail(error, errorSize, "creating", path);
    }
    bool written = writeRawImage(*disk, file) == 0 && std::fflush(file) == 0 && fsync(fd) == 0;
    int saved = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        errno = saved != 0 ? saved : EIO;
        return fail(error, errorSize, "writing", path);
    }
    if (link(temporary.c_str(), path) != 0) {
        saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return fail(error, errorSize, "creating", path);
    }
    unlink(temporary.c_str());
    return 0;
}
