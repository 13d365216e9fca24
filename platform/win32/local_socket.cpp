// The control client's socket on Windows: there is no service with a control socket to reach.
#include "platform/local_socket.h"

#include <cstdio>

namespace {
// Connecting, sending, receiving and finding the socket folder touch no system call here: each
// writes this text into the caller's error buffer and returns a failure value.
constexpr const char* Unavailable = "control sockets are not available on Windows";
}

LocalSocket::~LocalSocket() {
    close();
}

void LocalSocket::close() {
    // Nothing here opens a handle, so there is none to release, and closing twice is harmless.
    handle_ = -1;
}

int LocalSocket::connect(const char* path, int, char* error, size_t errorSize) {
    // path must be a terminated string, not null; text beyond errorSize is cut.
    std::snprintf(error, errorSize, "connecting to %s: %s", path, Unavailable);
    return LocalSocketFailed;
}

int LocalSocket::sendAll(const uint8_t*, size_t, int, char* error, size_t errorSize) {
    std::snprintf(error, errorSize, "sending: %s", Unavailable);
    return LocalSocketFailed;
}

long LocalSocket::receive(uint8_t*, size_t, int, char* error, size_t errorSize) {
    std::snprintf(error, errorSize, "receiving: %s", Unavailable);
    return LocalSocketFailed;
}

int userSocketFolder(std::string& folder, char* error, size_t errorSize) {
    // Cleared so that no earlier path outlives the failure.
    folder.clear();
    std::snprintf(error, errorSize, "%s", Unavailable);
    return -1;
}
