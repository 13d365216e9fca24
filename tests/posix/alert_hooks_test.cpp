// The alert hooks as real processes in a temporary folder, and journal records on a real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/alert_hooks.h"

namespace {

// Runs alert hooks as real child processes out of a fresh temporary folder, and catches journal
// records on a datagram socket bound in that folder. Set-up makes the folder and points settings
// at it; a test then writes its scripts or adjusts settings before it hands them to runAlertHooks,
// AlertHookRunner or AlertJournal. Results come back by two ways: files that the scripts leave in
// the folder, and lines reported through the say callback, which gather in said under sayLock.
// Tear-down deletes the folder with everything in it.
class HookFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                              "/alert-hooks-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so it needs a writable copy with
        // its own terminating NUL.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        folder = name.data();
        settings.folder = folder;
        settings.host = "bench-7";
        // The lambda captures nothing, so the fixture reaches it through sayContext; the lock lets
        // a line arrive from another thread while the test reads.
        settings.say = [](void* context, const char* line) {
            auto* self = static_cast<HookFolder*>(context);
            std::lock_guard<std::mutex> hold(self->sayLock);
            self->said.push_back(line);
        };
        settings.sayContext = this;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void write(const std::string& name, const std::string& text, int mode = 0755) {
        const std::string path = folder + "/" + name;
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file still open for writing, so the script must be closed before a hook run starts it.
        std::ofstream(path) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // A file that was never written reads as an empty string, so a hook that did not run shows up
    // as a failed comparison.
    std::string read(const std::string& name) {
        std::ifstream file(folder + "/" + name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Hands out a copy, so callers can walk the lines without holding the lock.
    std::vector<std::string> saidLines() {
        std::lock_guard<std::mutex> hold(sayLock);
        return said;
    }
    bool saidSomething(const std::string& part) {
        for (const std::string& line : saidLines())
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    // These values come back literally in the expected environment and report lines, such as
    // suppressed 3 as VESTRAN_SUPPRESSED=3; a change here must be made there too.
    Alert alert(AlertEvent event = AlertSaveFailed) {
        Alert made;
        made.event = event;
        made.unit = "press1";
        made.text = "disk.img: changes not saved: no space";
        made.utcSeconds = 1714564800; // 2024-05-01T12:00:00Z
        made.suppressed = 3;
        made.hooksRun = true;
        return made;
    }

    std::string folder;
    AlertHookSettings settings;
    std::mutex sayLock;
    std::vector<std::string> said;
};

// Each hook appends its name to "order" and its environment to NAME.env.
const char* const Recording = "#!/bin/sh\n"
                              "dir=$(dirname \"$0\")\n"
                              "name=$(basename \"$0\")\n"
                              "echo \"$name\" >> \"$dir/order\"\n"
                              "env | sort > \"$dir/$name.env\"\n";

TEST_F(HookFolder, EveryExecutableFileRunsByNameWithTheAlertsEnvironmentOnly) {
    // Written before 10-first, so the order file shows that names, not creation, decide the
    // sequence.
    write("20-second", Recording);
    write("10-first", std::string(Recording) + "echo 'it went wrong' >&2\necho more >&2\nexit 3\n");
    write("30-not-executable", Recording, 0644);
    write(".40-hidden", Recording);
    ASSERT_EQ(mkdir((folder + "/50-folder").c_str(), 0755), 0);
    write("README", "not a hook\n", 0644);
    // Set in the test's own process: it would turn up in the hook's environment if that were
    // inherited.
    ASSERT_EQ(setenv("VESTRAN_LEAK", "from the service", 1), 0);

    // Two hooks run and one of them exits with 3; the expected 1 matches the failure, not the
    // number run.
    EXPECT_EQ(runAlertHooks(settings, alert()), 1);
    unsetenv("VESTRAN_LEAK");
    EXPECT_EQ(read("order"), "10-first\n20-second\n");
    const std::string seen = read("20-second.env");
    // sh adds PWD (and may add SHLVL, _); the rest is exactly what the hook was given.
    std::vector<std::string> given;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 4, "PWD=") != 0 && line.compare(0, 6, "SHLVL=") != 0 &&
            line.compare(0, 2, "_=") != 0)
            given.push_back(line);
    // In sorted order, because the script pipes env through sort and the vectors are compared
    // element by element.
    const std::vector<std::string> wanted = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "VESTRAN_EVENT=save-failed",
        "VESTRAN_HOST=bench-7",
        "VESTRAN_SUPPRESSED=3",
        "VESTRAN_TEXT=disk.img: changes not saved: no space",
        "VESTRAN_TIME=2024-05-01T12:00:00Z",
        "VESTRAN_UNIT=press1",
    };
    EXPECT_EQ(given, wanted) << seen;
    EXPECT_TRUE(saidSomething("10-first (save-failed): exit status 3: it went wrong")) << said.size();
    EXPECT_TRUE(saidSomething("20-second (save-failed): exit status 0"));
    // The second line that 10-first wrote to its standard error must stay out of the report.
    EXPECT_FALSE(saidSomething("more"));
    EXPECT_FALSE(saidSomething("30-not-executable"));
}

TEST_F(HookFolder, AMissingFolderRunsNothingAndSaysNothing) {
    settings.folder = folder + "/none";
    EXPECT_EQ(runAlertHooks(settings, alert()), 0);
    EXPECT_TRUE(saidLines().empty());
}

TEST_F(HookFolder, AHookThatHangsIsKilledWithWhatItStartedAtItsTimeOut) {
    // The hook starts a child of its own that would outlive it, and both hang.
    write("hang", "#!/bin/sh\n"
                  "dir=$(dirname \"$0\")\n"
                  "sleep 120 &\n"
                  "echo $! > \"$dir/child\"\n"
                  "echo 'waiting for the mail server' >&2\n"
                  "sleep 120\n");
    write("next", Recording);
    settings.timeoutMs = 700;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runAlertHooks(settings, alert()), 1);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The lower bound leaves slack under the 700 ms time-out; the upper one lies far below the 120
    // s sleeps, so a hook left to finish by itself would fail it.
    EXPECT_GE(took, 0.6);
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(saidSomething("hang (save-failed): killed after"));
    EXPECT_TRUE(saidSomething("its time-out: waiting for the mail server"));
    // The hanging script never writes to order, so this shows that the next hook still ran after
    // the kill.
    EXPECT_EQ(read("order"), "next\n");
    const pid_t child = std::atoi(read("child").c_str());
    // An empty child file gives 0, and kill with pid 0 would signal the test's own process group.
    ASSERT_GT(child, 0);
    // Killed with its group; reaped by init, which may take a moment.
    bool gone = false;
    // At most 200 rounds of 20 ms, about 4 s.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string all;
        std::getline(stat, all);
        gone = !stat.good() && all.empty();
        // A zombie counts as gone: in "1234 (sleep) Z 1" the state letter follows the closing
        // parenthesis.
        if (!gone && all.find(") Z") != std::string::npos)
            gone = true;
        if (!gone)
            usleep(20000);
    }
    EXPECT_TRUE(gone) << "the hook's child " << child << " still runs";
    kill(child, SIGKILL);
}

TEST_F(HookFolder, TheRunnerNeverWaitsAndAFullQueueRefuses) {
    write("hang", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nsleep 120\n");
    settings.timeoutMs = 60000;
    settings.queueLength = 2;
    AlertHookRunner runner(settings);
    ASSERT_TRUE(runner.start());
    EXPECT_TRUE(runner.offer(alert(AlertSaveFailed)));
    struct stat info;
    // Waits up to 10 s until the first hook is running. Until then its alert could still hold one
    // of the two queue places, and the count below would be off.
    for (int i = 0; i < 500 && stat((folder + "/started").c_str(), &info) != 0; ++i)
        usleep(20000);
    ASSERT_EQ(stat((folder + "/started").c_str(), &info), 0) << "the hook never started";
    // The first one hangs in its hook: two fit behind it, the rest do not.
    int taken = 0;
    for (int i = 0; i < 5; ++i)
        taken += runner.offer(alert(AlertLineLost)) ? 1 : 0;
    // Of five offers two fill the queue and three are refused.
    EXPECT_EQ(taken, 2);
    EXPECT_FALSE(runner.offer(alert(AlertRescueWritten)));
    const auto started = std::chrono::steady_clock::now();
    // The hook has a 60 s time-out and sleeps 120 s, so returning within 30 s means the stop cut
    // it short.
    runner.stop(500);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(saidSomething("killed after"));
    EXPECT_TRUE(saidSomething("left without their hooks at the stop") ||
                saidSomething("no time left"));
    EXPECT_FALSE(runner.offer(alert()));
}

TEST_F(HookFolder, AJournalRecordCarriesTheKeyAndEveryField) {
    const std::string path = folder + "/journal.socket";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Set before the journal is constructed and with the socket already bound, so a receiver
    // exists when the record is sent.
    ASSERT_EQ(setenv("VESTRAN_JOURNAL_SOCKET", path.c_str(), 1), 0);
    {
        AlertJournal journal(settings);
        Alert made = alert(AlertJournalSetAside);
        // The line break rules out the plain KEY=value form, which ends at a newline; the message
        // must go in the length-prefixed form.
        made.text = "two\nlines";
        journal.record(made);
    }
    unsetenv("VESTRAN_JOURNAL_SOCKET");
    char buffer[4096];
    timeval wait = {5, 0};
    // A record that never comes then fails the test after 5 s instead of blocking it for good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    ASSERT_GT(got, 0);
    const std::string record(buffer, static_cast<size_t>(got));
    const std::string message = "press1: journal-set-aside: two\nlines";
    std::string binary = "MESSAGE\n";
    // The length is 64 bits, little-endian. The message has 36 bytes, so the first byte is 36 and
    // seven zeros follow; this shortcut holds for messages under 256 bytes.
    for (int i = 0; i < 8; ++i)
        binary += static_cast<char>(i == 0 ? message.size() : 0);
    binary += message + "\n";
    EXPECT_EQ(record.compare(0, binary.size(), binary), 0) << record;
    // The newlines on both sides make each match a whole field, not the tail of a longer one.
    for (const char* field : {"\nPRIORITY=4\n", "\nMESSAGE_ID=1a705a7583b64b15ba8b88e57e479632\n",
                              "\nVESTRAN_EVENT=journal-set-aside\n", "\nVESTRAN_UNIT=press1\n",
                              "\nSYSLOG_IDENTIFIER=vestran-emu\n"})
        EXPECT_NE(record.find(field), std::string::npos) << field << " in " << record;
    EXPECT_TRUE(saidLines().empty());
}

TEST_F(HookFolder, WithoutAJournalTheAlertIsALineWithItsKey) {
    ASSERT_EQ(setenv("VESTRAN_JOURNAL_SOCKET", "", 1), 0);
    {
        AlertJournal journal(settings);
        journal.record(alert(AlertRescueWritten));
    }
    unsetenv("VESTRAN_JOURNAL_SOCKET");
    // Must stop the test when nothing was said, since the next check indexes the first line.
    ASSERT_EQ(saidLines().size(), 1u);
    EXPECT_EQ(saidLines()[0], "alert rescue-written (unit press1, "
                              "MESSAGE_ID=43920dfa058b40a4a7d216999bce3a7b): disk.img: changes "
                              "not saved: no space");
}

} // namespace
