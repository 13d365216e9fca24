// A pseudo-terminal for a controller, relayed to a second one that the serial engine opens.
#include "pty_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
constexpr int RelayChunk = 4096;
// How long a write may wait for a reader before stale bytes are dropped.
constexpr int StalledWriteMs = 1000;

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// One pty pair: a non-blocking master, and the slave opened and made raw so
// that bytes pass unchanged whoever opens the path next.
int openPair(int& master, int& slave, char* path, size_t pathSize) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, pathSize) != 0)
        return -1;
    slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return -1;
    termios settings;
    if (tcgetattr(slave, &settings) != 0)
        return -1;
    cfmakeraw(&settings);
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    if (tcsetattr(slave, TCSANOW, &settings) != 0)
        return -1;
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    return 0;
}
} // namespace

PtyBridge::~PtyBridge() {
    stop();
}

int PtyBridge::start(char* error, size_t errorSize) {
    if (openPair(engineMaster_, engineSlave_, enginePath_, sizeof enginePath_) != 0 ||
        openPair(clientMaster_, clientSlave_, clientPath_, sizeof clientPath_) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        std::snprintf(error, errorSize, "creating a pseudo-terminal: %s", std::strerror(errno));
        stop();
        return -1;
    }
    thread_ = std::thread([this] { relay(); });
    return 0;
}

void PtyBridge::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        ssize_t ignored = ::write(stopPipe_[1], &byte, 1);
        (void)ignored;
        thread_.join();
    }
    closeFd(engineMaster_);
    closeFd(engineSlave_);
    closeFd(clientMaster_);
    closeFd(clientSlave_);
    closeFd(stopPipe_[0]);
    closeFd(stopPipe_[1]);
}

void PtyBridge::relay() {
    pollfd fds[3] = {
        {stopPipe_[0], POLLIN, 0},
        {clientMaster_, POLLIN, 0},
        {engineMaster_, POLLIN, 0},
    };
    for (;;) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents & POLLIN)
            forward(clientMaster_, engineMaster_, engineSlave_);
        if (fds[2].revents & POLLIN)
            forward(engineMaster_, clientMaster_, clientSlave_);
        // The bridge holds both slaves, so hang-up cannot come; should it
        // anyway, stop rather than spin on it.
        const short seen = fds[1].revents | fds[2].revents;
        if ((seen & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (seen & POLLIN) == 0)
            return;
    }
}

void PtyBridge::forward(int from, int to, int toHeldSlave) {
    uint8_t buffer[RelayChunk];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got <= 0)
        return;
    ssize_t done = 0;
    bool flushed = false;
    while (done < got) {
        const ssize_t put = ::write(to, buffer + done, got - done);
        if (put > 0) {
            done += put;
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno != EAGAIN)
            return;
        pollfd writable = {to, POLLOUT, 0};
        if (poll(&writable, 1, StalledWriteMs) > 0)
            continue;
        // Nobody reads that side (a controller went away with replies
        // unread): drop what waits there, once, rather than stall the
        // other direction for ever.
        if (flushed)
            return;
        tcflush(toHeldSlave, TCIFLUSH);
        flushed = true;
    }
}
