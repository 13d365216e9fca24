// Unix-domain stream sockets for the control client: non-blocking connect and poll-bounded I/O.
#include "platform/local_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Connects to a Unix-domain socket path and moves bytes over it, bounding the waits by the
// caller's timeout. A LocalSocket holds at most one descriptor: connect drops the earlier one and
// stores a new one on success, and sendAll and receive need it. Each of them turns its timeout
// into a single deadline on the monotonic clock, tries the system call first and turns to waitFor
// only when that cannot finish at once. userSocketFolder stands apart: it names a per-user folder
// and checks what is there, without creating it.
long long nowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for events on fd until deadlineMs: 1 when ready, 0 at the deadline, -1 with errno.
int waitFor(int fd, short events, long long deadlineMs) {
    for (;;) {
        const long long left = deadlineMs - nowMs();
        if (left <= 0)
            return 0;
        pollfd p = {fd, events, 0};
        // poll takes an int, so long waits go in slices: 2500000 ms left becomes 1000000, 1000000
        // and 500000. A slice that ends with nothing ready loops and measures the time again.
        const int n = poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // poll also reports errors and hang-ups, unasked; sendAll and receive learn which from
        // their next system call.
        if (n > 0)
            return 1;
    }
}
} // namespace

LocalSocket::~LocalSocket() {
    close();
}

void LocalSocket::close() {
    if (handle_ != -1)
        ::close(static_cast<int>(handle_));
    // Makes a second close, or the destructor after one, do nothing instead of closing a
    // descriptor number that may have been reused.
    handle_ = -1;
}

int LocalSocket::connect(const char* path, int timeoutMs, char* error, size_t errorSize) {
    close();
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters is the
    // longest path accepted.
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::snprintf(error, errorSize, "connecting to %s: the path is longer than %zu bytes",
                      path, sizeof address.sun_path - 1);
        return LocalSocketFailed;
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::snprintf(error, errorSize, "making a socket for %s: %s", path, std::strerror(errno));
        return LocalSocketFailed;
    }
    const long long deadline = nowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
        // A listener with a full backlog: the connection completes, or fails, later.
        const int ready = waitFor(fd, POLLOUT, deadline);
        int code = 0;
        socklen_t codeLength = sizeof code;
        if (ready == 0) {
            std::snprintf(error, errorSize, "connecting to %s: no answer within %d ms", path,
                          timeoutMs);
            ::close(fd);
            return LocalSocketFailed;
        }
        if (ready < 0)
            code = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &codeLength) != 0)
            code = errno;
        result = code == 0 ? 0 : -1;
        errno = code;
    }
    if (result != 0) {
        std::snprintf(error, errorSize, "connecting to %s: %s", path, std::strerror(errno));
        ::close(fd);
        return LocalSocketFailed;
    }
    // Stored only on success; the failure returns leave handle_ at -1, as close() set it.
    handle_ = fd;
    return 0;
}

int LocalSocket::sendAll(const uint8_t* data, size_t length, int timeoutMs, char* error,
                         size_t errorSize) {
    if (handle_ == -1) {
        std::snprintf(error, errorSize, "sending: not connected");
        return LocalSocketFailed;
    }
    const int fd = static_cast<int>(handle_);
    // One deadline covers the whole buffer, however many sends it takes. A negative timeout counts
    // as 0, which still sends whatever the kernel has room for.
    const long long deadline = nowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            std::snprintf(error, errorSize, "sending: %s", std::strerror(errno));
            return LocalSocketFailed;
        }
        const int ready = waitFor(fd, POLLOUT, deadline);
        if (ready == 0) {
            // The bytes counted in sent are already with the kernel, so sending the whole buffer
            // again on this connection would duplicate them.
            std::snprintf(error, errorSize, "sending: no room within %d ms (%zu of %zu bytes sent)",
                          timeoutMs, sent, length);
            return LocalSocketFailed;
        }
        if (ready < 0) {
            std::snprintf(error, errorSize, "sending: %s", std::strerror(errno));
            return LocalSocketFailed;
        }
    }
    return 0;
}

long LocalSocket::receive(uint8_t* buffer, size_t size, int timeoutMs, char* error,
                          size_t errorSize) {
    if (handle_ == -1) {
        std::snprintf(error, errorSize, "receiving: not connected");
        return LocalSocketFailed;
    }
    const int fd = static_cast<int>(handle_);
    const long long deadline = nowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Tried before waiting, so a timeout of 0 still picks up bytes that have arrived. size
        // must be above 0: an empty recv returns 0, which is taken below for a close.
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n > 0)
            return static_cast<long>(n);
        if (n == 0)
            return LocalSocketClosed;
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return LocalSocketClosed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            std::snprintf(error, errorSize, "receiving: %s", std::strerror(errno));
            return LocalSocketFailed;
        }
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready == 0)
            return LocalSocketTimedOut;
        if (ready < 0) {
            std::snprintf(error, errorSize, "receiving: %s", std::strerror(errno));
            return LocalSocketFailed;
        }
    }
}

// Returns 0 when the folder exists and belongs to this user, 1 when nothing is there, and -1 with
// a message otherwise. folder is filled before the checks, so it holds the path in all three
// cases.
int userSocketFolder(std::string& folder, char* error, size_t errorSize) {
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/vestran-%lu", static_cast<unsigned long>(getuid()));
    folder = path;
    struct stat facts;
    // lstat describes a link itself, not its target; with stat the S_ISLNK test below could not
    // match.
    if (lstat(path, &facts) != 0) {
        if (errno == ENOENT)
            return 1;
        std::snprintf(error, errorSize, "%s: %s", path, std::strerror(errno));
        return -1;
    }
    if (S_ISLNK(facts.st_mode)) {
        std::snprintf(error, errorSize, "%s: refused, it is a symbolic link", path);
        return -1;
    }
    if (!S_ISDIR(facts.st_mode)) {
        std::snprintf(error, errorSize, "%s: refused, it is not a folder", path);
        return -1;
    }
    if (facts.st_uid != getuid()) {
        std::snprintf(error, errorSize, "%s: refused, it belongs to uid %lu", path,
                      static_cast<unsigned long>(facts.st_uid));
        return -1;
    }
    return 0;
}
