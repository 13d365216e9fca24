// The image lock on Windows: LockFileEx on one byte of the image file itself, far past its end.
#include "platform/image_lock.h"
#include "platform/file_system.h"

#include <windows.h>

#include "system_text.h"

#include <cstdio>
#include <cstring>

#include "service/lock_holder.h"

namespace {

constexpr const char* System = "win32";

// Others may go on reading and writing the image, and a save may rename a
// new file over it, while this handle holds the lock.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OVERLAPPED lockByte() {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(ImageLockOffset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(ImageLockOffset >> 32);
    return at;
}

void failed(const char* step, const char* path, DWORD code, char* message, size_t size) {
    std::snprintf(message, size, "%s %s: %s (error %lu)", step, path, systemText(code).c_str(),
                  static_cast<unsigned long>(code));
}

// The file for locking, opened for reading only: a handle with write access
// would keep out every reader that shares only reading, the image library's
// among them. An exclusive lock needs no write access; a file that may not be
// written is locked shared. (Under Wine the exclusive lock of a read-only
// handle is a shared POSIX lock to Linux programs: it still keeps out every
// Linux writer, and Wine's own programs see it as exclusive.)
HANDLE openForLock(const char* path, bool& shared, char* message, size_t size) {
    shared = false;
    HANDLE file = CreateFileA(path, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        failed("opening", path, GetLastError(), message, size);
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION facts;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &facts) ||
        (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        std::snprintf(message, size, "locking %s: not a file", path);
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    shared = (facts.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return file;
}

// The lock of a file, taken at once or not at all.
bool lockFile(HANDLE file, bool shared) {
    OVERLAPPED at = lockByte();
    const DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    return LockFileEx(file, how, 0, 1, 0, &at) != 0;
}

// The path the handle's file has now, without the "\\?\" that the system puts before it;
// where the system cannot say (some network file systems), path made absolute.
std::string finalPath(HANDLE file, const char* path) {
    char text[MAX_PATH * 4];
    const DWORD n =
        GetFinalPathNameByHandleA(file, text, sizeof text, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= sizeof text) {
        const DWORD full = GetFullPathNameA(path, sizeof text, text, nullptr);
        return full == 0 || full >= sizeof text ? std::string() : std::string(text);
    }
    if (std::strncmp(text, "\\\\?\\UNC\\", 8) == 0)
        return std::string("\\\\") + (text + 8);
    if (std::strncmp(text, "\\\\?\\", 4) == 0)
        return text + 4;
    return text;
}

bool sameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION one, two;
    return GetFileInformationByHandle(a, &one) && GetFileInformationByHandle(b, &two) &&
           one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
           one.nFileIndexHigh == two.nFileIndexHigh && one.nFileIndexLow == two.nFileIndexLow;
}

// Whether resolved still names the file the handle is open on: a save may
// have renamed a new file over it since it was opened.
bool namesFile(HANDLE file, const std::string& resolved) {
    HANDLE named = CreateFileA(resolved.c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    const bool same = sameFile(file, named);
    CloseHandle(named);
    return same;
}

// The lock file's text; empty when there is none.
std::string readInfo(const std::string& info) {
    HANDLE file = CreateFileA(info.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    char text[256];
    DWORD got = 0;
    if (!ReadFile(file, text, sizeof text - 1, &got, nullptr))
        got = 0;
    CloseHandle(file);
    return std::string(text, got);
}

// The refusal, naming the holder when its lock file names a live one.
void heldText(const char* path, const std::string& resolved, char* message, size_t size) {
    const std::string text = readInfo(resolved + ImageLockInfoSuffix);
    LockHolder holder;
    const bool known = parseLockHolder(text.c_str(), holder) &&
                       (!lockHolderOn(holder, System) || processAlive(holder.process));
    lockHeldText(path, known ? &holder : nullptr, message, size);
}

void unlockAndClose(intptr_t handle) {
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED at = lockByte();
    // Closing alone frees the lock only when the system gets round to it.
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
}

} // namespace

int ImageLock::acquire(const char* imagePath, const char* holder, char* message, size_t size) {
    release();
    // A save renames a new file over the image: one that was opened just
    // before is locked in vain and tried again on the new one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        bool shared = false;
        HANDLE file = openForLock(imagePath, shared, message, size);
        if (file == INVALID_HANDLE_VALUE)
            return -1;
        const std::string resolved = finalPath(file, imagePath);
        if (resolved.empty()) {
            failed("resolving", imagePath, GetLastError(), message, size);
            CloseHandle(file);
            return -1;
        }
        if (!lockFile(file, shared)) {
            const DWORD code = GetLastError();
            CloseHandle(file);
            if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
                heldText(imagePath, resolved, message, size);
                return 1;
            }
            failed("locking", imagePath, code, message, size);
            return -1;
        }
        if (!namesFile(file, resolved)) {
            unlockAndClose(reinterpret_cast<intptr_t>(file));
            continue;
        }
        handle_ = reinterpret_cast<intptr_t>(file);
        resolved_ = resolved;
        token_ = newLockToken(System);
        if (holder == nullptr)
            return 0;
        LockHolder me;
        me.name = holder;
        me.process = thisProcessId();
        me.token = token_;
        const std::string line = lockHolderLine(me) + "\r\n";
        // The lock file only names the holder: one that cannot be written
        // (a read-only folder) leaves the lock as good.
        const std::string info = resolved + ImageLockInfoSuffix;
        HANDLE out = CreateFileA(info.c_str(), GENERIC_WRITE, ShareAll, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            if (WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                written == line.size())
                info_ = info;
            CloseHandle(out);
        }
        return 0;
    }
    std::snprintf(message, size, "locking %s: its file keeps being replaced", imagePath);
    return -1;
}

// Windows renames nothing over a file that is open, whatever it shares: the
// old file's lock goes here, before the rename, once the new file holds its
// own. Nobody meets the old file unlocked in between and keeps it: an acquirer
// finds that its name has gone to the new, locked file and tries again there.
int ImageLock::adopt(const char* temporaryPath, char* message, size_t size) {
    if (handle_ == -1) {
        adopted(false);
        std::snprintf(message, size, "locking %s: the image's lock is not held", temporaryPath);
        return -1;
    }
    return adoptOrTake(temporaryPath, message, size);
}

int ImageLock::adoptOrTake(const char* temporaryPath, char* message, size_t size) {
    adopted(false);
    HANDLE file = CreateFileA(temporaryPath, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        failed("opening", temporaryPath, GetLastError(), message, size);
        return -1;
    }
    if (!lockFile(file, false)) {
        failed("locking", temporaryPath, GetLastError(), message, size);
        CloseHandle(file);
        return -1;
    }
    if (handle_ != -1)
        unlockAndClose(handle_);
    handle_ = -1;
    pending_ = reinterpret_cast<intptr_t>(file);
    return 0;
}

void ImageLock::adopted(bool named) {
    if (pending_ == -1)
        return;
    if (named) {
        handle_ = pending_;
        pending_ = -1;
        return;
    }
    unlockAndClose(pending_);
    pending_ = -1;
    // The image keeps its name and its old file: locked again, unless
    // another program came first in the moment it was free.
    HANDLE file = CreateFileA(resolved_.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && lockFile(file, false)) {
        handle_ = reinterpret_cast<intptr_t>(file);
        return;
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    resolved_.clear();
    info_.clear();
    token_.clear();
}

void ImageLock::release() {
    if (!held())
        return;
    // While the lock is still held, no other holder can have written the
    // lock file since; one that carries another token is someone else's.
    if (!info_.empty()) {
        LockHolder written;
        if (parseLockHolder(readInfo(info_).c_str(), written) && written.token == token_)
            DeleteFileA(info_.c_str());
    }
    if (pending_ != -1)
        unlockAndClose(pending_);
    if (handle_ != -1)
        unlockAndClose(handle_);
    pending_ = -1;
    handle_ = -1;
    resolved_.clear();
    info_.clear();
    token_.clear();
}

namespace {
// FILETIME counts 100 ns from 1601.
int64_t utcSecondsOf(const FILETIME& time) {
    const uint64_t ticks = (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000u) - 11644473600LL;
}

bool factsOf(HANDLE file, LockedFileFacts* out) {
    BY_HANDLE_FILE_INFORMATION facts;
    if (!GetFileInformationByHandle(file, &facts))
        return false;
    if (out != nullptr) {
        out->present = true;
        out->regular = (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        out->size =
            static_cast<int64_t>((uint64_t(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow);
        out->modifiedUtc = utcSecondsOf(facts.ftLastWriteTime);
        out->volume = facts.dwVolumeSerialNumber;
        out->fileId = (uint64_t(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow;
    }
    return true;
}
} // namespace

int ImageLock::stillNamed(LockedFileFacts* heldFacts, LockedFileFacts* namedFacts) const {
    LockedFileFacts mine, theirs;
    LockedFileFacts* held = heldFacts != nullptr ? heldFacts : &mine;
    LockedFileFacts* named = namedFacts != nullptr ? namedFacts : &theirs;
    if (handle_ == -1 || !factsOf(reinterpret_cast<HANDLE>(handle_), held))
        return -1;
    HANDLE now = CreateFileA(resolved_.c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    const bool known = factsOf(now, named);
    // Wine gives a handle whose file took a new name since it was opened (a
    // save's file, adopted before its rename) a volume serial of 0.
    const bool same = known && (held->volume == 0 || named->volume == 0)
                          ? held->fileId == named->fileId
                          : known && sameFile(reinterpret_cast<HANDLE>(handle_), now);
    CloseHandle(now);
    return !known ? -1 : same ? 1 : 0;
}

bool ImageLock::held() const {
    // Between adopt and adopted only the new file holds it.
    return handle_ != -1 || pending_ != -1;
}

int ImageLock::heldByOther(const char* imagePath, char* message, size_t size) {
    HANDLE file = CreateFileA(imagePath, GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    // Windows cannot ask who holds a range: taking the byte for a moment and
    // giving it back tells whether anyone does.
    OVERLAPPED at = lockByte();
    int held = 0;
    if (LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        UnlockFileEx(file, 0, 1, 0, &at);
    } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
        const std::string resolved = finalPath(file, imagePath);
        heldText(imagePath, resolved.empty() ? std::string(imagePath) : resolved, message, size);
        held = 1;
    }
    CloseHandle(file);
    return held;
}
