// The executable's directory, the settings file "vestran_emu.ini", and text helpers of the shell.
#include "image/file_name.h"
#include "settings_scan.h"
#include "shell.h"

#include <cstdio>
#include <cstring>

const char* exeDirectory(char* buffer, int size) {
    if (buffer == nullptr || size <= 0)
        return nullptr;
    std::memset(buffer, 0, static_cast<size_t>(size));
    const DWORD n = GetModuleFileNameA(GetModuleHandleA(nullptr), buffer, static_cast<DWORD>(size));
    // A path that filled the buffer was cut short: it is not the executable's path.
    if (n == 0 || n >= static_cast<DWORD>(size)) {
        std::memset(buffer, 0, static_cast<size_t>(size));
        return nullptr;
    }
    char* slash = std::strrchr(buffer, '\\');
    if (slash == nullptr)
        return nullptr;
    *slash = '\0';
    return buffer;
}

bool joinSettingsPath(const char* dir, char* out, size_t size) {
    const int n = std::snprintf(out, size, "%s\\vestran_emu.ini", dir);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool settingsPath(char* out, size_t size) {
    char dir[SettingsPathSize];
    if (exeDirectory(dir, sizeof dir) == nullptr)
        return false;
    // A directory too long for the path buffer: skip the file rather than touch a cut path.
    return joinSettingsPath(dir, out, size);
}

int readSettingsFile(const char* path) {
    // As text, so a CR LF reads as the scan expects on any runtime. The
    // file is one short line; what lies past the first few kilobytes is
    // never part of its first item.
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return 0;
    char text[4096];
    const size_t length = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    return scanSettingsText(text, length);
}

bool writeSettingsFile(const char* path, int port) {
    char line[32];
    const int n = std::snprintf(line, sizeof line, "COM = %d\r\n", port);
    FILE* file = std::fopen(path, "wb"); // binary: the CR LF goes out as written
    if (file == nullptr)
        return false;
    const bool whole = std::fwrite(line, 1, static_cast<size_t>(n), file) == static_cast<size_t>(n);
    return std::fclose(file) == 0 && whole;
}

const char* fileNamePart(const char* path, char* out) {
    const char* name = ::fileNamePart(path);
    if (out != nullptr)
        std::memcpy(out, name, std::strlen(name) + 1);
    return name;
}

void formatWithName(char* out, size_t size, const char* before, const char* name,
                    const char* after) {
    if (size == 0)
        return;
    const size_t fixed = std::strlen(before) + std::strlen(after);
    const size_t room = fixed < size - 1 ? size - 1 - fixed : 0;
    std::snprintf(out, size, "%s%.*s%s", before, static_cast<int>(room), name, after);
}

int portNumberOf(const char* itemText) {
    int port = 0;
    if (std::sscanf(itemText, "COM%d", &port) != 1)
        return 0;
    return port;
}

void systemErrorText(DWORD code, char* out, size_t size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, out, static_cast<DWORD>(size), nullptr);
    while (n > 0 &&
           (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == ' ' || out[n - 1] == '.'))
        --n;
    if (n == 0)
        std::snprintf(out, size, "system error %lu", static_cast<unsigned long>(code));
    else
        out[n] = '\0';
}
