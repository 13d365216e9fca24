// The image lock on Windows: IMAGE.lock opened without sharing, deleted when its holder closes it.
#include "service/image_lock.h"

#include <cstdio>
#include <windows.h>

int ImageLock::acquire(const char* imagePath, const char* holder, char* message, int size) {
    release();
    const std::string path = lockPath(imagePath);
    // No sharing: a second opener is refused while this handle lives, and
    // the system deletes the file when the handle closes, even after a crash.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) {
            std::snprintf(message, static_cast<size_t>(size), "%s (held by another program)",
                          path.c_str());
            return code == ERROR_SHARING_VIOLATION ? 1 : -1;
        }
        std::snprintf(message, static_cast<size_t>(size), "making the lock %s: error %lu",
                      path.c_str(), static_cast<unsigned long>(code));
        return -1;
    }
    char text[128];
    const int n = std::snprintf(text, sizeof text, "%s, process %lu\r\n", holder,
                                static_cast<unsigned long>(GetCurrentProcessId()));
    DWORD written = 0;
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
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return 0;
    }
    if (GetLastError() == ERROR_SHARING_VIOLATION) {
        std::snprintf(message, static_cast<size_t>(size), "%s (held by another program)",
                      path.c_str());
        return 1;
    }
    return 0;
}
