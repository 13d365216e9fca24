// A stream connection to a local (Unix-domain) socket by path, with time-outs on every step: what
// a client of a running service's control socket needs. One implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum LocalSocketResult {
    LocalSocketTimedOut = 0, // receive: nothing came within the time
    LocalSocketFailed = -1,  // the reason is in error
    LocalSocketClosed = -2,  // receive: the peer closed its end
};

// Not copyable; closed on destruction. Not for use from two threads at once.
class LocalSocket {
  public:
    LocalSocket() = default;
    ~LocalSocket();
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    // Connects to the socket at path, giving up after timeoutMs. 0, or
    // LocalSocketFailed with the step and the system's text in error
    // ("connecting to /run/vestran/press1.sock: Connection refused").
    int connect(const char* path, int timeoutMs, char* error, size_t errorSize);
    // Sends all length bytes, waiting at most timeoutMs for room in all. 0, or
    // LocalSocketFailed with the reason (a peer gone included).
    int sendAll(const uint8_t* data, size_t length, int timeoutMs, char* error, size_t errorSize);
    // Up to size bytes: the count (1 or more), LocalSocketTimedOut when none
    // came within timeoutMs, LocalSocketClosed at the peer's end, or
    // LocalSocketFailed with the reason.
    long receive(uint8_t* buffer, size_t size, int timeoutMs, char* error, size_t errorSize);
    void close();
    bool isOpen() const { return handle_ != -1; }

  private:
    intptr_t handle_ = -1;
};

// The per-user fallback folder of control sockets, "/tmp/vestran-UID", as this
// user's own: 0 with the path in folder when it is a real folder (not a
// symbolic link) owned by this user; 1 with the path when nothing has that
// name; -1 with the path and the reason in error when it is refused (another
// owner, a link, not a folder), since sockets there could be anybody's.
// Windows: -1, not available.
int userSocketFolder(std::string& folder, char* error, size_t errorSize);
