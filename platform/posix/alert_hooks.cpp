// Alert hooks on POSIX: each hook a process of its own (posix_spawn, no shell), and journal records.
//
// Threads: AlertHookRunner's thread runs the hooks; offer and stop take lock_ only for the
// queue, never while a hook runs. AlertJournal::record is called from any thread: it only
// sends one datagram, without waiting, on a socket made once.
#include "platform/alert_hooks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the executables of a folder for an alert, one after another, and writes alerts to the
// systemd journal. runAlertHooks does the first in the caller's thread; AlertHookRunner queues
// alerts through offer, and its work thread takes them out in order. Both end in runHooks, which
// builds the environment once and calls runHook for the names from hooksIn. The deadline travels
// as a function, not a number, because stop can bring it forward while a hook is running.
// AlertJournal is independent of the hooks and falls back to the settings' say callback when its
// socket cannot be used.
constexpr const char* DefaultFolder = "/etc/vestran/alert.d";
constexpr const char* JournalSocket = "/run/systemd/journal/socket";
// A hook finds the usual programs, whatever the service's own PATH.
constexpr const char* HookPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t FirstLineSize = 200;
constexpr int PollSliceMs = 50;

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void say(const AlertHookSettings& settings, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void say(const AlertHookSettings& settings, const char* format, ...) {
    if (settings.say == nullptr)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    settings.say(settings.sayContext, line);
}

std::string hostName(const AlertHookSettings& settings) {
    if (!settings.host.empty())
        return settings.host;
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

// The executable regular files of folder, sorted by name; dot files are left out (an editor's
// or a package manager's leftovers).
std::vector<std::string> hooksIn(const AlertHookSettings& settings) {
    std::vector<std::string> hooks;
    DIR* folder = opendir(settings.folder.c_str());
    if (folder == nullptr) {
        if (errno != ENOENT)
            say(settings, "alert hooks: opening %s: %s", settings.folder.c_str(),
                std::strerror(errno));
        return hooks;
    }
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = settings.folder + "/" + entry->d_name;
        struct stat info;
        // stat follows links, so a link to an executable file counts as a hook. One of the three
        // execute bits is enough here; whether this user may run the file shows at posix_spawn.
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0)
            hooks.push_back(entry->d_name);
    }
    closedir(folder);
    std::sort(hooks.begin(), hooks.end());
    return hooks;
}

// Keeps the first line of what the hook writes to stderr; reads and drops the rest, so that a
// talkative hook never waits on a full pipe.
void readStderr(int fd, std::string& firstLine, bool& lineDone, bool& open) {
    // Needs a non-blocking descriptor: the loop ends at EAGAIN, when the pipe is empty for now, or
    // at end of file, which clears open. firstLine and lineDone live in the caller, so a line may
    // arrive over several calls. Past FirstLineSize characters the rest of the line is dropped.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            open = false;
            return;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                open = false;
            return;
        }
        for (ssize_t i = 0; i < got && !lineDone; ++i) {
            if (buffer[i] == '\n')
                lineDone = true;
            else if (firstLine.size() < FirstLineSize)
                firstLine += buffer[i] == '\r' ? ' ' : buffer[i];
        }
    }
}

// Runs one hook to its end or its deadline. 0 when it exited with 0.
int runHook(const AlertHookSettings& settings, const std::string& name,
            const std::vector<std::string>& environment, const std::function<int64_t()>& deadline) {
    const std::string path = settings.folder + "/" + name;
    const char* key = nullptr;
    // 14 is the length of "VESTRAN_EVENT=". key points into the caller's environment and names the
    // event in the messages below; the list must hold that entry, as the one from runHooks does.
    for (const std::string& entry : environment)
        if (entry.compare(0, 14, "VESTRAN_EVENT=") == 0)
            key = entry.c_str() + 14;
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the hook; the copy that adddup2 makes as
    // descriptor 2 does not carry the flag and stays open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        say(settings, "alert hook %s: making a pipe: %s", path.c_str(), std::strerror(errno));
        return 1;
    }
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);

    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // A group of its own, so that a time-out ends whatever the hook started; the signals the
    // service blocks or ignores are the hook's own again.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group numbered like the child's pid, which is what kill(-pid) relies on
    // at the time-out.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno. The service's own write end
    // is closed soon afterwards; while it stayed open, the read end would never report end of
    // file.
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        say(settings, "alert hook %s (%s): cannot start: %s", path.c_str(), key,
            std::strerror(spawned));
        return 1;
    }

    const int64_t started = nowMs();
    std::string firstLine;
    bool lineDone = false;
    bool open = true;
    int status = 0;
    bool ended = false;
    bool killed = false;
    while (!ended) {
        const int64_t now = nowMs();
        // Asked anew in each round, since stop may have set a nearer deadline. The hook's own
        // time-out still holds when deadline gives INT64_MAX.
        const int64_t until = std::min<int64_t>(started + settings.timeoutMs, deadline());
        if (now >= until) {
            // The signal goes to the whole group, but only the hook itself is a child to reap
            // here. SIGKILL cannot be caught, so the blocking waitpid gets its end.
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            killed = true;
            break;
        }
        const int slice = static_cast<int>(std::min<int64_t>(until - now, PollSliceMs));
        pollfd fd = {pipeFds[0], POLLIN, 0};
        // Once the hook's stderr has ended, poll gets no descriptor and just sleeps the slice; a
        // descriptor at end of file would return at once and make the loop spin.
        if (poll(open ? &fd : nullptr, open ? 1 : 0, slice) > 0)
            readStderr(pipeFds[0], firstLine, lineDone, open);
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            ended = true;
    }
    if (open)
        readStderr(pipeFds[0], firstLine, lineDone, open);
    ::close(pipeFds[0]);

    const std::string said = firstLine.empty() ? "" : ": " + firstLine;
    if (killed) {
        say(settings, "alert hook %s (%s): killed after %lld ms, its time-out%s", path.c_str(), key,
            static_cast<long long>(nowMs() - started), said.c_str());
        return 1;
    }
    if (WIFSIGNALED(status)) {
        say(settings, "alert hook %s (%s): ended by signal %d%s", path.c_str(), key,
            WTERMSIG(status), said.c_str());
        return 1;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    say(settings, "alert hook %s (%s): exit status %d%s", path.c_str(), key, code, said.c_str());
    return code == 0 ? 0 : 1;
}

int runHooks(const AlertHookSettings& settings, const Alert& alert,
             const std::function<int64_t()>& deadline) {
    const std::vector<std::string> hooks = hooksIn(settings);
    if (hooks.empty())
        return 0;
    // This is the hook's whole environment: none of the service's own variables are passed on.
    const std::vector<std::string> environment = {
        "VESTRAN_UNIT=" + alert.unit,
        std::string("VESTRAN_EVENT=") + alertKind(alert.event).key,
        "VESTRAN_TEXT=" + alert.text,
        "VESTRAN_TIME=" + alertTimeText(alert.utcSeconds),
        "VESTRAN_HOST=" + hostName(settings),
        "VESTRAN_SUPPRESSED=" + std::to_string(alert.suppressed),
        HookPath,
    };
    int failed = 0;
    for (const std::string& hook : hooks) {
        // The hooks left out count as one failure together: with three hooks, the first failed and
        // no time for the second, the result is 2.
        if (nowMs() >= deadline()) {
            say(settings, "alert hooks (%s): no time left for %s and the hooks after it",
                alertKind(alert.event).key, hook.c_str());
            return failed + 1;
        }
        failed += runHook(settings, hook, environment, deadline);
    }
    return failed;
}

// The native journal protocol: FIELD=value lines; a value with a newline goes as FIELD, a
// newline, its length as 64 bits little endian, the value and a newline.
void addField(std::string& record, const char* field, const std::string& value) {
    if (value.find('\n') == std::string::npos) {
        record += field;
        record += '=';
        record += value;
        record += '\n';
        return;
    }
    // A plain line cannot carry a newline, as the rest would read as another field. For a value of
    // "a", a newline and "b", the length bytes are 3, 0, 0, 0, 0, 0, 0, 0.
    record += field;
    record += '\n';
    uint64_t length = value.size();
    for (int i = 0; i < 8; ++i)
        record += static_cast<char>((length >> (8 * i)) & 0xFF);
    record += value;
    record += '\n';
}

} // namespace

std::string alertHookFolder() {
    const char* folder = std::getenv("VESTRAN_ALERT_DIR");
    return folder != nullptr && *folder != 0 ? folder : DefaultFolder;
}

// A negative deadlineMs sets no overall limit; each hook still has its own time-out. With 0 no
// hook starts, and the result is 1 if there were any.
int runAlertHooks(const AlertHookSettings& settings, const Alert& alert, int deadlineMs) {
    const int64_t until = deadlineMs < 0 ? INT64_MAX : nowMs() + deadlineMs;
    return runHooks(settings, alert, [until] { return until; });
}

// Waits 0 ms unless an earlier stop set a deadline: queued alerts are dropped and a running hook
// is killed at its next check. The thread must be joined before the members it uses go.
AlertHookRunner::~AlertHookRunner() {
    stop(0);
}

bool AlertHookRunner::start() {
    if (thread_.joinable())
        return true;
    try {
        thread_ = std::thread(&AlertHookRunner::work, this);
    } catch (const std::system_error& failure) {
        say(settings_, "alert hooks: starting their thread: %s", failure.what());
        return false;
    }
    return true;
}

// False means this runner will not run hooks for the alert: it is stopping, not started, or its
// queue is full. There is no waiting for room, so slow hooks do not hold up the caller.
bool AlertHookRunner::offer(const Alert& alert) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_ || !thread_.joinable() || queue_.size() >= settings_.queueLength)
            return false;
        queue_.push_back(alert);
    }
    wake_.notify_one();
    return true;
}

// The first call fixes the deadline; a later one, such as the destructor's, only joins. Until the
// deadline, work goes on through the queue. The lock is let go before join because the thread
// needs it to finish.
void AlertHookRunner::stop(int waitMs) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!stopping_) {
            stopping_ = true;
            stopDeadlineMs_ = nowMs() + std::max(waitMs, 0);
        }
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void AlertHookRunner::work() {
    auto deadline = [this]() -> int64_t {
        std::lock_guard<std::mutex> hold(lock_);
        return stopping_ ? stopDeadlineMs_ : INT64_MAX;
    };
    for (;;) {
        Alert alert;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            // An empty queue after the wait can only mean stopping_, so alerts queued before the
            // stop still get their turn until the deadline.
            if (queue_.empty())
                return;
            if (stopping_ && nowMs() >= stopDeadlineMs_) {
                const size_t left = queue_.size();
                queue_.clear();
                hold.unlock();
                say(settings_, "alert hooks: %zu alert(s) left without their hooks at the stop",
                    left);
                return;
            }
            alert = queue_.front();
            queue_.pop_front();
        }
        // Called without lock_ held: deadline takes it, and a std::mutex must not be locked twice
        // by one thread.
        runHooks(settings_, alert, deadline);
    }
}

AlertJournal::AlertJournal(const AlertHookSettings& settings) : settings_(settings) {
    // VESTRAN_JOURNAL_SOCKET names another socket (tests); set but empty, it means none.
    const char* given = std::getenv("VESTRAN_JOURNAL_SOCKET");
    if (given != nullptr)
        socketPath_ = given;
    else if (std::getenv("JOURNAL_STREAM") != nullptr || access(JournalSocket, F_OK) == 0)
        socketPath_ = JournalSocket;
    if (socketPath_.empty())
        return;
    // The path needs a byte for its ending zero, so a length equal to the array's is already too
    // long. record copies size() + 1 bytes on the strength of this check.
    if (socketPath_.size() >= sizeof(sockaddr_un().sun_path)) {
        socketPath_.clear();
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        socketPath_.clear();
}

AlertJournal::~AlertJournal() {
    if (fd_ >= 0)
        ::close(fd_);
}

void AlertJournal::record(const Alert& alert) {
    const AlertKind& kind = alertKind(alert.event);
    if (fd_ >= 0) {
        std::string record;
        addField(record, "MESSAGE", alert.unit + ": " + kind.key + ": " + alert.text);
        addField(record, "PRIORITY", std::to_string(kind.priority));
        addField(record, "MESSAGE_ID", kind.messageId);
        addField(record, "SYSLOG_IDENTIFIER", "vestran-emu");
        addField(record, "VESTRAN_EVENT", kind.key);
        addField(record, "VESTRAN_UNIT", alert.unit);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        // The address goes with each datagram, so there is no connection to renew when the journal
        // restarts. When the send fails, a full socket buffer included, the alert goes out through
        // say instead, with the reason.
        if (sendto(fd_, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            static_cast<ssize_t>(record.size()))
            return;
        say(settings_, "alert %s (unit %s, MESSAGE_ID=%s): %s [the journal refused it: %s]",
            kind.key, alert.unit.c_str(), kind.messageId, alert.text.c_str(),
            std::strerror(errno));
        return;
    }
    say(settings_, "alert %s (unit %s, MESSAGE_ID=%s): %s", kind.key, alert.unit.c_str(),
        kind.messageId, alert.text.c_str());
}
