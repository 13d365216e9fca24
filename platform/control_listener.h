// The control socket's listening end: a Unix stream socket at a path, its callers' credentials.
// Only vestran-emu listens, and it runs on Linux alone: there is no Windows side to this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int ListenerErrorSize = 512;

enum ListenResult {
    ListenOk = 0,
    ListenInUse = 1,  // a live service answers on the path
    ListenFailed = 2, // the path is no socket, too long, or a system call failed (reason told)
};

// Who is at the other end of a connection.
struct PeerCredentials {
    long pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // The connecting process's supplementary groups (platform/peer_groups.h); when they could
    // not be read, groupsProblem says why and only gid counts.
    std::vector<uint32_t> groups;
    std::string groupsProblem;
    // "alice (uid 1000)", or "uid 1000" when the user has no name here.
    std::string attribution;
};

class ControlListener {
  public:
    ControlListener() = default;
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    // Listens at path: a socket file left there by a service that ended is replaced; one a
    // live service answers on is left alone (ListenInUse); anything that is not a socket is
    // never removed. The socket gets mode 0660 and, where the group exists, group groupName.
    // A ListenResult; the reason in error.
    int open(const char* path, const char* groupName, char* error, size_t errorSize);
    // Stops listening and removes the socket file (when it is still the one made here).
    void close();

    // The listening descriptor (non-blocking, close-on-exec), -1 when closed.
    int fd() const { return fd_; }
    // A connection waiting, non-blocking and close-on-exec, with its peer's credentials; -1
    // when none waits (or the accept failed, reason in error).
    int accept(PeerCredentials& peer, char* error, size_t errorSize);

    const std::string& path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
    uint64_t device_ = 0; // the socket file made, by device and inode
    uint64_t inode_ = 0;
};

// What was written to the connection fd and its peer has not read yet, as the kernel counts it
// (SIOCOUTQ: its buffers' size, not bytes); 0 when the peer has read everything, -1 when it
// cannot be told.
long unreadByPeer(int fd);

// Whether peer may use the control socket: root, this process's own user, and processes in
// groupName: as their effective group or a supplementary one of the connecting process itself,
// never by what /etc/group says of its user (a process may have dropped a group or been given
// one).
bool peerAllowed(const PeerCredentials& peer, const char* groupName);

// Where the control socket of the unit named name goes when no path is given: NAME.sock in the
// service's first runtime folder (platform/runtime_folder.h), the user's own made private when
// missing and refused when it is not. Empty with the reason in error.
std::string defaultControlPath(const char* name, char* error, size_t errorSize);
