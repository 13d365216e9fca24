// Durable files on POSIX: whole-or-nothing writes (temporary file, fsync, rename or link, folder
// fsync), synced appends, durable renames and removals, and the failures a test can inject.
#include "platform/durable_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_system.h"

struct AppendFile {
    int fd;
    int64_t size;
    std::string path;
};

namespace {

// Every call below that touches the file system passes through here first, so
// that a test can fail any one of them as the system would.
std::atomic<int> callsMade{0};
std::atomic<int> failingCall{0};

bool injected() {
    const int call = callsMade.fetch_add(1) + 1;
    int target = failingCall.load();
    if (target == 0 || call != target || !failingCall.compare_exchange_strong(target, 0))
        return false;
    errno = EIO;
    return true;
}

int sysOpen(const char* path, int flags, mode_t mode = 0) {
    if (injected())
        return -1;
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// All of it or -1; each write(2) is a call of its own.
int sysWriteAll(int fd, const uint8_t* data, size_t length, int64_t* written = nullptr) {
    while (length > 0) {
        if (injected())
            return -1;
        const ssize_t done = ::write(fd, data, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return -1;
        if (done == 0) {
            errno = EIO;
            return -1;
        }
        data += done;
        length -= static_cast<size_t>(done);
        if (written != nullptr)
            *written += done;
    }
    return 0;
}

int sysFsync(int fd) {
    return injected() ? -1 : ::fsync(fd);
}

int sysFdatasync(int fd) {
    return injected() ? -1 : ::fdatasync(fd);
}

// The descriptor is gone either way, as with a real close that fails.
int sysClose(int fd) {
    const bool fail = injected();
    const int result = ::close(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

int sysLstat(const char* path, struct stat* info) {
    return injected() ? -1 : ::lstat(path, info);
}

int sysFstat(int fd, struct stat* info) {
    return injected() ? -1 : ::fstat(fd, info);
}

int sysRename(const char* from, const char* to) {
    return injected() ? -1 : ::rename(from, to);
}

int sysLink(const char* from, const char* to, int flags = 0) {
    return injected() ? -1 : ::linkat(AT_FDCWD, from, AT_FDCWD, to, flags);
}

int sysUnlink(const char* path) {
    return injected() ? -1 : ::unlink(path);
}

// "renaming FROM to TO: system text"; returns -1 and keeps errno.
int renameFailed(char* error, size_t errorSize, const std::string& from, const std::string& to) {
    const int code = errno;
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "renaming %s to %s: %s", from.c_str(), to.c_str(),
                      std::strerror(code));
    errno = code;
    return -1;
}

// "STEP PATH: system text"; returns -1 and keeps errno.
int failed(char* error, size_t errorSize, const char* step, const std::string& path) {
    const int code = errno;
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "%s %s: %s", step, path.c_str(), std::strerror(code));
    errno = code;
    return -1;
}

// A new, renamed or removed name lasts a power cut only once its folder is synced.
int syncFolder(const std::string& folder, char* error, size_t errorSize) {
    const int fd = sysOpen(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return failed(error, errorSize, "syncing the folder", folder);
    const int synced = sysFsync(fd);
    const int code = errno;
    ::close(fd);
    errno = code;
    return synced != 0 ? failed(error, errorSize, "syncing the folder", folder) : 0;
}

std::string nameOfPath(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const size_t slash = path.find_last_of('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end)
                                      : path.substr(slash + 1, end - slash - 1);
}

// The file a chain of symbolic links ends in, existing or not: a rename over
// the link itself would leave the file it names unchanged. info is that
// file's (st_mode 0 when there is none).
int followLinks(const std::string& path, std::string& out, struct stat& info, char* error,
                size_t errorSize) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        if (sysLstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT)
                return failed(error, errorSize, "looking at", current);
            info.st_mode = 0;
            out = current;
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) {
            out = current;
            return 0;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
        if (length < 0)
            return failed(error, errorSize, "reading the link", current);
        const std::string next(target, static_cast<size_t>(length));
        current = next[0] == '/' ? next : joinPath(folderOfPath(current), next);
    }
    errno = ELOOP;
    return failed(error, errorSize, "following the links of", path);
}

// The replacement takes the old file's owner, group and mode, so that a
// program running as root does not turn a user's file into root's. Only root
// may give a file away; anyone may keep a group they are in. A courtesy, no
// reason to fail: the data matters more. The mode comes after the owner,
// since a change of owner clears the set-id bits.
void keepAttributes(int fd, const struct stat* old) {
    if (old == nullptr)
        return;
    if (::fchown(fd, old->st_uid, old->st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    (void)::fchmod(fd, old->st_mode & 07777);
}

std::string temporaryName(const std::string& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    char tail[48];
    std::snprintf(tail, sizeof tail, "%s%ld-%u", DurableTemporaryMark,
                  static_cast<long>(::getpid()), counter.fetch_add(1));
    // Room for the tail within the longest name a folder takes.
    return joinPath(folder, "." + name.substr(0, 200) + tail);
}

// The new bytes in a file of their own in folder, synced, closed and named
// temporary. Where the system allows, the file is written without a name and
// named only once it is whole, so that even a process killed part-way leaves
// nothing behind. 0, or -1 with nothing left and the reason in error.
int writeTemporary(const std::string& folder, const std::string& name, const uint8_t* bytes,
                   size_t size, const struct stat* old, std::string& temporary, char* error,
                   size_t errorSize) {
    int fd = -1;
#ifdef O_TMPFILE
    fd = sysOpen(folder.c_str(), O_TMPFILE | O_WRONLY, 0644);
    if (fd >= 0) {
        keepAttributes(fd, old);
        temporary = temporaryName(folder, name);
        if (sysWriteAll(fd, bytes, size) != 0) {
            failed(error, errorSize, "writing", temporary);
            ::close(fd);
            return -1;
        }
        if (sysFsync(fd) != 0) {
            failed(error, errorSize, "syncing", temporary);
            ::close(fd);
            return -1;
        }
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        int linked = -1;
        for (int attempt = 0; attempt < 16; ++attempt) {
            linked = sysLink(self, temporary.c_str(), AT_SYMLINK_FOLLOW);
            if (linked == 0 || errno != EEXIST)
                break;
            temporary = temporaryName(folder, name);
        }
        if (linked != 0 && errno != ENOENT) {
            failed(error, errorSize, "naming", temporary);
            ::close(fd);
            return -1;
        }
        if (linked == 0) {
            if (sysClose(fd) != 0) {
                failed(error, errorSize, "closing", temporary);
                ::unlink(temporary.c_str());
                return -1;
            }
            return 0;
        }
        // No /proc to name the file by: it is written again with a name.
        ::close(fd);
        fd = -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // Those three: a file system or kernel without unnamed files.
        return failed(error, errorSize, "creating a file in", folder);
    }
#endif
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporaryName(folder, name);
        fd = sysOpen(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failed(error, errorSize, "creating", temporary);
    keepAttributes(fd, old);
    const char* step = nullptr;
    if (sysWriteAll(fd, bytes, size) != 0)
        step = "writing";
    else if (sysFsync(fd) != 0)
        step = "syncing";
    if (step != nullptr) {
        failed(error, errorSize, step, temporary);
        const int code = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = code;
        return -1;
    }
    if (sysClose(fd) != 0) {
        failed(error, errorSize, "closing", temporary);
        ::unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

// Gives temporary the name path only while no file has it. 0 named, 1 the
// name was taken, -1 failed (reason in error); temporary is gone in every case.
int nameIfFree(const std::string& temporary, const std::string& path, char* error,
               size_t errorSize) {
    int named = -1;
#ifdef RENAME_NOREPLACE
    // One step, and it works where hard links do not (FAT on a USB stick).
    if (injected())
        named = -1;
    else
        named = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (named == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        const int code = errno;
        if (code == EEXIST)
            failed(error, errorSize, "creating", path);
        else
            renameFailed(error, errorSize, temporary, path);
        ::unlink(temporary.c_str());
        return code == EEXIST ? 1 : -1;
    }
#endif
    // A file system without it: link(2) too refuses a name that is taken.
    named = sysLink(temporary.c_str(), path.c_str());
    const int code = errno;
    if (named != 0 && code == EEXIST)
        failed(error, errorSize, "creating", path);
    else if (named != 0)
        failed(error, errorSize, ("linking " + temporary + " to").c_str(), path);
    // Linked, the new file has both names; should this fail, the temporary
    // one stays as a leftover that durableTemporaryWriter tells.
    ::unlink(temporary.c_str());
    if (named != 0)
        return code == EEXIST ? 1 : -1;
    return 0;
}

} // namespace

int durableWrite(const char* path, const uint8_t* bytes, size_t size, const DurableWrite& how,
                 char* error, size_t errorSize) {
    if (error != nullptr && errorSize > 0)
        error[0] = 0;
    std::string target = path;
    struct stat old;
    if (how.mode == DurableCreate) {
        // Any name, a dangling link included, is taken; nothing is written then.
        if (sysLstat(path, &old) == 0) {
            errno = EEXIST;
            failed(error, errorSize, "creating", target);
            return DurableExists;
        }
        if (errno != ENOENT) {
            failed(error, errorSize, "looking at", target);
            return DurableFailed;
        }
        old.st_mode = 0;
    } else if (followLinks(path, target, old, error, errorSize) != 0) {
        return DurableFailed;
    }
    if (old.st_mode != 0 && !S_ISREG(old.st_mode)) {
        if (error != nullptr && errorSize > 0)
            std::snprintf(error, errorSize, "replacing %s: not a regular file", target.c_str());
        return DurableFailed;
    }
    const std::string folder = folderOfPath(target);
    std::string temporary;
    if (writeTemporary(folder, nameOfPath(target), bytes, size, old.st_mode != 0 ? &old : nullptr,
                       temporary, error, errorSize) != 0)
        return DurableFailed;

    if (how.beforeName != nullptr &&
        how.beforeName(how.context, temporary.c_str(), error, errorSize) != 0) {
        ::unlink(temporary.c_str());
        if (error != nullptr && errorSize > 0 && error[0] == 0)
            std::snprintf(error, errorSize, "preparing %s: refused", temporary.c_str());
        return DurableFailed;
    }

    if (how.mode == DurableCreate) {
        const int named = nameIfFree(temporary, target, error, errorSize);
        if (named != 0)
            return named > 0 ? DurableExists : DurableFailed;
    } else if (sysRename(temporary.c_str(), target.c_str()) != 0) {
        renameFailed(error, errorSize, temporary, target);
        ::unlink(temporary.c_str());
        return DurableFailed;
    }
    if (syncFolder(folder, error, errorSize) != 0)
        return DurableUnsynced;
    return DurableDone;
}

int durableRename(const char* from, const char* to, char* error, size_t errorSize) {
    if (sysRename(from, to) != 0)
        return renameFailed(error, errorSize, from, to);
    const std::string toFolder = folderOfPath(to);
    const std::string fromFolder = folderOfPath(from);
    if (syncFolder(toFolder, error, errorSize) != 0)
        return -1;
    if (fromFolder != toFolder && syncFolder(fromFolder, error, errorSize) != 0)
        return -1;
    return 0;
}

int durableRemove(const char* path, char* error, size_t errorSize) {
    if (sysUnlink(path) != 0) {
        if (errno == ENOENT)
            return 0;
        return failed(error, errorSize, "removing", path);
    }
    return syncFolder(folderOfPath(path), error, errorSize);
}

AppendFile* appendFileOpen(const char* path, char* error, size_t errorSize) {
    int fd = -1;
    bool created = false;
    // Opened first without O_CREAT, to know whether the name is new and its
    // folder must be synced.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = sysOpen(path, O_WRONLY | O_APPEND);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = sysOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        failed(error, errorSize, "opening", path);
        return nullptr;
    }
    const auto undo = [&]() {
        ::close(fd);
        // A file made here and not yet durable is not left to be appended to.
        if (created)
            ::unlink(path);
        return nullptr;
    };
    struct stat info;
    if (sysFstat(fd, &info) != 0) {
        failed(error, errorSize, "opening", path);
        return undo();
    }
    if (!S_ISREG(info.st_mode)) {
        if (error != nullptr && errorSize > 0)
            std::snprintf(error, errorSize, "%s: not a regular file", path);
        return undo();
    }
    if (created && syncFolder(folderOfPath(path), error, errorSize) != 0)
        return undo();
    try {
        return new AppendFile{fd, static_cast<int64_t>(info.st_size), path};
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        failed(error, errorSize, "opening", path);
        return undo();
    }
}

int appendFileWrite(AppendFile* file, const uint8_t* data, size_t length, char* error,
                    size_t errorSize) {
    if (sysWriteAll(file->fd, data, length, &file->size) != 0)
        return failed(error, errorSize, "writing", file->path);
    if (sysFdatasync(file->fd) != 0)
        return failed(error, errorSize, "syncing", file->path);
    return 0;
}

int64_t appendFileSize(const AppendFile* file) {
    return file->size;
}

void appendFileClose(AppendFile* file) {
    if (file == nullptr)
        return;
    ::close(file->fd);
    delete file;
}

void durableFailAt(int call) {
    failingCall.store(call > 0 ? callsMade.load() + call : 0);
}

int durableCallsMade() {
    return callsMade.load();
}
