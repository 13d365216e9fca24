// Keeping the served device: opening it (or a pseudo-terminal), noticing its loss, reopening it.
#include "device_keeper.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "console_status.h"
#include "image/file_name.h"
#include "link/serial_link.h"
#include "platform/device_access.h"
#include "platform/line_address.h"
#include "platform/serial_port_engine.h"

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

bool deviceMissing(int error) {
    return error == ENOENT || error == ENXIO || error == ENODEV;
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
        if (deviceMissing(errno))
            return ExitDeviceMissing;
        return ExitDeviceError;
    }
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? ExitDeviceBusy : ExitDeviceError;
}

// For a device that refuses us (reason is the engine's text): which group may
// open it and how to join it, or that a sandbox refuses what the permissions
// allow.
std::string permissionHint(const char* path, const char* reason) {
    struct stat info;
    if (stat(path, &info) != 0)
        return "";
    // The mode lets us in, yet the open was not permitted: a device policy (systemd's
    // DeviceAllow=) that does not list this kind of device. Such a policy refuses access()
    // as well, with EPERM where the mode bits give EACCES.
    if (access(path, R_OK | W_OK) == 0 || errno == EPERM) {
        if (reason == nullptr || std::strstr(reason, std::strerror(EPERM)) == nullptr)
            return "";
        return " (the file's permissions allow it, so the service's sandbox refuses this kind of "
               "device: allow it with DeviceAllow= in a drop-in, see deploy.md)";
    }
    return deviceGroupHint(path, "the service's user");
}

} // namespace

int DeviceKeeper::settlePath() {
    const LineAddress address = parseLineAddress(options_.device);
    if (address.kind != LineDevice) {
        if (!isNetworkLine(address.kind)) {
            char reason[512];
            describeLineAddressError(options_.device, address, reason, sizeof reason);
            complain("%s", reason);
            return address.kind == LineBadScheme ? ExitLineScheme : ExitLinePort;
        }
        // The serial template has no network at all; it names the one that has.
        const char* networkUnit = std::getenv("VESTRAN_NETWORK_UNIT");
        if (networkUnit != nullptr && *networkUnit != 0) {
            complain("%s is a line on the network, and this unit has no network: serve it with "
                     "%s instead (systemctl disable --now this unit, then systemctl enable --now "
                     "%s; see deploy.md)",
                     options_.device, networkUnit, networkUnit);
            return ExitUsage;
        }
        network_ = true;
        listen_ = address.kind == LineListen;
        devicePath_ = options_.device;
        return 0;
    }
    if (options_.device != nullptr && !absolutePath(options_.device, devicePath_)) {
        complain("%s: a relative path, but the folder the service was started from cannot be "
                 "found (%s); give the device as a full path",
                 options_.device, std::strerror(errno));
        return ExitUsage;
    }
    if (options_.ptyLink != nullptr && !absolutePath(options_.ptyLink, ptyLink_)) {
        complain("%s: a relative path, but the folder the service was started from cannot be "
                 "found (%s); give --pty-link a full path",
                 options_.ptyLink, std::strerror(errno));
        return ExitUsage;
    }
    return 0;
}

void DeviceKeeper::complainOpen(const char* reason) {
    complain("%s%s", reason != nullptr && *reason != 0 ? reason : "cannot open",
             permissionHint(devicePath_.c_str(), reason).c_str());
}

int DeviceKeeper::makePtyLink() {
    if (ptyLink_.empty())
        return 0;
    // Replaced whole by a rename, so a client never finds the name missing;
    // anything but an earlier link is left alone.
    struct stat info;
    if (lstat(ptyLink_.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        complain("--pty-link %s: exists and is not a symbolic link; not replaced",
                 ptyLink_.c_str());
        ptyLink_.clear();
        return ExitUsage;
    }
    const std::string temporary = ptyLink_ + ".new";
    ::unlink(temporary.c_str());
    if (symlink(shownPath_.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), ptyLink_.c_str()) != 0) {
        complain("--pty-link %s: %s", ptyLink_.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        ptyLink_.clear();
        return ExitDeviceError;
    }
    return 0;
}

void DeviceKeeper::startWaiting() {
    waiting_ = true;
    lineChanged();
    console_.show("waiting for %s", shownPath_.c_str());
    reopenAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReopenIntervalMs);
}

int DeviceKeeper::openFailureExit(int openResult) const {
    switch (openResult) {
    case OpenNoHost: return ExitNoHost;
    case OpenRefused: return ExitRefused;
    case OpenLineRefused: return ExitLineRefused;
    default: return ExitDeviceError;
    }
}

void DeviceKeeper::scheduleReconnect() {
    static std::minstd_rand draw(std::random_device{}());
    const int delay = backoff_.next(static_cast<unsigned>(draw()));
    reopenAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
}

int DeviceKeeper::open() {
    if (network_) {
        shownPath_ = options_.device;
        const LineAddress address = parseLineAddress(devicePath_.c_str());
        if (address.kind == LineTcp)
            complain("%s: raw TCP: the line's settings (9600 baud, 8 data bits, even "
                          "parity, 1 stop bit) are the device server's to make",
                          shownPath_.c_str());
        const int result = link_.openDevice(devicePath_.c_str());
        if (result != OpenOk) {
            const char* reason = link_.engine != nullptr ? link_.engine->lastError() : "no engine";
            console_.show("%s access error !", shownPath_.c_str());
            complain("%s", reason);
            if (options_.waitForDevice && (result == OpenRefused || result == OpenNoHost ||
                                           result == OpenDeviceError)) {
                waiting_ = true;
                lineChanged();
                scheduleReconnect();
                return 0;
            }
            return openFailureExit(result);
        }
        everOpened_ = true;
        if (listen_) {
            // Down until a device server connects; the I/O thread says when (noteUp).
            if (options_.listenAllowed == 0)
                complain("%s: no --listen-allow given: a device server connecting from any "
                         "address may take the line", shownPath_.c_str());
            waiting_ = true;
            lineChanged();
            console_.show("waiting for %s", shownPath_.c_str());
            reopenAt_ = std::chrono::steady_clock::time_point::max();
            handleLoss();
            return 0;
        }
        lineChanged();
        console_.show("Serial interface set to %s ", shownPath_.c_str());
        return 0;
    }
    if (options_.pty) {
        char error[256];
        if (bridge_.start(error, sizeof error) != 0) {
            complain("%s", error);
            return ExitDeviceError;
        }
        devicePath_ = bridge_.enginePath();
        shownPath_ = bridge_.clientPath();
        const int linked = makePtyLink();
        if (linked != 0)
            return linked;
    } else {
        shownPath_ = options_.device;
        struct stat info;
        if (options_.waitForDevice && stat(devicePath_.c_str(), &info) != 0 &&
            deviceMissing(errno)) {
            startWaiting();
            return 0;
        }
        // A file or another kind of device would "open" and then read as
        // end of file, again at every reopen.
        if (stat(devicePath_.c_str(), &info) == 0 && !isTerminal(devicePath_.c_str(), info)) {
            console_.show("%s access error !", shownPath_.c_str());
            complain("%s: not a serial device", shownPath_.c_str());
            return ExitDeviceError;
        }
    }
    if (link_.openDevice(devicePath_.c_str()) != OpenOk) {
        const int failure =
            options_.pty ? ExitDeviceError : classifyOpenFailure(devicePath_.c_str());
        if (failure == ExitDeviceMissing && options_.waitForDevice) {
            startWaiting();
            return 0;
        }
        console_.show("%s access error !", shownPath_.c_str());
        complainOpen(link_.engine != nullptr ? link_.engine->lastError() : "no engine");
        return failure;
    }
    everOpened_ = true;
    lineChanged();
    console_.show("Serial interface set to %s ", shownPath_.c_str());
    return 0;
}

void DeviceKeeper::close() {
    link_.close();
    bridge_.stop();
    if (!ptyLink_.empty()) {
        // Only a link that still leads to this service's terminal.
        char target[256];
        const ssize_t length = readlink(ptyLink_.c_str(), target, sizeof target - 1);
        if (length > 0) {
            target[length] = 0;
            if (shownPath_ == target)
                ::unlink(ptyLink_.c_str());
        }
        ptyLink_.clear();
    }
}

void DeviceKeeper::handleLoss() {
    if (listen_) {
        // The listener stays; only its device server comes and goes.
        if (lost_.exchange(false) && !waiting_) {
            const char* reason = link_.engine != nullptr ? link_.engine->lastError() : nullptr;
            waiting_ = true;
            lostAt_ = std::chrono::steady_clock::now();
            lineChanged();
            console_.show("Serial interface %s lost, waiting for it to return", shownPath_.c_str());
            if (reason != nullptr && *reason != 0)
                complain("%s", reason);
        }
        if (listenUp_ && waiting_) {
            waiting_ = false;
            lostAt_ = {};
            lineChanged();
            console_.show("Serial interface set to %s ", shownPath_.c_str());
        }
        reopenAt_ = std::chrono::steady_clock::time_point::max();
        return;
    }
    if (!lost_.exchange(false) || waiting_)
        return;
    const char* reason = link_.engine != nullptr ? link_.engine->lastError() : nullptr;
    waiting_ = true;
    lostAt_ = std::chrono::steady_clock::now();
    lineChanged();
    console_.show("Serial interface %s lost, waiting for it to return", shownPath_.c_str());
    if (reason != nullptr && *reason != 0)
        complain("%s", reason);
    link_.close(); // the I/O thread has ended; collect it
    reopenAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReopenIntervalMs);
    if (network_) {
        backoff_.reset();
        scheduleReconnect();
    }
}

void DeviceKeeper::reopenWhenDue() {
    if (waiting_ && !listen_ && std::chrono::steady_clock::now() >= reopenAt_)
        reopen();
}

void DeviceKeeper::reopen() {
    using namespace std::chrono;
    reopenAt_ = steady_clock::now() + milliseconds(ReopenIntervalMs);
    if (network_) {
        if (link_.openDevice(devicePath_.c_str()) == OpenOk) {
            waiting_ = false;
            everOpened_ = true;
            backoff_.reset();
            lastReopenError_.clear();
            lineChanged();
            console_.show("Serial interface set to %s ", shownPath_.c_str());
            return;
        }
        scheduleReconnect();
        const char* text = link_.engine != nullptr ? link_.engine->lastError() : "no engine";
        if (lastReopenError_ != text) {
            lastReopenError_ = text;
            console_.show("%s access error !", shownPath_.c_str());
            complain("%s; trying again, waiting longer each time up to %d s", text,
                     ReconnectMaxMs / 1000);
        }
        return;
    }
    struct stat info;
    if (stat(devicePath_.c_str(), &info) != 0)
        return;
    // A device waited for from the start gets the check the first open makes.
    std::string reason;
    if (!everOpened_ && !isTerminal(devicePath_.c_str(), info)) {
        reason = shownPath_ + ": not a serial device";
    } else if (link_.openDevice(devicePath_.c_str()) == OpenOk) {
        waiting_ = false;
        everOpened_ = true;
        lostAt_ = {};
        lastReopenError_.clear();
        lineChanged();
        console_.show("Serial interface set to %s ", shownPath_.c_str());
        return;
    } else {
        const char* text = link_.engine != nullptr ? link_.engine->lastError() : "no engine";
        reason = text != nullptr && *text != 0 ? text : "cannot open";
    }
    // The path is there but will not open (still settling, or taken): say so
    // once per reason, and keep trying.
    if (lastReopenError_ != reason) {
        lastReopenError_ = reason;
        console_.show("%s access error !", shownPath_.c_str());
        complain("%s%s; trying again every second", reason.c_str(),
                 permissionHint(devicePath_.c_str(), reason.c_str()).c_str());
    }
}
