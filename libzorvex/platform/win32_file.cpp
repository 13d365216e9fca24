// File access of the library on Windows: whole reads, and replacing a file by MoveFileExA.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "../file_access.h"
#include "../zorvex.h"

namespace zorvex {

namespace {

// Reads disk files whole or by their head, and replaces a file without touching the old one until
// the new bytes are complete. readWholeFile demands exactly the size it is given, the figure
// regularFileSize reports. replaceFile takes a fresh name in the target's directory, writes and
// flushes there, then renames over the target. Failures of the public functions come back as
// ZV_ERROR_IO, and the one state shared between calls is the counter behind the temporary names.
std::string directoryOf(const char* path) {
    const std::string text(path);
    const size_t cut = text.find_last_of("\\/:");
    // A bare name such as "disk.img" lies in the current directory.
    if (cut == std::string::npos)
        return ".";
    // "C:name" lies in the current directory of drive C:, "C:\name" in its root.
    if (text[cut] == ':' || cut == 0 || (cut == 2 && text[1] == ':'))
        return text.substr(0, cut + 1);
    // "C:\dir\a.img" is cut at 6 and gives "C:\dir"; temporaryName puts the separator back.
    return text.substr(0, cut);
}

// The process id keeps processes apart, the atomic counter keeps threads and repeated calls apart.
// A file left by an earlier process with the same id can still hold the name, so the caller must
// create it with CREATE_NEW.
std::string temporaryName(const std::string& directory) {
    static std::atomic<unsigned> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, "~zorvex-%lu-%u.tmp",
                  static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1));
    // A backslash added after "C:" would turn the drive's current directory into its root.
    const char last = directory.empty() ? 0 : directory.back();
    const bool separated = last == '\\' || last == '/' || last == ':';
    return directory + (separated ? "" : "\\") + name;
}

// WriteFile counts in a DWORD, so a size_t is written in pieces of at most 1 MiB: 2.5 MiB takes
// three calls when none falls short. Size 0 succeeds without a call.
bool writeAll(HANDLE file, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x100000 ? 0x100000 : static_cast<DWORD>(size);
        DWORD done = 0;
        // A write that succeeds with no progress counts as failure, or the loop would never end.
        if (!WriteFile(file, bytes, chunk, &done, nullptr) || done == 0)
            return false;
        bytes += done;
        size -= done;
    }
    return true;
}

} // namespace

// Directories and devices are refused, and *size is set only on success.
int regularFileSize(const char* path, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return ZV_ERROR_IO;
    *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return ZV_OK;
}

// A file shorter than max is no error: *got then tells how much of the buffer is filled. It is set
// only on success, and max must fit in a DWORD.
int readFileHead(const char* path, uint8_t* buffer, size_t max, size_t* got) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ZV_ERROR_IO;
    // CreateFileA also opens pipes and consoles, which have no fixed size and could block a read.
    bool ok = GetFileType(file) == FILE_TYPE_DISK;
    size_t have = 0;
    while (ok && have < max) {
        DWORD done = 0;
        if (!ReadFile(file, buffer + have, static_cast<DWORD>(max - have), &done, nullptr))
            ok = false;
        else if (done == 0)
            break;
        have += done;
    }
    CloseHandle(file);
    if (!ok)
        return ZV_ERROR_IO;
    *got = have;
    return ZV_OK;
}

// The buffer must hold size bytes; after a failure it may be partly filled.
int readWholeFile(const char* path, uint8_t* buffer, uint64_t size) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ZV_ERROR_IO;
    LARGE_INTEGER actual;
    // The order matters: actual has a value only once GetFileSizeEx has succeeded.
    bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &actual) &&
              static_cast<uint64_t>(actual.QuadPart) == size;
    uint64_t got = 0;
    while (ok && got < size) {
        const uint64_t left = size - got;
        const DWORD chunk = left > 0x100000 ? 0x100000 : static_cast<DWORD>(left);
        DWORD done = 0;
        // Zero bytes before size is reached means the file ended early.
        if (!ReadFile(file, buffer + got, chunk, &done, nullptr) || done == 0)
            ok = false;
        got += done;
    }
    // A file that grew while it was read is not the file that was identified.
    uint8_t extra;
    // A read at the end of a file succeeds with zero bytes, so one byte more here proves the file
    // longer than size.
    DWORD more = 0;
    if (ok && (!ReadFile(file, &extra, 1, &more, nullptr) || more != 0))
        ok = false;
    CloseHandle(file);
    return ok ? ZV_OK : ZV_ERROR_IO;
}

// The temporary shares the target's directory because MoveFileExA, without MOVEFILE_COPY_ALLOWED,
// does not move a file to another volume. Only a name already taken leads to another attempt;
// other failures end the call.
int replaceFile(const char* path, const uint8_t* bytes, size_t size) {
    const std::string directory = directoryOf(path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = temporaryName(directory);
        HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return ZV_ERROR_IO;
        }
        // Flushed before the rename, so that the target's name does not come to stand for data
        // still in the cache.
        bool ok = writeAll(file, bytes, size) && FlushFileBuffers(file);
        // The file was opened with no sharing, so the handle must be closed before the rename or
        // the delete can work.
        if (!CloseHandle(file))
            ok = false;
        // WRITE_THROUGH: the call returns once the rename itself is on the disk.
        if (ok && MoveFileExA(temporary.c_str(), path,
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return ZV_OK;
        // Reached when the write, the close or the rename failed; the temporary must not stay
        // behind.
        DeleteFileA(temporary.c_str());
        return ZV_ERROR_IO;
    }
    return ZV_ERROR_IO;
}

} // namespace zorvex
