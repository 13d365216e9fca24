// vestran-disk's platform part on POSIX: isatty, device paths as given, the signals that stop it.
#include "platform/disk_host.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

bool isTerminal(int stream) {
    return isatty(stream) == 1;
}

void enableColour() {}

void showUtf8() {}

std::string argumentText(int, const char* argument) {
    return argument;
}

std::string devicePath(const char* name) {
    return name;
}

void onInterruptSignals(void (*handler)(int)) {
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
    std::signal(SIGHUP, handler);
}

bool networkLinesServed() {
    return true;
}
