// Alert hooks on POSIX: each hook a process of its own (posix_spawn, no shell), the queue of alert
// files another unit runs them from, and journal records.
//
// Threads: AlertHookRunner's thread runs the hooks (or writes the queue's files); offer and stop take lock_ only for the
// queue, never while a hook runs. AlertJournal::record is called from any thread: it only
// sends one datagram, without waiting, on a socket made once.
#include "platform/alert_hooks.h"

#include "keeping/alert_file.h"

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
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* DefaultFolder = "/etc/vestran/alert.d";
constexpr const char* JournalSocket = "/run/systemd/journal/socket";
// A hook finds the usual programs, whatever the service's own PATH.
constexpr const char* HookPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// A bound on what a hook's stderr can add to a log line; bytes past the 200th are read and
// dropped.
constexpr size_t FirstLineSize = 200;
// The longest sleep between two looks at the child and the deadline, so a hook's end, or a
// deadline moved forward by stop, is noticed within about 50 ms.
constexpr int PollSliceMs = 50;
constexpr const char* AlertFileSuffix = ".alert";
// Rounds of looking for files that came while the queue ran: the path unit starts the queue
// again for whatever still comes after.
constexpr int QueueRounds = 8;

// Steady time, so a change of the wall clock neither shortens nor stretches a hook's time-out.
// Deadlines are in the same milliseconds, with INT64_MAX standing for none.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void say(const AlertHookSettings& settings, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void say(const AlertHookSettings& settings, const char* format, ...) {
    if (settings.say == nullptr)
        return;
    // Longer messages are cut at 1023 characters; vsnprintf still ends them with a zero.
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
    // The buffer starts zeroed and gethostname may fill all but its last byte, so the name is
    // terminated even when it was cut.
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
        // A folder that does not exist is the same as one with no hooks and is not reported; other
        // failures are logged but also give an empty list.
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
        // stat follows links, so a link to an executable file counts as a hook. One execute bit of
        // the three is enough here; whether this user may run the file shows only when posix_spawn
        // tries.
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
    // The descriptor must be non-blocking: the loop reads until the pipe is empty (EAGAIN) and
    // would otherwise hang while the hook is quiet. open turns false at the end of the stream or
    // on a real error, which tells runHook to stop polling.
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
        // firstLine and lineDone carry over between calls, so a line that arrives in pieces is put
        // together. Once lineDone is set the loop is skipped and the bytes are dropped. "disk
        // full\r\nmore" gives "disk full " with the carriage return as a blank.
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
    // The event's key, for the log lines only. It points into environment and is found there
    // because runHooks puts a VESTRAN_EVENT entry in each list; 14 is the length of
    // "VESTRAN_EVENT=".
    const char* key = nullptr;
    for (const std::string& entry : environment)
        if (entry.compare(0, 14, "VESTRAN_EVENT=") == 0)
            key = entry.c_str() + 14;
    int pipeFds[2];
    // Both ends close on exec, so the hook keeps only the copy that dup2 makes as its descriptor
    // 2, and programs started elsewhere in the process do not hold the pipe open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        say(settings, "alert hook %s: making a pipe: %s", path.c_str(), std::strerror(errno));
        return 1;
    }
    // Only the reading end. The hook's end is a separate open file, so its writes block in the
    // ordinary way.
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);

    // The pointers lead into environment's strings, which must stay unchanged until posix_spawn
    // has returned.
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
    // Group 0 means a new group numbered as the child's own PID, which is what makes kill(-pid)
    // below reach the hook and its children.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and errno need not be set, hence
    // strerror(spawned) below.
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
    // The parent's copy of the write end is closed next, on success and failure alike: while it
    // stayed open, read could not report the end of the hook's stderr.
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
        // Worked out anew on each turn because stop can set a deadline while the hook runs. With a
        // start at 1000 and a time-out of 30000 the limit is 31000; a stop at 5000 that allows
        // 2000 ms brings it down to 7000.
        const int64_t until = std::min<int64_t>(started + settings.timeoutMs, deadline());
        if (now >= until) {
            // The child has not been reaped yet, so its PID cannot have passed to another process.
            // SIGKILL cannot be caught, so the blocking waitpid after it returns soon and leaves
            // no zombie.
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            killed = true;
            break;
        }
        // At least 1, since now is below until, and at most PollSliceMs: 20 ms before the limit
        // the slice is 20, not 50.
        const int slice = static_cast<int>(std::min<int64_t>(until - now, PollSliceMs));
        pollfd fd = {pipeFds[0], POLLIN, 0};
        // When stderr has been closed, poll gets no descriptor and merely sleeps for the slice.
        // Polling the closed pipe would return at once and turn the loop into a busy wait.
        if (poll(open ? &fd : nullptr, open ? 1 : 0, slice) > 0)
            readStderr(pipeFds[0], firstLine, lineDone, open);
        // Asked on each turn, not only at the end of stderr: a hook may close stderr and go on
        // running, or end while a process it started still holds the pipe.
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            ended = true;
    }
    // Picks up what the hook wrote between the last poll and its end. The read does not block, so
    // a background process that keeps the pipe open cannot hold up the runner.
    if (open)
        readStderr(pipeFds[0], firstLine, lineDone, open);
    ::close(pipeFds[0]);

    const std::string said = firstLine.empty() ? "" : ": " + firstLine;
    // Looked at before the status, which would otherwise report the runner's own SIGKILL as a
    // signal that ended the hook.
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

// Runs the hooks one after another in name order and returns how many failed; a failing hook does
// not keep the later ones from running. deadline is a function because the runner's limit can
// change between two calls.
int runHooks(const AlertHookSettings& settings, const Alert& alert,
             const std::function<int64_t()>& deadline) {
    const std::vector<std::string> hooks = hooksIn(settings);
    if (hooks.empty())
        return 0;
    // Each value escaped as the queue's files are: a newline in a text (or a forged file's
    // host) must not become a second line of whatever a hook writes.
    const std::vector<std::string> environment = {
        "VESTRAN_UNIT=" + alertHookValue(alert.unit),
        std::string("VESTRAN_EVENT=") + alertHookValue(alertKind(alert.event).key),
        "VESTRAN_TEXT=" + alertHookValue(alert.text),
        "VESTRAN_TIME=" + alertHookValue(alertTimeText(alert.utcSeconds)),
        "VESTRAN_HOST=" + alertHookValue(hostName(settings)),
        "VESTRAN_SUPPRESSED=" + std::to_string(alert.suppressed),
        HookPath,
    };
    int failed = 0;
    for (const std::string& hook : hooks) {
        // The hooks not reached count as one failure together: with three hooks, the first failing
        // and the time gone before the second, the result is 2.
        if (nowMs() >= deadline()) {
            say(settings, "alert hooks (%s): no time left for %s and the hooks after it",
                alertKind(alert.event).key, hook.c_str());
            return failed + 1;
        }
        failed += runHook(settings, hook, environment, deadline);
    }
    return failed;
}

// Wall clock, unlike nowMs: the number goes into file names that must compare with those written
// by other processes and earlier runs.
int64_t utcMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// write may take only part of the text, so the loop goes on from what was done. An interrupted
// call is repeated; a result of 0 counts as a failure, which keeps the loop from spinning.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// The alert as NAME-SEQ.alert in the queue folder, whole or not at all: written under a dot
// name the queue passes over, then linked to its name (never over another's) and the dot name
// removed. SEQ is the time in microseconds, so the queue runs the alerts in the order raised.
// On /run (memory) there is nothing to sync.
bool queueAlert(const AlertHookSettings& settings, const Alert& alert) {
    const std::string& folder = settings.queueFolder;
    const char* key = alertKind(alert.event).key;
    // Makes only the last part of the path, so the parent must exist. EEXIST is the usual case
    // after the first alert.
    if (mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        say(settings, "alert %s: making the queue folder %s: %s", key, folder.c_str(),
            std::strerror(errno));
        return false;
    }
    const std::string text = alertFileText(alert, hostName(settings));
    int64_t seq = utcMicros();
    // The time in the name keeps two writers apart, and O_EXCL makes the open fail rather than
    // share a file if the names still meet.
    const std::string temporary = folder + "/." + alert.unit + "-" + std::to_string(seq) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0640);
    if (fd < 0) {
        say(settings, "alert %s: writing %s: %s", key, temporary.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = writeAll(fd, text);
    // Kept before close, which may set errno itself. A failed close counts as a failed write, so
    // an incomplete text does not get its final name.
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        say(settings, "alert %s: writing %s: %s", key, temporary.c_str(),
            std::strerror(written ? errno : writeError));
        ::unlink(temporary.c_str());
        return false;
    }
    // link fails with EEXIST where rename would replace the other file. When 1700000000000000 is
    // taken, the next try is 1700000000000001, which keeps the alert right behind the one it met.
    // After 101 names it gives up and removes the temporary file.
    for (int tries = 0;; ++tries, ++seq) {
        char seqText[24];
        std::snprintf(seqText, sizeof seqText, "%016lld", static_cast<long long>(seq));
        const std::string path = folder + "/" + alert.unit + "-" + seqText + AlertFileSuffix;
        if (::link(temporary.c_str(), path.c_str()) == 0)
            break;
        if (errno != EEXIST || tries == 100) {
            say(settings, "alert %s: naming %s: %s", key, path.c_str(), std::strerror(errno));
            ::unlink(temporary.c_str());
            return false;
        }
    }
    ::unlink(temporary.c_str());
    return true;
}

// The order of a queue file: its SEQ (the digits after the last '-'), then its name.
std::pair<std::string, std::string> queueOrder(const std::string& name) {
    // The name must end in the suffix, as queueFiles has checked; a shorter one would make this
    // unsigned subtraction wrap. For "pump-1700000000000000.alert", 27 characters long, stem is
    // 21, dash is 4 and seq is the 16 digits between them.
    const size_t stem = name.size() - std::strlen(AlertFileSuffix);
    const size_t dash = name.rfind('-', stem);
    std::string seq = dash == std::string::npos ? "" : name.substr(dash + 1, stem - dash - 1);
    if (seq.empty() || seq.find_first_not_of("0123456789") != std::string::npos)
        seq = "~"; // after every number: a name the service did not make runs last
    else if (seq.size() < 20)
        seq.insert(0, 20 - seq.size(), '0');
    // The numbers are compared as text, which agrees with their numeric order only at equal
    // length, hence the zeros up to 20 digits: unpadded, "9" would sort after "10". The name
    // decides between equal numbers, so the order does not depend on readdir.
    return {seq, name};
}

std::vector<std::string> queueFiles(const AlertHookSettings& settings, const std::string& folder) {
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> found;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        if (errno != ENOENT)
            say(settings, "alert queue: opening %s: %s", folder.c_str(), std::strerror(errno));
        return {};
    }
    const size_t suffix = std::strlen(AlertFileSuffix);
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // Dot names include the temporary files queueAlert is still writing. The length test comes
        // before compare so that its start position cannot wrap.
        if (name[0] == '.' || name.size() <= suffix ||
            name.compare(name.size() - suffix, suffix, AlertFileSuffix) != 0)
            continue;
        found.push_back({queueOrder(name), name});
    }
    closedir(listing);
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& file : found)
        names.push_back(file.second);
    return names;
}

// A queue file's text: a regular file of this user's, not a link, no larger than an alert.
bool readQueueFile(const std::string& path, std::string& text, std::string& reason) {
    // With O_NOFOLLOW a link as the last part of the path fails with ELOOP, and O_NONBLOCK keeps a
    // FIFO with that name from blocking the queue in open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = false;
    // The checks use the open descriptor, not the path, so they hold for the very file read below
    // even if the name is given to another one meanwhile.
    if (fstat(fd, &info) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        reason = "not a regular file";
    else if (info.st_uid != geteuid())
        reason = "owned by uid " + std::to_string(info.st_uid) + ", not by this service's user";
    else if (info.st_size > static_cast<off_t>(AlertFileMaxSize))
        reason = "larger than an alert can be";
    else
        ok = true;
    text.clear();
    char buffer[4096];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reason = std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else {
            text.append(buffer, static_cast<size_t>(got));
            // Checked again while reading, since the file can grow after fstat. The text never
            // exceeds the limit by more than one buffer.
            if (text.size() > AlertFileMaxSize) {
                reason = "larger than an alert can be";
                ok = false;
            }
        }
    }
    ::close(fd);
    return ok;
}

// The native journal protocol: FIELD=value lines; a value with a newline goes as FIELD, a
// newline, its length as 64 bits little endian, the value and a newline.
void addField(std::string& record, const char* field, const std::string& value) {
    // The short form ends at the newline, so a value with a newline in it would be read as further
    // fields; the length form below has no such limit.
    if (value.find('\n') == std::string::npos) {
        record += field;
        record += '=';
        record += value;
        record += '\n';
        return;
    }
    record += field;
    record += '\n';
    // Shifted out byte by byte, lowest first, so the result does not depend on the machine's byte
    // order. The value "a\nb" has length 3 and gives 03 followed by seven zero bytes.
    uint64_t length = value.size();
    for (int i = 0; i < 8; ++i)
        record += static_cast<char>((length >> (8 * i)) & 0xFF);
    record += value;
    record += '\n';
}

} // namespace

std::string alertHookFolder() {
    const char* folder = std::getenv("VESTRAN_ALERT_DIR");
    // A variable set to nothing counts as not set.
    return folder != nullptr && *folder != 0 ? folder : DefaultFolder;
}

int runAlertHooks(const AlertHookSettings& settings, const Alert& alert, int deadlineMs) {
    // A negative deadlineMs means no overall limit, leaving each hook's own time-out. With 0 the
    // limit has passed at once: if there are hooks, none is started and the result is 1.
    const int64_t until = deadlineMs < 0 ? INT64_MAX : nowMs() + deadlineMs;
    return runHooks(settings, alert, [until] { return until; });
}

// Runs the queued alerts in order and returns the number of failures: refused files, failed hooks
// and files that could not be removed. It lists the folder again after each round and ends at the
// first round with nothing new, or after QueueRounds.
int runAlertQueue(const AlertHookSettings& settings, const std::string& folder) {
    int failed = 0;
    std::map<std::string, bool> done; // a file that could not be removed is not run twice
    for (int round = 0; round < QueueRounds; ++round) {
        bool any = false;
        for (const std::string& name : queueFiles(settings, folder)) {
            if (done.count(name) != 0)
                continue;
            done[name] = true;
            any = true;
            const std::string path = folder + "/" + name;
            std::string text;
            std::string reason;
            Alert alert;
            // A copy for each file: parseAlertFile gets own.host to set, and hostName prefers a
            // host that is set, so one file's host does not carry over to the next alert.
            AlertHookSettings own = settings;
            char error[160] = "";
            if (!readQueueFile(path, text, reason)) {
                say(settings, "alert queue: %s refused: %s", path.c_str(), reason.c_str());
                ++failed;
            } else if (parseAlertFile(text, alert, own.host, error, sizeof error) != 0) {
                say(settings, "alert queue: %s refused: %s", path.c_str(), error);
                ++failed;
            } else {
                failed += runHooks(own, alert, [] { return INT64_MAX; });
            }
            // Removed whatever the outcome, so a refused file or a failed hook is not tried again.
            // Removal comes after the hooks: if the process ends in the middle, the file is still
            // there for the next run. ENOENT means it is gone already, which is the aim.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                say(settings, "alert queue: removing %s: %s", path.c_str(), std::strerror(errno));
                ++failed;
            }
        }
        if (!any)
            break;
    }
    return failed;
}

AlertHookRunner::~AlertHookRunner() {
    // The thread uses this object's members and a std::thread that is still joinable ends the
    // program when destroyed, so it has to be joined here. After an earlier stop this changes
    // nothing, as the first deadline stands.
    stop(0);
}

bool AlertHookRunner::start() {
    if (thread_.joinable())
        return true;
    // std::thread reports failure by throwing. thread_ then stays not joinable, and offer refuses
    // alerts instead of queueing them for nobody.
    try {
        thread_ = std::thread(&AlertHookRunner::work, this);
    } catch (const std::system_error& failure) {
        say(settings_, "alert hooks: starting their thread: %s", failure.what());
        return false;
    }
    return true;
}

// Does not wait for room: false means the alert was not taken, because the runner is stopping, has
// no thread or has queueLength alerts waiting. The alert whose hooks are running has left the
// queue and does not count.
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

void AlertHookRunner::stop(int waitMs) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The first call fixes the deadline; a later one only joins and cannot extend it. A
        // negative wait counts as 0.
        if (!stopping_) {
            stopping_ = true;
            stopDeadlineMs_ = nowMs() + std::max(waitMs, 0);
        }
    }
    // Called after lock_ is released. The join must not hold it either: work needs the lock to see
    // stopping_ and to ask for the deadline.
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void AlertHookRunner::work() {
    // Takes lock_, which is not recursive, so it may be called only when this thread does not hold
    // it; runHooks is therefore called outside the locked block below.
    auto deadline = [this]() -> int64_t {
        std::lock_guard<std::mutex> hold(lock_);
        return stopping_ ? stopDeadlineMs_ : INT64_MAX;
    };
    for (;;) {
        Alert alert;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            // wait returns only when stopping or when there is an alert, so an empty queue here
            // means a stop with nothing left to do. Alerts still queued at a stop are worked off
            // until the deadline.
            if (queue_.empty())
                return;
            if (stopping_ && nowMs() >= stopDeadlineMs_) {
                const size_t left = queue_.size();
                queue_.clear();
                // Released before the message, so that the receiver of say cannot hold up threads
                // in offer or stop.
                hold.unlock();
                say(settings_, "alert hooks: %zu alert(s) left without their hooks at the stop",
                    left);
                return;
            }
            // Copied out and removed under the lock, which ends with this block; the hooks then
            // run while other threads go on offering.
            alert = queue_.front();
            queue_.pop_front();
        }
        if (settings_.queueFolder.empty())
            runHooks(settings_, alert, deadline);
        else
            queueAlert(settings_, alert);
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
    // sun_path must hold the closing zero too, so with Linux's 108 bytes a path may have 107. A
    // longer one leaves the journal off, and record then writes through say.
    if (socketPath_.size() >= sizeof(sockaddr_un().sun_path)) {
        socketPath_.clear();
        return;
    }
    // Left unconnected: record gives the address with each datagram, so a journal that restarts
    // and makes its socket anew is reached again without work here.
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
    // fd_ and socketPath_ do not change after the constructor, so threads can read them here
    // without a lock.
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
        // The size plus one takes the closing zero along; the constructor's length check
        // guarantees that it fits.
        std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
        // A journal that does not keep up makes this fail instead of wait. The record then goes
        // out through say below with the same unit, key, id and text, and the reason, so the alert
        // is not lost silently.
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
