// The control socket's platform parts on real sockets and folders: the peer's groups as its
// process holds them, by either way of asking, and a folder read without following links.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/peer_groups.h"
#include "platform/trusted_folder.h"

namespace {

// Runs the peer-group lookup and the folder reader against real kernel objects: a socket pair, a
// forked client, links, a FIFO and changing modes. The group tests read pid, uid and gid from
// SO_PEERCRED, hand them with the descriptor to both lookups, and compare sorted lists because the
// order of groups means nothing. The folder tests start from a new directory tree each time and
// alter it before or between calls. Where several causes could give the same refusal code, a part
// of the error text tells which one applied.
std::vector<uint32_t> ownGroups() {
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::vector<uint32_t> out(groups.begin(), groups.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Takes its vector by value, so the caller's list keeps the order the lookup gave it.
std::vector<uint32_t> sorted(std::vector<uint32_t> groups) {
    std::sort(groups.begin(), groups.end());
    return groups;
}

ucred credentialsOf(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // EXPECT and not ASSERT: a fatal assertion needs a function returning void. After a failure
    // the caller goes on with whatever peer holds.
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
    return peer;
}

// Both ends of the pair belong to this process, so getgroups gives the expected answer without a
// second process.
TEST(PeerGroups, BothWaysGiveTheGroupsOfTheProcessAtTheOtherEnd) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const ucred peer = credentialsOf(pair[0]);
    std::vector<uint32_t> groups;
    char error[512] = "";
    ASSERT_EQ(peerGroups(pair[0], peer.pid, peer.uid, peer.gid, groups, error, sizeof error), 0)
        << error;
    EXPECT_EQ(sorted(groups), ownGroups());
    ASSERT_EQ(
        peerGroupsOfProcess(pair[0], peer.pid, peer.uid, peer.gid, groups, error, sizeof error), 0)
        << error;
    // The vector still held the first answer when passed in, so a lookup that appended to it would
    // show every group twice here.
    EXPECT_EQ(sorted(groups), ownGroups());

    // Another process's ids than the connection's: not the peer.
    EXPECT_EQ(
        peerGroupsOfProcess(pair[0], peer.pid, peer.uid + 1, peer.gid, groups, error, sizeof error),
        -1);
    EXPECT_NE(std::string(error).find("no longer the peer"), std::string::npos) << error;
    // The peer gone: its PID may be another's now.
    ::close(pair[1]);
    // The ids are the right ones again and this process still runs, so only the closed far end can
    // be the cause of this refusal.
    EXPECT_EQ(
        peerGroupsOfProcess(pair[0], peer.pid, peer.uid, peer.gid, groups, error, sizeof error),
        -1);
    EXPECT_NE(std::string(error).find("connection closed"), std::string::npos) << error;
    ::close(pair[0]);
}

// A child that took other groups than its user's connects; root only (setgroups).
TEST(PeerGroups, AConnectingProcessThatChangedItsGroupsIsJudgedByThem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "setgroups needs root";
    // mkdtemp writes the final name over the X's, so this must be a writable array. The new folder
    // also keeps bind from meeting an existing socket file.
    char folder[] = "/tmp/peer-groups-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/s";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the fork, so the child's connect can wait in the backlog until the
    // parent accepts.
    ASSERT_EQ(listen(listener, 1), 0);
    // Keeps the child alive: its read blocks until every write end is closed. That is why the
    // child first closes its own copy of hold[1]; otherwise it would wait on itself.
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(hold[1]);
        // The kernel takes plain numbers, so these groups need no entry in the group database.
        const gid_t given[] = {54321, 54322};
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // The groups change before connect because the kernel records a peer's credentials at
        // connect. _exit leaves without running the exit handlers or flushing the stdio buffers
        // copied from the test process.
        if (setgroups(2, given) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(1);
        char ignored;
        (void)!read(hold[0], &ignored, 1); // held until the parent is done
        _exit(0);
    }
    ::close(hold[0]);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    const ucred peer = credentialsOf(fd);
    EXPECT_EQ(peer.pid, child);
    std::vector<uint32_t> groups;
    char error[512] = "";
    ASSERT_EQ(peerGroups(fd, peer.pid, peer.uid, peer.gid, groups, error, sizeof error), 0)
        << error;
    EXPECT_EQ(sorted(groups), (std::vector<uint32_t>{54321, 54322}));
    // This way needs the process still running, which the open pipe ensures.
    ASSERT_EQ(peerGroupsOfProcess(fd, peer.pid, peer.uid, peer.gid, groups, error, sizeof error), 0)
        << error;
    EXPECT_EQ(sorted(groups), (std::vector<uint32_t>{54321, 54322}));
    // The child ends: what /proc says of its PID is no longer the peer's.
    ::close(hold[1]);
    int status = 0;
    // Reaping the child takes its PID out of /proc before the last lookup. Exit code 0 also proves
    // that setgroups and connect both worked, as either failure exits with 1.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(peerGroupsOfProcess(fd, peer.pid, peer.uid, peer.gid, groups, error, sizeof error),
              -1);
    ::close(fd);
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(folder);
}

// Gives each test a root_ with the folder under test, "backups", and a file "secret" beside it
// that no name or link may reach.
class Folder : public ::testing::Test {
  protected:
    void SetUp() override {
        char made[] = "/tmp/trusted-folder-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        root_ = made;
        folder_ = root_ + "/backups";
        ASSERT_EQ(mkdir(folder_.c_str(), 0750), 0);
        // mkdir's mode is cut by the umask (0750 under 077 becomes 0700); chmod sets it exactly.
        ASSERT_EQ(chmod(folder_.c_str(), 0750), 0);
        write(root_ + "/secret", "not to be handed out");
        write(folder_ + "/a.img", "the backup");
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root_ + "'";
        // rm removes links themselves and does not follow them, so a link back to root_ does no
        // harm.
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void write(const std::string& path, const std::string& text) {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    std::string root_, folder_;
};

// Every entry ends in .img, so only its kind can decide: a link to a file, a link to a folder, a
// FIFO and a directory.
TEST_F(Folder, OnlyRegularFilesReachedWithoutALinkAreListedAndRead) {
    ASSERT_EQ(symlink((root_ + "/secret").c_str(), (folder_ + "/b.img").c_str()), 0);
    ASSERT_EQ(symlink(root_.c_str(), (folder_ + "/c.img").c_str()), 0);
    ASSERT_EQ(mkfifo((folder_ + "/d.img").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((folder_ + "/e.img").c_str(), 0700), 0);
    TrustedFolder folder;
    char error[512] = "";
    ASSERT_EQ(folder.open(folder_.c_str(), error, sizeof error), TrustedFolderOk) << error;
    std::vector<TrustedFile> files;
    ASSERT_EQ(folder.list(files, error, sizeof error), 0) << error;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "a.img");
    // "the backup" is 10 characters, written without a terminating NUL.
    EXPECT_EQ(files[0].size, 10);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(folder.read("a.img", 100, bytes, error, sizeof error), 0) << error;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the backup");
    // Each refused, the FIFO without waiting for a writer.
    for (const char* name : {"b.img", "c.img", "d.img", "e.img", "../secret", ".."}) {
        EXPECT_EQ(folder.read(name, 100, bytes, error, sizeof error), -1) << name;
        // bytes still holds "the backup" when the first name is tried, so a refused read has to
        // clear it.
        EXPECT_TRUE(bytes.empty()) << name;
    }
    // Listed, then replaced by a link before it is read: refused all the same.
    ASSERT_EQ(unlink((folder_ + "/a.img").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/secret").c_str(), (folder_ + "/a.img").c_str()), 0);
    EXPECT_EQ(folder.read("a.img", 100, bytes, error, sizeof error), -1);
    EXPECT_NE(std::string(error).find("a symbolic link"), std::string::npos) << error;
    // Too large.
    write(folder_ + "/f.img", "0123456789");
    // Ten bytes against a limit of 9: one over is refused, not cut to fit.
    EXPECT_EQ(folder.read("f.img", 9, bytes, error, sizeof error), -1);
}

TEST_F(Folder, AFolderThatIsALinkOrThatOthersMayWriteIsRefused) {
    TrustedFolder folder;
    char error[512] = "";
    const std::string link = root_ + "/link";
    ASSERT_EQ(symlink(folder_.c_str(), link.c_str()), 0);
    EXPECT_EQ(folder.open(link.c_str(), error, sizeof error), TrustedFolderRefused);
    EXPECT_NE(std::string(error).find("is a symbolic link"), std::string::npos) << error;
    EXPECT_EQ(folder.open((root_ + "/secret").c_str(), error, sizeof error), TrustedFolderRefused);
    EXPECT_NE(std::string(error).find("no folder"), std::string::npos) << error;
    // A missing folder has its own code, so a caller can tell it from one that exists but is
    // refused.
    EXPECT_EQ(folder.open((root_ + "/none").c_str(), error, sizeof error), TrustedFolderMissing);
    // 0770 lets the group write, 0752 only the others, 0777 both: either write bit alone is
    // enough. A failure prints the mode in decimal, 0770 as 504.
    for (const mode_t mode : {0770, 0752, 0777}) {
        ASSERT_EQ(chmod(folder_.c_str(), mode), 0);
        EXPECT_EQ(folder.open(folder_.c_str(), error, sizeof error), TrustedFolderRefused) << mode;
        EXPECT_NE(std::string(error).find("writable by others than the service"), std::string::npos)
            << error;
    }
    // Others may read and enter at 0755 but not write, and that is accepted. The same object opens
    // after all the refusals before.
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    EXPECT_EQ(folder.open(folder_.c_str(), error, sizeof error), TrustedFolderOk) << error;
}

} // namespace
