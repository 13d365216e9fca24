// vestran-disk's platform part on POSIX: isatty, device paths as given, SIGINT/SIGTERM to a flag.
#include "shell/disk/host.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t seen = 0;
void onInterrupt(int) {
    seen = 1;
}
} // namespace

bool isTerminal(int stream) {
    return isatty(stream) == 1;
}

void enableColour() {}

std::string devicePath(const char* name) {
    return name;
}

void catchInterrupts() {
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    std::signal(SIGHUP, onInterrupt);
}

bool interruptSeen() {
    return seen != 0;
}
