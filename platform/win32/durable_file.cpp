// Durable files on Windows: whole-or-nothing writes (temporary file, FlushFileBuffers, MoveFileExA
// with write-through), flushed appends, durable renames and removals, and injected failures.
#include "platform/durable_file.h"

#include <windows.h>

#include "system_text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/file_system.h"

struct AppendFile {
    HANDLE handle;
    int64_t size;
    std::string path;
};

// Windows has no way to sync a folder. MOVEFILE_WRITE_THROUGH stands in for
// it: MoveFileExA returns only once the rename is on the disk. So no write
// here ends in DurableUnsynced.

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
    SetLastError(ERROR_IO_DEVICE);
    return true;
}

HANDLE sysCreate(const char* path, DWORD access, DWORD share, DWORD disposition) {
    if (injected())
        return INVALID_HANDLE_VALUE;
    return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// All of it or false; each WriteFile is a call of its own.
bool sysWriteAll(HANDLE handle, const uint8_t* data, size_t length, int64_t* written = nullptr) {
    while (length > 0) {
        if (injected())
            return false;
        const DWORD chunk = length > 0x1000000 ? 0x1000000 : static_cast<DWORD>(length);
        DWORD done = 0;
        if (!WriteFile(handle, data, chunk, &done, nullptr))
            return false;
        if (done == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += done;
        length -= done;
        if (written != nullptr)
            *written += done;
    }
    return true;
}

bool sysFlush(HANDLE handle) {
    return !injected() && FlushFileBuffers(handle);
}

// The handle is gone either way, as with a real close that fails.
bool sysClose(HANDLE handle) {
    const bool fail = injected();
    const bool closed = CloseHandle(handle) != 0;
    if (fail)
        SetLastError(ERROR_IO_DEVICE);
    return closed && !fail;
}

bool sysMove(const char* from, const char* to, DWORD flags) {
    return !injected() && MoveFileExA(from, to, flags | MOVEFILE_WRITE_THROUGH);
}

bool sysDelete(const char* path) {
    return !injected() && DeleteFileA(path);
}

DWORD sysAttributes(const char* path) {
    if (injected())
        return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesA(path);
}

bool sysSize(HANDLE handle, int64_t* size) {
    LARGE_INTEGER value;
    if (injected() || !GetFileSizeEx(handle, &value))
        return false;
    *size = value.QuadPart;
    return true;
}

bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool taken(DWORD code) {
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

// "STEP PATH: system text"; returns -1 and keeps the last error.
int failed(char* error, size_t errorSize, const char* step, const std::string& path) {
    const DWORD code = GetLastError();
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "%s %s: %s", step, path.c_str(), systemText(code).c_str());
    SetLastError(code);
    return -1;
}

int moveFailed(char* error, size_t errorSize, const std::string& from, const std::string& to) {
    const DWORD code = GetLastError();
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "renaming %s to %s: %s", from.c_str(), to.c_str(),
                      systemText(code).c_str());
    SetLastError(code);
    return -1;
}

std::string nameOfPath(const std::string& path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string temporaryName(const std::string& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    char tail[48];
    std::snprintf(tail, sizeof tail, "%s%lu-%u", DurableTemporaryMark,
                  static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1));
    return joinPath(folder, "." + name.substr(0, 200) + tail);
}

// The new bytes in a file of their own in folder, flushed, closed and named
// temporary. 0, or -1 with nothing left and the reason in error.
int writeTemporary(const std::string& folder, const std::string& name, const uint8_t* bytes,
                   size_t size, std::string& temporary, char* error, size_t errorSize) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporaryName(folder, name);
        handle = sysCreate(temporary.c_str(), GENERIC_WRITE, 0, CREATE_NEW);
        if (handle == INVALID_HANDLE_VALUE && !taken(GetLastError()))
            break;
    }
    if (handle == INVALID_HANDLE_VALUE)
        return failed(error, errorSize, "creating", temporary);
    const char* step = nullptr;
    if (!sysWriteAll(handle, bytes, size))
        step = "writing";
    else if (!sysFlush(handle))
        step = "syncing";
    if (step != nullptr) {
        failed(error, errorSize, step, temporary);
        CloseHandle(handle);
        DeleteFileA(temporary.c_str());
        return -1;
    }
    if (!sysClose(handle)) {
        failed(error, errorSize, "closing", temporary);
        DeleteFileA(temporary.c_str());
        return -1;
    }
    return 0;
}

} // namespace

int durableWrite(const char* path, const uint8_t* bytes, size_t size, const DurableWrite& how,
                 char* error, size_t errorSize) {
    if (error != nullptr && errorSize > 0)
        error[0] = 0;
    std::string target = path;
    const DWORD attributes = sysAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES && !missing(GetLastError())) {
        failed(error, errorSize, "looking at", target);
        return DurableFailed;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (how.mode == DurableCreate) {
            SetLastError(ERROR_FILE_EXISTS);
            failed(error, errorSize, "creating", target);
            return DurableExists;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (error != nullptr && errorSize > 0)
                std::snprintf(error, errorSize, "replacing %s: not a regular file", path);
            return DurableFailed;
        }
        // Windows refuses to move a file over a read-only one; Wine does not.
        // Refused here, before anything is written, the same on both.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            failed(error, errorSize, "replacing", target);
            return DurableFailed;
        }
        // A symbolic link: the file it names is replaced, the link stays.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            target = resolvedPath(path, error, errorSize);
            if (target.empty())
                return DurableFailed;
        }
    }
    const std::string folder = folderOfPath(target);
    std::string temporary;
    if (writeTemporary(folder, nameOfPath(target), bytes, size, temporary, error, errorSize) != 0)
        return DurableFailed;

    if (how.beforeName != nullptr &&
        how.beforeName(how.context, temporary.c_str(), error, errorSize) != 0) {
        DeleteFileA(temporary.c_str());
        if (error != nullptr && errorSize > 0 && error[0] == 0)
            std::snprintf(error, errorSize, "preparing %s: refused", temporary.c_str());
        return DurableFailed;
    }

    // Without MOVEFILE_REPLACE_EXISTING the move refuses a name that is taken,
    // so a file made meanwhile is never replaced.
    const DWORD flags = how.mode == DurableReplace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!sysMove(temporary.c_str(), target.c_str(), flags)) {
        const DWORD code = GetLastError();
        if (how.mode == DurableCreate && taken(code))
            failed(error, errorSize, "creating", target);
        else
            moveFailed(error, errorSize, temporary, target);
        DeleteFileA(temporary.c_str());
        return how.mode == DurableCreate && taken(code) ? DurableExists : DurableFailed;
    }
    return DurableDone;
}

int durableRename(const char* from, const char* to, char* error, size_t errorSize) {
    if (!sysMove(from, to, MOVEFILE_REPLACE_EXISTING))
        return moveFailed(error, errorSize, from, to);
    return 0;
}

int durableRemove(const char* path, char* error, size_t errorSize) {
    if (!sysDelete(path)) {
        if (missing(GetLastError()))
            return 0;
        return failed(error, errorSize, "removing", path);
    }
    return 0;
}

AppendFile* appendFileOpen(const char* path, char* error, size_t errorSize) {
    // FILE_APPEND_DATA alone: every write goes to the end, whoever else wrote.
    const HANDLE handle =
        sysCreate(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_ALWAYS);
    if (handle == INVALID_HANDLE_VALUE) {
        failed(error, errorSize, "opening", path);
        return nullptr;
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    const auto undo = [&]() -> AppendFile* {
        CloseHandle(handle);
        if (created)
            DeleteFileA(path);
        return nullptr;
    };
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        if (error != nullptr && errorSize > 0)
            std::snprintf(error, errorSize, "%s: not a regular file", path);
        return undo();
    }
    int64_t size = 0;
    if (!sysSize(handle, &size)) {
        failed(error, errorSize, "opening", path);
        return undo();
    }
    try {
        return new AppendFile{handle, size, path};
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        failed(error, errorSize, "opening", path);
        return undo();
    }
}

int appendFileWrite(AppendFile* file, const uint8_t* data, size_t length, char* error,
                    size_t errorSize) {
    if (!sysWriteAll(file->handle, data, length, &file->size))
        return failed(error, errorSize, "writing", file->path);
    if (!sysFlush(file->handle))
        return failed(error, errorSize, "syncing", file->path);
    return 0;
}

int64_t appendFileSize(const AppendFile* file) {
    return file->size;
}

void appendFileClose(AppendFile* file) {
    if (file == nullptr)
        return;
    CloseHandle(file->handle);
    delete file;
}

void durableFailAt(int call) {
    failingCall.store(call > 0 ? callsMade.load() + call : 0);
}

int durableCallsMade() {
    return callsMade.load();
}
