// The peer's groups: SO_PEERGROUPS, or /proc/PID/status checked against the connection.
#include "platform/peer_groups.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59 // Linux 4.13; older C libraries lack the name
#endif

namespace {

// The numbers of a status line after its key ("Uid:\t1000\t1000\t1000\t1000").
std::vector<uint32_t> numbersOf(const std::string& status, const char* key, bool& found) {
    // Only digits separated by spaces or tabs are taken, so reading ends at the newline or at the
    // end of the text. A key with nothing after it gives an empty list with found true, which is
    // how a process without supplementary groups differs from a status that lacks the line.
    std::vector<uint32_t> numbers;
    found = false;
    // The newline put before both texts lets the key match only at the start of a line, the first
    // line included.
    const std::string start = std::string("\n") + key;
    const size_t at = ("\n" + status).find(start);
    if (at == std::string::npos)
        return numbers;
    found = true;
    // The added newline shifts every position by one, so at is already where the key begins in
    // status itself. For "Gid:" on the first line at is 0, and p starts at offset 4.
    const char* p = status.c_str() + at + std::strlen(key);
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p < '0' || *p > '9')
            break;
        char* end = nullptr;
        numbers.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
        p = end;
    }
    return numbers;
}

} // namespace

// Fallback through the process id, which can be reused once the peer has exited. The status is
// therefore read first, and its ids and the connection are checked afterwards. Returns 0, or -1
// with the reason in error and groups empty.
int peerGroupsOfProcess(int fd, long pid, uint32_t uid, uint32_t gid, std::vector<uint32_t>& groups,
                        char* error, size_t errorSize) {
    groups.clear();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    const int file = pid > 0 ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (file < 0) {
        std::snprintf(error, errorSize, "reading %s: %s", path,
                      pid > 0 ? std::strerror(errno) : "no process id");
        return -1;
    }
    std::string status;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::snprintf(error, errorSize, "reading %s: %s", path, std::strerror(errno));
            ::close(file);
            return -1;
        }
        if (got == 0 || status.size() > 65536)
            break;
        status.append(buffer, static_cast<size_t>(got));
    }
    ::close(file);
    bool haveUid = false, haveGid = false, haveGroups = false;
    const std::vector<uint32_t> uids = numbersOf(status, "Uid:", haveUid);
    const std::vector<uint32_t> gids = numbersOf(status, "Gid:", haveGid);
    const std::vector<uint32_t> listed = numbersOf(status, "Groups:", haveGroups);
    // The socket's credentials are the effective ids, the second of each line.
    if (!haveUid || !haveGid || !haveGroups || uids.size() < 2 || gids.size() < 2) {
        std::snprintf(error, errorSize, "%s has no Uid, Gid or Groups line", path);
        return -1;
    }
    if (uids[1] != uid || gids[1] != gid) {
        std::snprintf(error, errorSize,
                      "process %ld is no longer the peer (uid %u gid %u, the connection's %u %u)",
                      pid, static_cast<unsigned>(uids[1]), static_cast<unsigned>(gids[1]),
                      static_cast<unsigned>(uid), static_cast<unsigned>(gid));
        return -1;
    }
    // With no events asked for, poll still reports hang-up and errors, and the zero timeout keeps
    // it from waiting. Checking before the read would miss a peer that left during it.
    pollfd check = {fd, 0, 0};
    if (::poll(&check, 1, 0) < 0 || (check.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        std::snprintf(error, errorSize,
                      "the connection closed while process %ld's groups were read: it may no "
                      "longer be the peer",
                      pid);
        return -1;
    }
    groups = listed;
    return 0;
}

int peerGroups(int fd, long pid, uint32_t uid, uint32_t gid, std::vector<uint32_t>& groups,
               char* error, size_t errorSize) {
    std::vector<gid_t> found(64);
    for (int tries = 0; tries < 4; ++tries) {
        // getsockopt overwrites size, so each pass sets it again from the present buffer. With
        // 4-byte ids the first pass offers 256 bytes; a peer in 100 groups fails with ERANGE and
        // size 400, and the next pass has room for 100.
        socklen_t size = static_cast<socklen_t>(found.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, found.data(), &size) == 0) {
            groups.assign(found.begin(), found.begin() + size / sizeof(gid_t));
            return 0;
        }
        // Too small a buffer: size tells how much the groups take.
        if (errno != ERANGE || size / sizeof(gid_t) <= found.size())
            break;
        found.resize(size / sizeof(gid_t));
    }
    // These three errors lead on to /proc, ERANGE among them when the tries ran out; any other
    // error is final.
    if (errno != ENOPROTOOPT && errno != EINVAL && errno != ERANGE) {
        std::snprintf(error, errorSize, "asking a control connection for its peer's groups: %s",
                      std::strerror(errno));
        return -1;
    }
    return peerGroupsOfProcess(fd, pid, uid, gid, groups, error, errorSize);
}
