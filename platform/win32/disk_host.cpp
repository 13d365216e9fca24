// vestran-disk's platform part on Windows: console checks, VT colour, COMn names, Ctrl-C.
#include "platform/disk_host.h"

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

bool isTerminal(int stream) {
    return _isatty(stream) != 0;
}

void enableColour() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | 0x0004); // ENABLE_VIRTUAL_TERMINAL_PROCESSING
}

namespace {
UINT consoleCodePage = 0;
void restoreCodePage() {
    SetConsoleOutputCP(consoleCodePage);
}

std::string utf8Of(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return "";
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}
} // namespace

void showUtf8() {
    const UINT page = GetConsoleOutputCP();
    // 0: no console (output to a file or a pipe), which takes the bytes as they are.
    if (page == 0 || page == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8))
        return;
    consoleCodePage = page;
    std::atexit(restoreCodePage);
}

std::string argumentText(int index, const char* argument) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string text;
    if (wide != nullptr && index < count) {
        // The C runtime splits the same command line by the same rules; where
        // it holds another text the wide one is not this argument's.
        const int ansiSize =
            WideCharToMultiByte(CP_ACP, 0, wide[index], -1, nullptr, 0, nullptr, nullptr);
        std::string ansi(static_cast<size_t>(ansiSize > 0 ? ansiSize : 1), '\0');
        WideCharToMultiByte(CP_ACP, 0, wide[index], -1, &ansi[0], ansiSize, nullptr, nullptr);
        if (std::strcmp(ansi.c_str(), argument) == 0)
            text = utf8Of(wide[index]);
    }
    if (wide != nullptr)
        LocalFree(wide);
    if (!text.empty() || argument[0] == 0)
        return text;
    // Else the ANSI bytes themselves, read in the ANSI code page.
    const int size = MultiByteToWideChar(CP_ACP, 0, argument, -1, nullptr, 0);
    std::wstring converted(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, argument, -1, &converted[0], size);
    return utf8Of(converted.c_str());
}

std::string devicePath(const char* name) {
    // COM10 and above open only through the device namespace; it serves all.
    if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm') && name[3] != 0) {
        bool digits = true;
        for (const char* p = name + 3; *p != 0; ++p)
            digits = digits && std::isdigit(static_cast<unsigned char>(*p));
        if (digits)
            return std::string("\\\\.\\") + name;
    }
    return name;
}

void onInterruptSignals(void (*handler)(int)) {
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

bool networkLinesServed() {
    return false;
}
