// Keeping the served device: opening it (or a pseudo-terminal), noticing its loss, reopening it.
#include "device_keeper.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "console_status.h"
#include "link/serial_link.h"
#include "link/serial_port_engine.h"

namespace {

constexpr int ReopenIntervalMs = 1000;

// Whether a device is a terminal. sysfs answers for real ports without
// opening them (an open would raise DTR); pseudo-terminals are not in sysfs
// and are asked directly.
bool isTerminal(const char* path, const struct stat& info) {
    if (!S_ISCHR(info.st_mode))
        return false;
    char node[64];
    std::snprintf(node, sizeof node, "/sys/dev/char/%u:%u/subsystem", major(info.st_rdev),
                  minor(info.st_rdev));
    char subsystem[PATH_MAX];
    if (realpath(node, subsystem) != nullptr)
        return std::strcmp(fileNamePart(subsystem), "tty") == 0;
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true; // let the engine's open report why
    const bool terminal = isatty(fd) != 0;
    ::close(fd);
    return terminal;
}

// Sorts a failed open into missing, busy or otherwise, by looking at the
// device the way the engine does (an flock is how the engine holds it).
int classifyOpenFailure(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0)
        return ExitDeviceMissing;
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY)
            return ExitDeviceBusy;
        if (errno == ENOENT || errno == ENXIO || errno == ENODEV)
            return ExitDeviceMissing;
        return ExitDeviceError;
    }
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? ExitDeviceBusy : ExitDeviceError;
}

} // namespace

void DeviceKeeper::settlePath() {
    if (options_.device != nullptr)
        devicePath_ = absolutePath(options_.device);
}

int DeviceKeeper::open() {
    if (options_.pty) {
        char error[256];
        if (bridge_.start(error, sizeof error) != 0) {
            complain("%s", error);
            return ExitDeviceError;
        }
        devicePath_ = bridge_.enginePath();
        shownPath_ = bridge_.clientPath();
    } else {
        shownPath_ = options_.device;
        // A file or another kind of device would "open" and then read as
        // end of file, again at every reopen.
        struct stat info;
        if (stat(devicePath_.c_str(), &info) == 0 && !isTerminal(devicePath_.c_str(), info)) {
            console_.show("%s access error !", shownPath_.c_str());
            complain("%s: not a serial device", shownPath_.c_str());
            return ExitDeviceError;
        }
    }
    if (link_.openDevice(devicePath_.c_str()) != OpenOk) {
        console_.show("%s access error !", shownPath_.c_str());
        const char* reason = link_.engine != nullptr ? link_.engine->lastError() : "no engine";
        complain("%s", reason != nullptr && *reason != 0 ? reason : "cannot open");
        return options_.pty ? ExitDeviceError : classifyOpenFailure(devicePath_.c_str());
    }
    console_.show("Serial interface set to %s ", shownPath_.c_str());
    return 0;
}

void DeviceKeeper::close() {
    link_.close();
    bridge_.stop();
}

void DeviceKeeper::handleLoss() {
    if (!lost_.exchange(false) || waiting_)
        return;
    const char* reason = link_.engine != nullptr ? link_.engine->lastError() : nullptr;
    console_.show("Serial interface %s lost, waiting for it to return", shownPath_.c_str());
    if (reason != nullptr && *reason != 0)
        complain("%s", reason);
    link_.close(); // the I/O thread has ended; collect it
    waiting_ = true;
    reopenAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReopenIntervalMs);
}

void DeviceKeeper::reopenWhenDue() {
    if (waiting_ && std::chrono::steady_clock::now() >= reopenAt_)
        reopen();
}

void DeviceKeeper::reopen() {
    using namespace std::chrono;
    reopenAt_ = steady_clock::now() + milliseconds(ReopenIntervalMs);
    struct stat info;
    if (stat(devicePath_.c_str(), &info) != 0)
        return;
    if (link_.openDevice(devicePath_.c_str()) == OpenOk) {
        waiting_ = false;
        lastReopenError_.clear();
        console_.show("Serial interface set to %s ", shownPath_.c_str());
        return;
    }
    // The path is back but will not open (still settling, or taken): say so
    // once per reason, and keep trying.
    const char* reason = link_.engine != nullptr ? link_.engine->lastError() : "no engine";
    if (reason == nullptr)
        reason = "cannot open";
    if (lastReopenError_ != reason) {
        lastReopenError_ = reason;
        console_.show("%s access error !", shownPath_.c_str());
        complain("%s; trying again every second", reason);
    }
}
