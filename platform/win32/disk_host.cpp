// vestran-disk's platform part on Windows: console checks, VT colour, COMn names, Ctrl-C.
#include "platform/disk_host.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <io.h>
#include <windows.h>

bool isTerminal(int stream) {
    return _isatty(stream) != 0;
}

void enableColour() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | 0x0004); // ENABLE_VIRTUAL_TERMINAL_PROCESSING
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
