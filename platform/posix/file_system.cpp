// Files and folders on POSIX: what a path is (stat), reading a regular file without blocking on a
// FIFO, listing and making folders.
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <csignal>

// Wraps the system's file calls so that callers get plain results and a ready message instead of
// errno. A regular file is read through a heap object that owns one descriptor: readFileOpen makes
// it, readFileRead advances through it, and readFileClose ends both. Failures go into the caller's
// buffer as a step, a path and the system's text. The path helpers work on text alone and never
// touch the disk. The calls share nothing but errno, which lastFileFailureMayPass reads, so it has
// to be asked right after the failure.
struct ReadFile {
    int fd;
    std::string path; // for the messages
};

namespace {

// The code comes as an argument because a close between the failing call and the message may
// change errno. A null or zero-sized buffer only drops the text; the result is -1 either way.
int failed(char* error, size_t errorSize, const char* step, const char* path, int code) {
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "%s %s: %s", step, path, std::strerror(code));
    return -1;
}

FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode))
        return FileRegular;
    if (S_ISDIR(mode))
        return FileDirectory;
    return FileOther;
}

// For "PATH: not a regular file (a FIFO)".
const char* kindName(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

int notRegular(char* error, size_t errorSize, const char* path, mode_t mode) {
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "%s: not a regular file (%s)", path, kindName(mode));
    return -1;
}

int syncFolder(const std::string& folder, char* error, size_t errorSize) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed(error, errorSize, "syncing the folder", folder.c_str(), errno);
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return failed(error, errorSize, "syncing the folder", folder.c_str(), code);
    }
    ::close(fd);
    return 0;
}

} // namespace

// A missing name is no failure: the result is 0 and out keeps its defaults. ENOTDIR counts as
// missing too, as for "a/b" where a is a regular file. stat follows links, so the facts are the
// target's and a dangling link reads as missing.
int fileFacts(const char* path, FileFacts& out, char* error, size_t errorSize) {
    out = FileFacts();
    struct stat info;
    if (::stat(path, &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;
        return failed(error, errorSize, "looking at", path, errno);
    }
    out.kind = kindOf(info.st_mode);
    out.size = static_cast<int64_t>(info.st_size);
    out.volume = static_cast<uint64_t>(info.st_dev);
    out.fileId = static_cast<uint64_t>(info.st_ino);
    out.links = static_cast<uint32_t>(info.st_nlink);
    // True when owner, group or others have a write bit: 0644 & 0222 is 0200, 0444 & 0222 is 0. It
    // does not tell whether this process may write.
    out.writable = (info.st_mode & 0222) != 0;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    out.mode = static_cast<uint32_t>(info.st_mode & 07777);
    return 0;
}

std::string resolvedPath(const char* path, char* error, size_t errorSize) {
    // With a null buffer realpath allocates the result, which must go back through free. A
    // resolved path starts with a slash, so an empty string can only mean failure.
    char* real = ::realpath(path, nullptr);
    if (real == nullptr) {
        failed(error, errorSize, "resolving", path, errno);
        return std::string();
    }
    std::string resolved(real);
    std::free(real);
    return resolved;
}

ReadFile* readFileOpen(const char* path, char* error, size_t errorSize) {
    // Looked at before it is opened: opening a FIFO with no writer blocks, and
    // opening a device can act on it (a tape rewinds, a modem line hangs up).
    struct stat info;
    if (::stat(path, &info) != 0) {
        failed(error, errorSize, "opening", path, errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        notRegular(error, errorSize, path, info.st_mode);
        return nullptr;
    }
    // Non-blocking in case the name was changed to a FIFO since the stat.
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failed(error, errorSize, "opening", path, errno);
        return nullptr;
    }
    if (::fstat(fd, &info) != 0) {
        failed(error, errorSize, "opening", path, errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        notRegular(error, errorSize, path, info.st_mode);
        ::close(fd);
        return nullptr;
    }
    // Only O_NONBLOCK is cleared; the other status flags are written back as they were.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        failed(error, errorSize, "opening", path, errno);
        ::close(fd);
        return nullptr;
    }
    ReadFile* file = nullptr;
    try {
        file = new ReadFile{fd, path};
    } catch (const std::bad_alloc&) {
        failed(error, errorSize, "opening", path, ENOMEM);
        ::close(fd);
    }
    return file;
}

// May return fewer bytes than asked for, and 0 at the end of the file, so a caller wanting a full
// buffer has to loop.
long readFileRead(ReadFile* file, uint8_t* buffer, size_t size, char* error, size_t errorSize) {
    ssize_t got;
    do
        got = ::read(file->fd, buffer, size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return failed(error, errorSize, "reading", file->path.c_str(), errno);
    return static_cast<long>(got);
}

void readFileClose(ReadFile* file) {
    if (file == nullptr)
        return;
    ::close(file->fd);
    delete file;
}

// Asks the open descriptor, so the answer is for the file being read even if its name now leads
// elsewhere. path serves only the message.
int64_t readFileSize(ReadFile* file, const char* path, char* error, size_t errorSize) {
    struct stat info;
    if (::fstat(file->fd, &info) != 0) {
        failed(error, errorSize, "reading", path, errno);
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

int listFolder(const char* folder, std::vector<std::string>& names, char* error, size_t errorSize) {
    names.clear();
    DIR* dir = ::opendir(folder);
    if (dir == nullptr)
        return failed(error, errorSize, "listing", folder, errno);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) {
        // A listing cut short by an error is not handed out as if it were whole.
        names.clear();
        return failed(error, errorSize, "listing", folder, code);
    }
    std::sort(names.begin(), names.end());
    return 0;
}

int makeFolder(const char* folder, char* error, size_t errorSize) {
    if (::mkdir(folder, 0777) != 0) {
        const int code = errno;
        struct stat info;
        // This stat may overwrite errno, hence the saved code. A folder already there, or a link
        // to one, counts as success.
        if (code == EEXIST && ::stat(folder, &info) == 0 && S_ISDIR(info.st_mode))
            return 0;
        return failed(error, errorSize, "making the folder", folder, code);
    }
    // The new folder's name lives in its parent.
    return syncFolder(folderOfPath(folder), error, errorSize);
}

int freeRoom(const char* path, int64_t& bytes, char* error, size_t errorSize) {
    struct statvfs facts;
    if (::statvfs(path, &facts) != 0)
        return failed(error, errorSize, "asking for the free room of", path, errno);
    // What an unprivileged writer may use: root's reserve is not the service's.
    bytes = static_cast<int64_t>(facts.f_bavail) * static_cast<int64_t>(facts.f_frsize);
    return 0;
}

// Trailing and doubled slashes are skipped: for "a//b/" end drops from 5 to 4, the last slash
// before it is at 2, and cut moves back to 1, giving "a". "/a" gives "/", while "a" and the empty
// path give ".".
std::string folderOfPath(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') // "a/b/" is b in a
        --end;
    const size_t slash = path.find_last_of('/', end - (end > 0 ? 1 : 0));
    if (slash == std::string::npos || end == 0)
        return ".";
    size_t cut = slash;
    while (cut > 0 && path[cut - 1] == '/')
        --cut;
    return cut == 0 ? "/" : path.substr(0, cut);
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

long thisProcessId() {
    return static_cast<long>(::getpid());
}

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
// belongs to another user. Ids of 0 or below would address process groups, and one above INT_MAX
// would change in the cast.
bool processAlive(long id) {
    if (id <= 0 || id > INT_MAX)
        return false;
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

bool lastFileFailureMayPass() {
    switch (errno) {
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case EBUSY:
    case ETXTBSY:
    case ENOLCK:
    case ESTALE:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
        return true;
    default:
        return false;
    }
}
