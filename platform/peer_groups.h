// The groups of the process at the other end of a Unix socket connection, as it connected: what
// the control socket's group rule is judged on. Linux alone, as the control socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The supplementary groups of the peer of the connected socket fd: SO_PEERGROUPS (Linux 4.13
// and later), else /proc/PID/status as peerGroupsOfProcess reads it. 0, or -1 with the reason.
int peerGroups(int fd, long pid, uint32_t uid, uint32_t gid, std::vector<uint32_t>& groups,
               char* error, size_t errorSize);

// The Groups: line of /proc/PID/status, taken only while the PID is still the peer's: the
// process's effective uid and gid are the ones the socket gave (uid, gid), and the connection
// is still open afterwards (a peer that ended would have closed it, and only then can its PID
// be another process's). 0, or -1 with the reason.
int peerGroupsOfProcess(int fd, long pid, uint32_t uid, uint32_t gid, std::vector<uint32_t>& groups,
                        char* error, size_t errorSize);
