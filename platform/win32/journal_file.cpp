// Durable journal files on Windows: WriteFile then FlushFileBuffers, replacements by MoveFileExA
// with write-through.
#include "image/journal_file.h"

#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

// Keeps a journal that grows by flushed appends and can be read whole, swapped for new contents,
// renamed or removed. The open handle shares reading only, so journalFileRead works beside it, but
// the journal must be closed before its path is replaced, renamed or removed. The int functions
// return 0 for success and -1 for failure with a message in error; journalFileRead adds 1 for a
// missing file.
struct JournalFile {
    HANDLE handle;
};

namespace {

// Reads the last error itself, so it must be called before any cleanup such as CloseHandle or
// DeleteFileA. If the system has no text for the code, the number still appears.
int failed(char* error, size_t errorSize, const char* what, const char* path) {
    const DWORD code = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    for (char* p = text; *p != 0; ++p) { // the system's text ends in CR LF
        if (*p == '\r' || *p == '\n')
            *p = 0;
    }
    std::snprintf(error, errorSize, "%s %s: %s (error %lu)", what, path, text,
                  static_cast<unsigned long>(code));
    return -1;
}

// WriteFile takes a 32-bit count, so long data goes in pieces of at most 256 MiB: 600 MiB is
// written as 256, 256 and 88. After a failure the earlier pieces stay written.
int writeAll(HANDLE handle, const uint8_t* data, size_t length) {
    while (length > 0) {
        const DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
        DWORD done = 0;
        if (!WriteFile(handle, data, chunk, &done, nullptr))
            return -1;
        data += done;
        length -= done;
    }
    return 0;
}

} // namespace

JournalFile* journalFileOpen(const char* path, char* error, size_t errorSize) {
    // FILE_APPEND_DATA without general write access puts each write at the file's end, so existing
    // records cannot be overwritten through this handle.
    const HANDLE handle = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed(error, errorSize, "opening", path);
        return nullptr;
    }
    JournalFile* file = new (std::nothrow) JournalFile{handle};
    if (file == nullptr) {
        std::snprintf(error, errorSize, "opening %s: out of memory", path);
        CloseHandle(handle);
    }
    return file;
}

// Returns 0 only once the data is flushed. After -1, part of it may already stand at the journal's
// end.
int journalFileAppend(JournalFile* file, const uint8_t* data, size_t length, char* error,
                      size_t errorSize) {
    if (writeAll(file->handle, data, length) != 0 || !FlushFileBuffers(file->handle))
        return failed(error, errorSize, "writing", "the journal");
    return 0;
}

void journalFileClose(JournalFile* file) {
    if (file == nullptr)
        return;
    CloseHandle(file->handle);
    delete file;
}

// Readers of path find the old contents or the new, as the new ones are built beside it in a
// ".tmp" file. CREATE_ALWAYS overwrites one left by an interrupted run.
int journalFileReplace(const char* path, const uint8_t* data, size_t length, char* error,
                       size_t errorSize) {
    const std::string temporary = std::string(path) + ".tmp";
    const HANDLE handle = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return failed(error, errorSize, "creating", temporary.c_str());
    // Flushed before the rename, or the journal's name could reach the disk ahead of its contents.
    if (writeAll(handle, data, length) != 0 || !FlushFileBuffers(handle)) {
        failed(error, errorSize, "writing", temporary.c_str());
        CloseHandle(handle);
        DeleteFileA(temporary.c_str());
        return -1;
    }
    // The handle shares nothing, so the rename would fail while it is open.
    CloseHandle(handle);
    if (!MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        failed(error, errorSize, "renaming the new journal to", path);
        DeleteFileA(temporary.c_str());
        return -1;
    }
    return 0;
}

// On 0 the caller owns *data and frees it with delete[]; otherwise *data stays null.
int journalFileRead(const char* path, uint8_t** data, size_t* length, char* error,
                    size_t errorSize) {
    *data = nullptr;
    *length = 0;
    // FILE_SHARE_WRITE is needed to open a journal that journalFileOpen holds for appending.
    const HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return 1;
        return failed(error, errorSize, "opening", path);
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size) || size.QuadPart > 0x40000000) {
        failed(error, errorSize, "reading", path);
        CloseHandle(handle);
        return -1;
    }
    const size_t total = static_cast<size_t>(size.QuadPart);
    // The extra byte is neither filled nor counted in *length.
    uint8_t* buffer = new (std::nothrow) uint8_t[total + 1];
    if (buffer == nullptr) {
        std::snprintf(error, errorSize, "reading %s: out of memory", path);
        CloseHandle(handle);
        return -1;
    }
    size_t got = 0;
    while (got < total) {
        DWORD done = 0;
        if (!ReadFile(handle, buffer + got, static_cast<DWORD>(total - got), &done, nullptr)) {
            failed(error, errorSize, "reading", path);
            delete[] buffer;
            CloseHandle(handle);
            return -1;
        }
        // The file ended sooner than its size said; *length then tells what was really read.
        if (done == 0)
            break;
        got += done;
    }
    CloseHandle(handle);
    *data = buffer;
    *length = got;
    return 0;
}

// A file that is already gone counts as removed.
int journalFileRemove(const char* path, char* error, size_t errorSize) {
    if (!DeleteFileA(path)) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return 0;
        return failed(error, errorSize, "removing", path);
    }
    return 0;
}

// Replaces to if it exists. Both paths must be on one volume, since copying is not allowed for.
int journalFileRename(const char* from, const char* to, char* error, size_t errorSize) {
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return failed(error, errorSize, "renaming", from);
    return 0;
}
