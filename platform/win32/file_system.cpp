// Files and folders on Windows: what a path is (GetFileInformationByHandle), reading a file that is
// on a disk and nothing else, listing and making folders.
#include "platform/file_system.h"

#include <windows.h>

#include "system_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// "struct ReadFile" throughout: windows.h's function ReadFile hides the plain name.
struct ReadFile {
    // Owned by the stream from readFileOpen on; readFileClose closes it.
    HANDLE handle;
    std::string path; // for the messages
};
typedef struct ReadFile ReadStream;

namespace {

// Always returns -1, so a caller with an int result can return the call itself. The code is a
// parameter because callers often have to save it before cleaning up; a null or empty error buffer
// just drops the message.
int failed(char* error, size_t errorSize, const char* step, const char* path, DWORD code) {
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "%s %s: %s", step, path, systemText(code).c_str());
    return -1;
}

// For a path that opened or was found but is the wrong kind of thing, where there is no system
// error to quote.
int notRegular(char* error, size_t errorSize, const char* path, const char* kind) {
    if (error != nullptr && errorSize > 0)
        std::snprintf(error, errorSize, "%s: not a regular file (%s)", path, kind);
    return -1;
}

// Codes that mean nothing is there to look at. A name Windows cannot accept or a server it cannot
// find counts as absent too, not as an error.
bool missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
           code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH;
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// A handle for asking about path, a folder as well as a file.
HANDLE openForFacts(const char* path) {
    // Access 0 asks for no reading or writing, only for facts, so another program's sharing mode
    // does not get in the way. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened.
    return CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

const char* kindOfType(DWORD type) {
    if (type == FILE_TYPE_CHAR)
        return "a device";
    if (type == FILE_TYPE_PIPE)
        return "a pipe";
    return "not a file";
}

} // namespace

// Returns 0 for a missing path as well, with out left as freshly reset, so callers must look at
// out and not only at the result. -1 means the facts could not be had.
int fileFacts(const char* path, FileFacts& out, char* error, size_t errorSize) {
    out = FileFacts();
    const HANDLE handle = openForFacts(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (missing(code))
            return 0;
        return failed(error, errorSize, "looking at", path, code);
    }
    // Pipes and devices have no size or file index to ask for: only kind is set, the other fields
    // keep their reset values.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        out.kind = FileOther;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        // Taken before CloseHandle, which may change the last error.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        return failed(error, errorSize, "looking at", path, code);
    }
    CloseHandle(handle);
    out.kind =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileDirectory : FileRegular;
    // Windows gives the size in two 32-bit halves: high 1 and low 5 make 4294967301. The widening
    // to 64 bits must come before the shift.
    out.size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    out.volume = info.dwVolumeSerialNumber;
    // Identifies a file only together with volume, since an index is unique within one volume.
    out.fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.links = info.nNumberOfLinks;
    // Tells of the read-only attribute alone; permissions may still refuse a write.
    out.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    return 0;
}

// Returns the path of what is really opened, after links are followed, so the path must exist. An
// empty string means failure, with the reason in error.
std::string resolvedPath(const char* path, char* error, size_t errorSize) {
    const HANDLE handle = openForFacts(path);
    if (handle == INVALID_HANDLE_VALUE) {
        failed(error, errorSize, "resolving", path, GetLastError());
        return std::string();
    }
    char buffer[MAX_PATH * 4];
    const DWORD length = GetFinalPathNameByHandleA(handle, buffer, sizeof buffer,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const DWORD code = GetLastError();
    CloseHandle(handle);
    // A length of 0 is a failure with a system code. A length of sizeof buffer or more is the room
    // the path would have needed; no system error goes with that, so one is supplied.
    if (length == 0 || length >= sizeof buffer) {
        failed(error, errorSize, "resolving", path,
               length == 0 ? code : ERROR_FILENAME_EXCED_RANGE);
        return std::string();
    }
    std::string resolved(buffer, length);
    // The name comes in its long form, "\\?\C:\..." or "\\?\UNC\server\...".
    if (resolved.compare(0, 8, "\\\\?\\UNC\\") == 0)
        resolved = "\\\\" + resolved.substr(8);
    else if (resolved.compare(0, 4, "\\\\?\\") == 0)
        resolved = resolved.substr(4);
    return resolved;
}

struct ReadFile* readFileOpen(const char* path, char* error, size_t errorSize) {
    // Asked before opening, because CreateFileA without backup semantics refuses a folder with a
    // mere "access denied".
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        failed(error, errorSize, "opening", path, GetLastError());
        return nullptr;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        notRegular(error, errorSize, path, "a folder");
        return nullptr;
    }
    // Full sharing lets other programs write, rename or delete the file while it is being read.
    const HANDLE handle =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failed(error, errorSize, "opening", path, GetLastError());
        return nullptr;
    }
    // What a name leads to is sure only once it is open: a device name such as "NUL" opens like a
    // file.
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        notRegular(error, errorSize, path, kindOfType(type));
        CloseHandle(handle);
        return nullptr;
    }
    // Both the allocation and the copy of path can throw. No stream owns the handle yet, so it is
    // closed here.
    try {
        return new ReadStream{handle, path};
    } catch (const std::bad_alloc&) {
        failed(error, errorSize, "opening", path, ERROR_NOT_ENOUGH_MEMORY);
        CloseHandle(handle);
        return nullptr;
    }
}

// Returns the bytes read, 0 at the end of the file, or -1. It may give fewer than asked, so
// callers loop until 0.
long readFileRead(struct ReadFile* file, uint8_t* buffer, size_t size, char* error,
                  size_t errorSize) {
    // At most 16 MiB a call, which keeps the count within a 32-bit long: a size of 20000000 reads
    // no more than 16777216.
    const DWORD chunk = size > 0x1000000 ? 0x1000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(file->handle, buffer, chunk, &got, nullptr))
        return failed(error, errorSize, "reading", file->path.c_str(), GetLastError());
    return static_cast<long>(got);
}

void readFileClose(struct ReadFile* file) {
    if (file == nullptr)
        return;
    CloseHandle(file->handle);
    delete file;
}

// The size at this moment; a writer sharing the file can change it afterwards. The message uses
// the path given here, not the stream's own.
int64_t readFileSize(struct ReadFile* file, const char* path, char* error, size_t errorSize) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size)) {
        failed(error, errorSize, "reading", path, GetLastError());
        return -1;
    }
    return static_cast<int64_t>(size.QuadPart);
}

// Gives bare names, subfolders included, in byte order whatever the file system's own order:
// "B.img" comes before "a.img". On failure names is empty, never a partial list.
int listFolder(const char* folder, std::vector<std::string>& names, char* error, size_t errorSize) {
    names.clear();
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(joinPath(folder, "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return failed(error, errorSize, "listing", folder, GetLastError());
    do {
        if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0)
            names.emplace_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    // The loop ends both at the last entry and on an error; only this code tells them apart, and
    // FindClose could overwrite it.
    const DWORD code = GetLastError();
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) {
        names.clear();
        return failed(error, errorSize, "listing", folder, code);
    }
    std::sort(names.begin(), names.end());
    return 0;
}

// Succeeds when the folder is already there, so it can be called again. Parent folders are not
// made.
int makeFolder(const char* folder, char* error, size_t errorSize) {
    if (CreateDirectoryA(folder, nullptr))
        return 0; // no folder sync on Windows; the new name is the file system's to keep
    // Saved first, as GetFileAttributesA may replace it. A file of the same name also gives
    // ERROR_ALREADY_EXISTS, hence the look at the attributes.
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesA(folder);
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    return failed(error, errorSize, "making the folder", folder, code);
}

int freeRoom(const char* path, int64_t& bytes, char* error, size_t errorSize) {
    const DWORD attributes = GetFileAttributesA(path);
    const std::string folder = attributes != INVALID_FILE_ATTRIBUTES &&
                                       (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                   ? std::string(path)
                                   : folderOfPath(path);
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr))
        return failed(error, errorSize, "asking for the free room of", path, GetLastError());
    bytes = static_cast<int64_t>(available.QuadPart);
    return 0;
}

std::string folderOfPath(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && isSeparator(path[end - 1])) // "a\b\" is b in a
        --end;
    const bool drive = path.size() >= 2 && path[1] == ':';
    size_t cut = std::string::npos;
    for (size_t i = end; i-- > 0;) {
        if (isSeparator(path[i])) {
            cut = i;
            break;
        }
    }
    if (cut == std::string::npos || end == 0)
        return drive ? path.substr(0, 2) : "."; // "C:disk.img" is in drive C's current folder
    // Drops a run of separators: "a\\\\b" is cut back to "a".
    while (cut > 0 && isSeparator(path[cut - 1]))
        --cut;
    if (cut == 0)
        return path.substr(0, 1); // "\disk.img"
    if (drive && cut == 2)
        return path.substr(0, 3); // "C:\disk.img"
    return path.substr(0, cut);
}

// A bare drive gets no separator: "C:" and "x" make "C:x", in the drive's current folder, whereas
// "C:\x" would be in its root.
std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    const char last = folder.back();
    if (isSeparator(last) || (folder.size() == 2 && last == ':'))
        return folder + name;
    return folder + "\\" + name;
}

long thisProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

// Tells whether a process with this id runs now; Windows may give an ended process's id to a new
// one.
bool processAlive(long id) {
    if (id <= 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // Being denied access proves that the process exists; other errors count as not running.
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so opening it is
    // not proof enough.
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

bool lastFileFailureMayPass() {
    switch (GetLastError()) {
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_SEM_TIMEOUT:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
        return true;
    default:
        return false;
    }
}
