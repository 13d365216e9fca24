// The image lock on Windows: IMAGE.lock held open without write sharing, deleted when its holder
// closes it.
#include "service/image_lock.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

namespace {
// Who holds the lock, as its holder wrote it; readable because the holder shares reading.
void holderText(const std::string& path, char* message, int size) {
    char text[128] = {};
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD got = 0;
        if (!ReadFile(file, text, sizeof text - 1, &got, nullptr))
            got = 0;
        text[got] = 0;
        text[std::strcspn(text, "\r\n")] = 0;
        CloseHandle(file);
    }
    std::snprintf(message, static_cast<size_t>(size), "%s (held by %s)", path.c_str(),
                  text[0] != 0 ? text : "another program");
}
} // namespace

int ImageLock::acquire(const char* imagePath, const char* holder, char* message, int size) {
    release();
    const std::string path = lockPath(imagePath);
    // Others may read who holds it but not open it for writing, so a second
    // acquirer is refused while this handle lives; the system deletes the
    // file when the handle closes, even after a crash.
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION) {
            holderText(path, message, size);
            return 1;
        }
        if (code == ERROR_ACCESS_DENIED) {
            std::snprintf(message, static_cast<size_t>(size), "%s (held by another program)",
                          path.c_str());
            return -1;
        }
        std::snprintf(message, static_cast<size_t>(size), "making the lock %s: error %lu",
                      path.c_str(), static_cast<unsigned long>(code));
        return -1;
    }
    char text[128];
    const int n = std::snprintf(text, sizeof text, "%s, process %lu\r\n", holder,
                                static_cast<unsigned long>(GetCurrentProcessId()));
    DWORD written = 0;
    SetEndOfFile(file); // a file left by an older holder loses its text
    if (n > 0)
        WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
    handle_ = reinterpret_cast<intptr_t>(file);
    path_ = path;
    return 0;
}

void ImageLock::release() {
    if (handle_ == -1)
        return;
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    path_.clear();
}

int ImageLock::heldByOther(const char* imagePath, char* message, int size) {
    const std::string path = lockPath(imagePath);
    // Refused when a holder has it open for writing, which is what holding means.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return 0;
    }
    if (GetLastError() == ERROR_SHARING_VIOLATION) {
        holderText(path, message, size);
        return 1;
    }
    return 0;
}
