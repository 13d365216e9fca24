// The control socket's listening end on Linux: bind with a stale-file check, SO_PEERCRED, groups.
#include "platform/control_listener.h"

#include "platform/peer_groups.h"
#include "platform/runtime_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Refuses a path that does not fit rather than cutting it, since a cut path would name another
// file. One byte of sun_path is for the closing zero: of Linux's 108, the path may use 107.
bool fillAddress(const char* path, sockaddr_un& address, char* error, size_t errorSize) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::snprintf(error, errorSize, "the control socket path %s is longer than %zu bytes", path,
                      sizeof address.sun_path - 1);
        return false;
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    return true;
}

// Whether something accepts connections at path now. A socket file whose service ended
// refuses them (ECONNREFUSED): that file may go.
bool answers(const sockaddr_un& address) {
    // The probe is a real connection, closed again without a byte sent, so a running service sees
    // a client that comes and leaves at once.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool live =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN; // a full backlog is a live service too
    ::close(probe);
    return live;
}

// An unknown group, an empty name and a failed lookup all give false and leave gid as it was; the
// callers treat them alike, as no group.
bool groupId(const char* name, gid_t& gid) {
    if (name == nullptr || *name == 0)
        return false;
    group entry;
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    gid = found->gr_gid;
    return true;
}

bool userName(uid_t uid, std::string& name, gid_t* primary) {
    passwd entry;
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    // Copied, because pw_name points into buffer, which ends with this function.
    name = found->pw_name;
    if (primary != nullptr)
        *primary = found->pw_gid;
    return true;
}

} // namespace

ControlListener::~ControlListener() {
    close();
}

int ControlListener::open(const char* path, const char* groupName, char* error,
                          size_t errorSize) {
    // Lets go of an earlier socket first. fd_ and path_ are set only at the very end, so after a
    // failure the object is simply closed and close has nothing to remove.
    close();
    sockaddr_un address;
    if (!fillAddress(path, address, error, errorSize))
        return ListenFailed;
    struct stat facts;
    // lstat looks at the name itself, so a symbolic link is refused as no socket, even when it
    // leads to one. If nothing is there, the checks are passed over and bind makes the file.
    if (::lstat(path, &facts) == 0) {
        if (!S_ISSOCK(facts.st_mode)) {
            std::snprintf(error, errorSize,
                          "%s is there and is no socket: not replaced by the control socket",
                          path);
            return ListenFailed;
        }
        if (answers(address)) {
            std::snprintf(error, errorSize,
                          "another service answers on the control socket %s (is this unit "
                          "served twice? --name or --control give this one another)",
                          path);
            return ListenInUse;
        }
        // What a service that ended left.
        if (::unlink(path) != 0 && errno != ENOENT) {
            std::snprintf(error, errorSize, "removing the stale control socket %s: %s", path,
                          std::strerror(errno));
            return ListenFailed;
        }
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::snprintf(error, errorSize, "making the control socket: %s", std::strerror(errno));
        return ListenFailed;
    }
    // Made with no access for others from the first moment; the mode is widened below.
    const mode_t mask = ::umask(0177);
    // bind creates the file with mode 0777 less the mask: 0777 without 0177 is 0600, the owner
    // alone. The mask belongs to the whole process, so it is put back right after, and errno is
    // kept first for the message.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(mask);
    if (bound != 0) {
        std::snprintf(error, errorSize, "binding the control socket %s: %s", path,
                      std::strerror(bindError));
        ::close(fd);
        // EADDRINUSE here means that something took the name after the check above, so it is
        // reported as in use, just as an answering service is.
        return bindError == EADDRINUSE ? ListenInUse : ListenFailed;
    }
    gid_t gid = 0;
    const bool haveGroup = groupId(groupName, gid);
    // The group is set before the mode is widened, so the former group never gets the 0660. The
    // uid -1 leaves the owner alone. Connections are refused until listen, which comes after both.
    // Without a known group the file keeps the group it was made with.
    if ((haveGroup && ::chown(path, static_cast<uid_t>(-1), gid) != 0) ||
        ::chmod(path, 0660) != 0 || ::listen(fd, 16) != 0 ||
        ::stat(path, &facts) != 0) {
        std::snprintf(error, errorSize, "setting up the control socket %s: %s", path,
                      std::strerror(errno));
        ::close(fd);
        ::unlink(path);
        return ListenFailed;
    }
    fd_ = fd;
    path_ = path;
    // The device and inode tell this file from a later one of the same name; close removes the
    // path only when both still match.
    device_ = facts.st_dev;
    inode_ = facts.st_ino;
    return ListenOk;
}

void ControlListener::close() {
    // A second call, or one after a failed open, does nothing, so open and the destructor can call
    // this freely.
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    // Only the file made here: a later service may have taken the name meanwhile.
    struct stat facts;
    if (::lstat(path_.c_str(), &facts) == 0 && facts.st_dev == device_ && facts.st_ino == inode_)
        ::unlink(path_.c_str());
    path_.clear();
}

// Returns the connection's descriptor, which the caller then owns, or -1. An empty error with -1
// means that no connection was waiting or the call was interrupted, so try again later; a text
// means a real failure.
int ControlListener::accept(PeerCredentials& peer, char* error, size_t errorSize) {
    // The flags are asked for here because on Linux an accepted socket does not take them over
    // from the listening one.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            std::snprintf(error, errorSize, "accepting a control connection: %s",
                          std::strerror(errno));
        else if (errorSize > 0)
            error[0] = 0;
        return -1;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel noted these ids when the peer connected; they are not the peer's word. Without
    // them the connection cannot be judged, so it is closed.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        std::snprintf(error, errorSize, "asking a control connection for its peer: %s",
                      std::strerror(errno));
        ::close(fd);
        return -1;
    }
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    char why[ListenerErrorSize] = "";
    // A failure here does not end the connection. The reason is kept in groupsProblem, and
    // peerAllowed can still let the peer in by its uid or primary gid.
    if (peerGroups(fd, credentials.pid, credentials.uid, credentials.gid, peer.groups, why,
                   sizeof why) != 0)
        peer.groupsProblem = why;
    std::string name;
    char text[128];
    // Gives for example "operator (uid 1000)", or "uid 1000" when the user database has no entry.
    // The number is always looked after by the kernel's answer, the name is only for reading.
    if (userName(credentials.uid, name, nullptr))
        std::snprintf(text, sizeof text, "%s (uid %u)", name.c_str(),
                      static_cast<unsigned>(credentials.uid));
    else
        std::snprintf(text, sizeof text, "uid %u", static_cast<unsigned>(credentials.uid));
    peer.attribution = text;
    return fd;
}

// How much of what was sent on fd is still waiting for the peer: 0 once it has read everything, -1
// when the kernel cannot be asked. A caller must not take -1 for an empty queue.
long unreadByPeer(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

// Root and the service's own user pass whatever the group. For others the group must exist and be
// the peer's primary or one of its supplementary groups; a name that cannot be looked up lets
// nobody else in.
bool peerAllowed(const PeerCredentials& peer, const char* groupName) {
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    gid_t allowed = 0;
    if (!groupId(groupName, allowed))
        return false;
    if (peer.gid == allowed)
        return true;
    // The primary gid was compared separately above, as the supplementary list need not contain
    // it.
    for (const uint32_t group : peer.groups)
        if (group == allowed)
            return true;
    return false;
}

std::string defaultControlPath(const char* name, char* error, size_t errorSize) {
    const std::vector<RuntimeFolder> folders = runtimeFolders(RuntimeForService);
    if (folders.empty()) {
        std::snprintf(error, errorSize, "no runtime folder for the control socket");
        return std::string();
    }
    // Only the first folder is considered; if it fails the check below, the others are not tried.
    const RuntimeFolder& folder = folders.front();
    char why[400] = "";
    // Only a personal folder is checked with privateFolder. Its refusal gives an empty path with
    // the reason in error, so the caller must test for an empty result before open.
    if (folder.personal && privateFolder(folder.path, true, why, sizeof why) != PrivateFolderOk) {
        std::snprintf(error, errorSize, "the runtime folder %s", why);
        return std::string();
    }
    // A folder /run/example and the name "pump" give /run/example/pump.sock. The length is not
    // checked here; fillAddress does that when the path is opened.
    return folder.path + "/" + name + ".sock";
}
