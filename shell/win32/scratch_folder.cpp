// The private folder under the user's temporary folder in which this running program converts.
#include "scratch_folder.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell.h"

namespace {

// <temp>\VESTRAN_EMU-<process id>-<serial>\ holds the scratch image and a mark file that
// stays open, unshared, while the program runs. A folder whose mark can be deleted (or is
// gone) belongs to no running program, unless its process is still starting up.
constexpr const char* FolderPrefix = "VESTRAN_EMU-";
constexpr const char* MarkName = "in-use.mark";

char folder[MAX_PATH] = {};
char base[MAX_PATH] = {};
HANDLE mark = INVALID_HANDLE_VALUE;

bool join(char* out, size_t size, const char* dir, const char* name) {
    const int n = std::snprintf(out, size, "%s\\%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool processRuns(DWORD pid) {
    if (pid == 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED; // someone else's: leave it alone
    DWORD code = 0;
    const bool runs = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return runs;
}

// Deletes the files of dir (it holds no folders of ours) and dir itself.
void removeFolder(const char* dir) {
    char pattern[MAX_PATH];
    if (!join(pattern, sizeof pattern, dir, "*"))
        return;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                continue;
            char file[MAX_PATH];
            if (join(file, sizeof file, dir, found.cFileName))
                DeleteFileA(file);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(dir);
}

// Folders left by programs that ended without removing theirs (killed, or the power went).
void removeLeftovers() {
    char pattern[MAX_PATH];
    if (std::snprintf(pattern, sizeof pattern, "%s%s*", base, FolderPrefix) >=
        static_cast<int>(sizeof pattern))
        return;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        char dir[MAX_PATH];
        char markPath[MAX_PATH];
        if (std::snprintf(dir, sizeof dir, "%s%s", base, found.cFileName) >=
                static_cast<int>(sizeof dir) ||
            !join(markPath, sizeof markPath, dir, MarkName))
            continue;
        if (!DeleteFileA(markPath) && GetLastError() != ERROR_FILE_NOT_FOUND)
            continue; // held open: its program runs
        const DWORD pid = std::strtoul(found.cFileName + std::strlen(FolderPrefix), nullptr, 10);
        if (pid != GetCurrentProcessId() && processRuns(pid))
            continue; // between making its folder and its mark
        removeFolder(dir);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

} // namespace

bool makeScratchFolder(char* reason, size_t size) {
    const DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n >= sizeof base) {
        std::snprintf(reason, size, "the temporary folder is not known");
        return false;
    }
    if (base[n - 1] != '\\') {
        if (n + 1 >= sizeof base) {
            std::snprintf(reason, size, "the temporary folder's name is too long");
            return false;
        }
        base[n] = '\\';
        base[n + 1] = '\0';
    }
    removeLeftovers();

    const DWORD pid = GetCurrentProcessId();
    for (unsigned serial = GetTickCount() & 0xFFFFu, tries = 0; tries < 100; ++serial, ++tries) {
        if (std::snprintf(folder, sizeof folder, "%s%s%lu-%04x", base, FolderPrefix,
                          static_cast<unsigned long>(pid),
                          serial & 0xFFFFu) >= static_cast<int>(sizeof folder)) {
            std::snprintf(reason, size, "the temporary folder's name is too long");
            break;
        }
        if (!CreateDirectoryA(folder, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS)
                continue;
            char text[256];
            systemErrorText(code, text, sizeof text);
            std::snprintf(reason, size, "making a working folder in %s: %s", base, text);
            break;
        }
        char markPath[MAX_PATH];
        if (join(markPath, sizeof markPath, folder, MarkName))
            mark = CreateFileA(markPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!SetCurrentDirectoryA(folder)) {
            char text[256];
            systemErrorText(GetLastError(), text, sizeof text);
            std::snprintf(reason, size, "entering %s: %s", folder, text);
            removeScratchFolder();
            return false;
        }
        return true;
    }
    folder[0] = '\0';
    return false;
}

const char* scratchFolder() {
    return folder;
}

void removeScratchFolder() {
    if (folder[0] == '\0')
        return;
    // A folder that is some process's current directory cannot go on Windows.
    SetCurrentDirectoryA(base);
    if (mark != INVALID_HANDLE_VALUE) {
        CloseHandle(mark);
        mark = INVALID_HANDLE_VALUE;
    }
    removeFolder(folder);
    folder[0] = '\0';
}
