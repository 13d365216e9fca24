// Durable journal files on POSIX: write(2) then fdatasync(2), and renames made durable by syncing
// the directory.
#include "image/journal_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Keeps journal data durable: journalFileOpen hands out an owned descriptor, journalFileAppend
// reports success only once its data is synced, and journalFileClose frees the object. The
// remaining entry points take paths and need no JournalFile. Contents are synced through the file
// itself, names through the directory that holds them. Failures leave a message in the caller's
// error buffer.
struct JournalFile {
    int fd;
};

namespace {

// Reads errno, so it has to run before any close or unlink that could overwrite it. The constant
// -1 lets callers return its result directly.
int failed(char* error, size_t errorSize, const char* what, const char* path) {
    std::snprintf(error, errorSize, "%s %s: %s", what, path, std::strerror(errno));
    return -1;
}

int writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t done = ::write(fd, data, length);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // write(2) may take only part: of 100 bytes it may accept 60, and the next round offers
        // the other 40.
        data += done;
        length -= static_cast<size_t>(done);
    }
    return 0;
}

// A new or renamed name is only durable once its directory is.
int syncDirectoryOf(const char* path) {
    std::string directory = path;
    const size_t slash = directory.rfind('/');
    // "journal" gives ".", "/journal" gives "/" and "/a/b/journal" gives "/a/b"; without the
    // middle case a file in the root would yield an empty path.
    directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : directory.substr(0, slash));
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = ::fsync(fd);
    ::close(fd);
    return result;
}

} // namespace

JournalFile* journalFileOpen(const char* path, char* error, size_t errorSize) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        failed(error, errorSize, "opening", path);
        return nullptr;
    }
    if (syncDirectoryOf(path) != 0) {
        failed(error, errorSize, "making the name durable of", path);
        ::close(fd);
        return nullptr;
    }
    JournalFile* file = new (std::nothrow) JournalFile{fd};
    if (file == nullptr) {
        std::snprintf(error, errorSize, "opening %s: out of memory", path);
        ::close(fd);
    }
    return file;
}

int journalFileAppend(JournalFile* file, const uint8_t* data, size_t length, char* error,
                      size_t errorSize) {
    // The sync runs only if the whole write succeeded, so errno belongs to the call that failed.
    // After -1, part of the data may already be in the file.
    if (writeAll(file->fd, data, length) != 0 || ::fdatasync(file->fd) != 0) {
        std::snprintf(error, errorSize, "writing the journal: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

void journalFileClose(JournalFile* file) {
    if (file == nullptr)
        return;
    ::close(file->fd);
    delete file;
}

int journalFileReplace(const char* path, const uint8_t* data, size_t length, char* error,
                       size_t errorSize) {
    // The same directory as path keeps the rename within one file system, where it swaps the name
    // atomically.
    const std::string temporary = std::string(path) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed(error, errorSize, "creating", temporary.c_str());
    // Synced before the rename, so that path does not come to name contents a crash could still
    // lose.
    if (writeAll(fd, data, length) != 0 || ::fdatasync(fd) != 0) {
        failed(error, errorSize, "writing", temporary.c_str());
        ::close(fd);
        ::unlink(temporary.c_str());
        return -1;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path) != 0) {
        failed(error, errorSize, "renaming the new journal to", path);
        ::unlink(temporary.c_str());
        return -1;
    }
    // A failure here comes after the swap: path already names the new contents.
    if (syncDirectoryOf(path) != 0)
        return failed(error, errorSize, "making the rename durable of", path);
    return 0;
}

// Returns 0 with a buffer the caller must free with delete[], 1 when the file does not exist, and
// -1 on other failures. Except on 0, data stays null and length 0.
int journalFileRead(const char* path, uint8_t** data, size_t* length, char* error,
                    size_t errorSize) {
    *data = nullptr;
    *length = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 1;
        return failed(error, errorSize, "opening", path);
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        failed(error, errorSize, "reading", path);
        ::close(fd);
        return -1;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    uint8_t* buffer = new (std::nothrow) uint8_t[size + 1];
    if (buffer == nullptr) {
        std::snprintf(error, errorSize, "reading %s: out of memory", path);
        ::close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        const ssize_t done = ::read(fd, buffer + got, size - got);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0) {
            failed(error, errorSize, "reading", path);
            delete[] buffer;
            ::close(fd);
            return -1;
        }
        // The file became shorter after fstat; length then reports the bytes actually read.
        if (done == 0)
            break;
        got += static_cast<size_t>(done);
    }
    ::close(fd);
    *data = buffer;
    *length = got;
    return 0;
}

int journalFileRemove(const char* path, char* error, size_t errorSize) {
    if (::unlink(path) != 0) {
        // A name already absent counts as removed, so repeating the call succeeds.
        if (errno == ENOENT)
            return 0;
        return failed(error, errorSize, "removing", path);
    }
    if (syncDirectoryOf(path) != 0)
        return failed(error, errorSize, "making the removal durable of", path);
    return 0;
}

int journalFileRename(const char* from, const char* to, char* error, size_t errorSize) {
    if (::rename(from, to) != 0)
        return failed(error, errorSize, "renaming", from);
    syncDirectoryOf(to);
    return 0;
}
