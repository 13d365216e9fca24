// The control socket's server: poll() over the listener and the clients, their requests, TRACE.
#include "control_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "console_status.h"
#include "image/disk_image.h"
#include "image/journal.h"
#include "keeping/backups.h"
#include "link/frame_codec.h"
#include "link/request.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "platform/trusted_folder.h"
#include "service/command_runner.h"
#include "service/json_text.h"
#include "service/unit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sent in the greeting's OK line and as "protocol" in STATUS. The greeting itself is checked
// against the literal "1" in request(), and the refusal text names version 1 too, so the three
// have to change together.
constexpr int ProtocolVersion = 1;
// Past this much output waiting, a client's further requests wait until it reads.
constexpr size_t OutputHigh = 1u << 20;
// Bad requests in a row that are each logged; the rest are counted.
constexpr int BadLogged = 5;

// Converts with gmtime_r into a struct of its own, so it shares no static buffer with other
// threads. The result is 20 characters, which fits the 32-byte text; 0 gives 1970-01-01T00:00:00Z.
std::string isoUtc(int64_t seconds) {
    const time_t at = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A backup name's stamp, YYYYMMDD-HHMMSS, as YYYY-MM-DDTHH:MM:SSZ.
std::string stampTime(const std::string& stamp) {
    // Eight digits, a dash and six digits make 15. Anything else gives an empty string, which also
    // keeps the substr calls below from throwing on a start beyond the end.
    if (stamp.size() != 15)
        return std::string();
    // Index 8 is the dash, so the time's digits start at 9: 20240131-235959 becomes
    // 2024-01-31T23:59:59Z.
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
}

// A backup as the folder holds it.
struct ListedBackup {
    BackupName name;
    int64_t size = 0;
};

// The backups of image, oldest first: regular files reached without following a link, in a
// folder that only the service may write (a link planted there, or a folder others may write,
// would hand out any file the service can read). 0, with none when the folder is not there
// yet; -1 with the reason in error.
int listBackups(const std::string& image, TrustedFolder& folder, std::vector<ListedBackup>& found,
                std::string& error) {
    // Emptied first, so a missing folder or a failure leaves the caller with no entries of an
    // earlier call. STATUS relies on this: it ignores the result and reports the size of the list.
    found.clear();
    const BackupNaming naming = backupNamingOf(image);
    char why[FileErrorSize + 128] = "";
    const int opened = folder.open(naming.folder.c_str(), why, sizeof why);
    if (opened == TrustedFolderMissing)
        return 0;
    std::vector<TrustedFile> files;
    // The listing is tried only on an opened folder. If it fails, the folder's path is put before
    // the reason; a failed open passes its reason on as it came.
    if (opened != TrustedFolderOk || folder.list(files, why, sizeof why) != 0) {
        error = std::string("the backups folder ") +
                (opened == TrustedFolderOk ? naming.folder + ": " : std::string()) + why;
        return -1;
    }
    for (const TrustedFile& file : files) {
        ListedBackup backup;
        // A file whose name does not parse as a backup of this image is passed over without an
        // error, so BACKUPS, the count in STATUS and the names FETCH accepts come from the same
        // list.
        if (parseBackupName(naming, file.name, backup.name)) {
            backup.size = file.size;
            found.push_back(backup);
        }
    }
    // The order comes from the parsed names, not from the files' times, so copying or touching a
    // backup does not move it.
    std::sort(found.begin(), found.end(), [](const ListedBackup& a, const ListedBackup& b) {
        return backupOlder(a.name, b.name);
    });
    return 0;
}

} // namespace

// One connection's state, touched only by the loop's thread, and by stop() once that thread has
// ended, so it needs no lock. An accepted greeting moves Hello to Lines, from where FRAMES and
// TRACE lead to their own modes with no way back. Closing means that what is still in out is
// written first and then the connection is closed. Gone means the descriptor is closed already and
// the object only waits for the loop to free it.
struct ControlServer::Client {
    enum Mode { Hello, Lines, Frames, Trace, Closing, Gone };

    int fd = -1;
    // Index into clients_ and into the trace arrays traceFollowing_, traceWaiting_ and
    // traceDropped_. It is reused after the client leaves, so it cannot identify a client over
    // time.
    int slot = 0;
    // Taken from a counter that rises with each served connection. A job that ends after its
    // client left therefore finds nobody, even when a new client sits in the same slot.
    uint64_t id = 0; // its answers find it by this
    PeerCredentials peer;
    Mode mode = Hello;
    // Bytes received and not yet used: an unfinished line, or the requests behind one that still
    // runs or behind answers above the output mark. In Frames mode these are raw frame bytes.
    std::string in;
    bool spokenFor = false; // AS was said: attribution names the web user
    bool skipping = false;  // a line over the limit: its rest is passed over
    std::string out;
    // Bytes of out before this index were sent already. Code that replaces out has to start again
    // from outAt 0, or the beginning of the new text would be skipped.
    size_t outAt = 0;
    Clock::time_point lastInput;
    // Output owed: waiting here or written and not read yet. The stall rule counts from when
    // it began to be owed, or the client last read some of it (the kernel's count of what is
    // unread went down since unreadMark).
    bool owing = false;
    Clock::time_point lastTaken;
    long unreadMark = 0;
    Clock::time_point lastSent; // a follower's: bytes last went out
    // Set by SAVE and cleared by the outcome or by the wait's end. While it is set the idle rule
    // leaves the client alone, since it is waiting for the service and not the other way round.
    bool awaitingSave = false;
    Clock::time_point saveAsked;
    int badInARow = 0;
    // A job of its own is with the command thread: its input waits meanwhile, in `in` what was
    // read already.
    bool jobPending = false;

    // FRAMES: the parser and the client's own request store.
    std::unique_ptr<ControlFrameReader> frames;

    size_t waiting() const { return out.size() - outAt; }
};

// A request that needs the unit's commands, with copies of all it needs, and its answer.
struct ControlServer::Job {
    // A Frames job runs its request through the command runner, a Snapshot job copies the disk.
    // The loop fills the job, and its ownership moves through jobsWaiting_ to the command thread
    // and back through jobsDone_. Only one thread holds it at a time, so its fields need no lock
    // of their own.
    enum Kind { Frames, Snapshot };

    Kind kind = Frames;
    uint64_t client = 0;
    // Copied when the job is handed over, because the client may be freed while the job still
    // waits or runs.
    std::string by;                   // the client's attribution
    std::unique_ptr<Request> request; // Frames: the client's store with the frame in it
    std::string answer;
};

// The runner's bytes go to the job's answer.
namespace {
// Keeps a reference to the string, so it must not outlive it; work() makes one on its stack for
// the length of a single run.
class StringSink : public ByteSink {
  public:
    explicit StringSink(std::string& out) : out_(out) {}
    void send(const uint8_t* data, int length) override {
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }

  private:
    std::string& out_;
};
} // namespace

// Only stores what it is given; descriptors and threads come with start(). A null group becomes an
// empty name, so group_ can be used without a null test.
ControlServer::ControlServer(Unit& unit, ProtocolTrace& trace, ControlHost& host,
                             const std::string& name, const char* version, const char* group)
    : unit_(unit), trace_(trace), host_(host), name_(name), version_(version),
      group_(group != nullptr ? group : "") {}

// The threads must be joined before their std::thread members are destroyed, or the program would
// be terminated. stop() tests each thing before releasing it, so an earlier explicit call does no
// harm.
ControlServer::~ControlServer() {
    stop();
}

// Sets up the runner, the wake-up descriptor and the listener before the threads, because the
// threads use them without checking. When a step fails, whatever was opened before it stays until
// stop() or the destructor releases it.
int ControlServer::start(const char* path, char* error, size_t errorSize) {
    runner_.reset(new (std::nothrow) CommandRunner(unit_));
    if (runner_ == nullptr || !runner_->ready()) {
        std::snprintf(error, errorSize, "the control socket's command runner: out of memory");
        return ListenFailed;
    }
    // Non-blocking, so that wake() cannot hold up a thread that reports a save or a trace line. A
    // counter also merges several wake-ups into one readable event.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        std::snprintf(error, errorSize, "the control socket's wake-up: %s", std::strerror(errno));
        return ListenFailed;
    }
    const int opened = listener_.open(path, group_.c_str(), error, errorSize);
    if (opened != ListenOk)
        return opened;
    {
        // Said at the start, and each BACKUPS and FETCH refuses it while it stays so.
        ControlFacts facts;
        host_.controlFacts(facts);
        TrustedFolder folder;
        std::vector<ListedBackup> found;
        std::string refused;
        if (!facts.image.empty() && listBackups(facts.image, folder, found, refused) != 0)
            complain("control socket: %s: BACKUPS and FETCH refuse it", refused.c_str());
    }
    // Both flags are reset before a thread can look at them; left over from an earlier stop(),
    // they would end the new threads at once.
    stopping_ = false;
    jobsEnding_ = false;
    try {
        commandThread_ = std::thread([this] { runJobs(); });
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& failure) {
        std::snprintf(error, errorSize, "starting the control socket's threads: %s",
                      failure.what());
        // The command thread may run already when starting the second thread fails. stop() joins
        // whichever of the two is joinable and releases the listener and the wake-up descriptor as
        // well.
        stop();
        return ListenFailed;
    }
    return ListenOk;
}

// Ends the loop's thread first, since it is the one that hands out jobs and touches clients, then
// the command thread. Only after both joins are the queues, the followers and the clients cleared,
// which is why jobsWaiting_ and clients_ are used here without a lock.
void ControlServer::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        // The flag is set before the wake-up, so the loop sees it as soon as poll() returns and
        // does not sit out the rest of its one-second wait.
        wake();
        thread_.join();
    }
    if (commandThread_.joinable()) {
        // A job that runs ends first: it may wait for the line's command.
        {
            std::lock_guard<std::mutex> hold(jobLock_);
            // Set under jobLock_, or the command thread could test its condition, miss the change,
            // and go to sleep just after the notification.
            jobsEnding_ = true;
        }
        jobReady_.notify_all();
        commandThread_.join();
    }
    // The command thread looks at jobsEnding_ before it takes a job, so jobs still queued at the
    // stop are discarded here without having run.
    jobsWaiting_.clear();
    jobsDone_.clear();
    if (followers_ > 0) {
        trace_.setFollower(nullptr);
        followers_ = 0;
    }
    for (auto& client : clients_)
        if (client != nullptr) {
            if (client->fd >= 0)
                ::close(client->fd);
            client.reset();
        }
    listener_.close();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

// Makes the loop's poll() return, from whichever thread calls it. Wake-ups that arrive before the
// loop reads the counter count as one, so the loop looks at the finished jobs, the save outcome
// and the trace buffers in each round instead of relying on one wake-up per event.
void ControlServer::wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

// Only leaves the outcome behind and wakes the loop, because clients belong to the loop's thread;
// answerSaves() writes the answers there. There is room for one outcome, so a second one before
// the loop has looked replaces the first.
void ControlServer::saveDone(ControlSaveOutcome outcome, const char* text) {
    {
        std::lock_guard<std::mutex> hold(saveLock_);
        saveAnswered_ = true;
        saveOutcome_ = outcome;
        saveText_ = text != nullptr ? text : "";
    }
    wake();
}

// Copies a trace line into the buffer of each following slot and returns without waiting for a
// client. The loop later moves the buffers out through moveTrace(), so a slow follower loses lines
// instead of delaying whoever produces them.
void ControlServer::traceLine(const char* text, int length) {
    bool woken = false;
    {
        std::lock_guard<std::mutex> hold(traceLock_);
        for (int i = 0; i < ControlMaxClients; ++i) {
            if (!traceFollowing_[i])
                continue;
            std::string& waiting = traceWaiting_[i];
            const size_t need = static_cast<size_t>(length) + 1;
            // A line goes in whole, with its newline, or is counted as dropped, so a follower does
            // not receive half a line.
            if (waiting.size() + need > ControlTraceBuffer) {
                ++traceDropped_[i];
                continue;
            }
            if (traceDropped_[i] > 0) {
                char note[64];
                std::snprintf(note, sizeof note, "# %u trace lines dropped\n", traceDropped_[i]);
                // The note about lost lines must fit together with the line that follows it, else
                // this line is counted as lost too. After three drops the follower reads "# 3
                // trace lines dropped" at the very place where the gap is.
                if (waiting.size() + need + std::strlen(note) > ControlTraceBuffer) {
                    ++traceDropped_[i];
                    continue;
                }
                waiting += note;
                traceDropped_[i] = 0;
            }
            woken = woken || waiting.empty();
            waiting.append(text, static_cast<size_t>(length));
            waiting += '\n';
        }
    }
    if (woken)
        wake();
}

// One round waits in poll(), takes new connections, reads and writes the clients that were polled,
// delivers finished jobs and save outcomes, and then passes over the clients once more for trace
// output, held-back requests and time-outs. Slots are freed only in that last pass, so pointers
// taken earlier in the round stay valid.
void ControlServer::loop() {
    while (!stopping_) {
        pollfd fds[2 + ControlMaxClients];
        // Pairs each client's pollfd with its client. The slot number would not do: free slots
        // have no entry, and acceptOne() may fill one in this same round.
        Client* polled[ControlMaxClients] = {};
        int count = 0;
        fds[count++] = {wakeFd_, POLLIN, 0};
        fds[count++] = {listener_.fd(), POLLIN, 0};
        const int clientsFrom = count;
        int timeout = 1000; // the time-outs are looked at once a second at least
        for (auto& client : clients_) {
            if (client == nullptr)
                continue;
            // Without POLLIN a client's further bytes stay in the socket, which slows its sender
            // instead of filling memory here. poll() reports a hang-up or an error even with no
            // events asked for, so a client that leaves during its job is still noticed.
            short events = 0;
            if (client->waiting() < OutputHigh && client->mode != Client::Closing &&
                !client->jobPending)
                events |= POLLIN;
            if (client->waiting() > 0)
                events |= POLLOUT;
            polled[count - clientsFrom] = client.get();
            fds[count++] = {client->fd, events, 0};
        }
        // An interrupted wait goes on with the round: revents were set to 0 above, so no
        // descriptor looks ready and only the time-outs and queues are looked at.
        if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) {
            complain("control socket: waiting: %s", std::strerror(errno));
            return;
        }
        // Reading sets the counter back to zero; left unread, it would make the next poll() return
        // at once, and so on without a pause.
        if (fds[0].revents & POLLIN) {
            uint64_t ignored;
            ssize_t got = ::read(wakeFd_, &ignored, sizeof ignored);
            (void)got;
        }
        if (stopping_)
            break;
        if (fds[1].revents & POLLIN) {
            // A flood of connections is taken in whole rounds, so the clients served and the
            // line's trace are not left waiting behind it.
            for (int taken = 0; taken < 64 && acceptOne(); ++taken) {
            }
        }
        for (int i = clientsFrom; i < count; ++i) {
            Client* client = polled[i - clientsFrom];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                readFrom(*client);
            // Tried whether or not POLLOUT was reported, so an answer made by the read just above
            // goes out in the same round. The send does not block, and a full socket leaves the
            // rest for later.
            if (client->mode != Client::Gone && client->waiting() > 0)
                writeTo(*client);
        }
        takeAnswers();
        answerSaves();
        const Clock::time_point now = Clock::now();
        for (auto& slot : clients_) {
            if (slot == nullptr)
                continue;
            Client& client = *slot;
            if (client.mode == Client::Trace) {
                moveTrace(client);
                if (client.waiting() == 0 &&
                    now - client.lastSent >= std::chrono::seconds(ControlFollowerBeatSeconds))
                    client.out = "# still following\n";
                if (client.waiting() > 0)
                    writeTo(client);
            }
            if (client.mode == Client::Gone) {
                slot.reset();
                continue;
            }
            // Requests that waited for the output to go below its mark.
            resume(client);
            if (client.mode != Client::Gone && client.waiting() > 0)
                writeTo(client);
            if (client.mode == Client::Gone) {
                slot.reset();
                continue;
            }
            // Brings owing and lastTaken up to date just before the stall rule reads them, since
            // the peer may have read from its socket without the loop being woken.
            watchOutput(client, now);
            if (client.owing &&
                now - client.lastTaken >= std::chrono::seconds(ControlStallSeconds)) {
                drop(client, client.waiting() > 0 ? "its answer could not be written for 10 s"
                                                  : "what was sent was not read for 10 s");
            } else if (client.waiting() == 0 && client.mode == Client::Closing) {
                drop(client, nullptr);
            } else if (client.mode != Client::Trace && !client.awaitingSave && !client.jobPending &&
                       client.waiting() == 0 &&
                       now - client.lastInput >= std::chrono::seconds(ControlIdleSeconds)) {
                // Reached only when the service owes the client nothing: followers, clients
                // waiting for a save or a job, and clients with unsent output are excluded by the
                // condition. The text names the seconds in words, so it has to follow a change of
                // ControlIdleSeconds.
                drop(client, "it sent nothing for 60 s");
            }
            if (client.mode == Client::Gone)
                slot.reset();
        }
        tellLeftOut(false);
    }
    tellLeftOut(true);
}

// True means a connection was taken off the queue, refused ones included, so the caller's loop
// goes on to the next. False means there was none or that accepting failed; a failure is logged
// when the listener gives a reason.
bool ControlServer::acceptOne() {
    PeerCredentials peer;
    char error[ListenerErrorSize] = "";
    const int fd = listener_.accept(peer, error, sizeof error);
    if (fd < 0) {
        if (error[0] != 0)
            complain("control socket: %s", error);
        return false;
    }
    if (!peerAllowed(peer, group_.c_str())) {
        const std::string answer =
            "ERR denied only root, the service's user and group " + group_ + " may connect\n";
        std::string why = "not root, the service's user, nor in group " + group_;
        if (!peer.groupsProblem.empty())
            why += " (its groups: " + peer.groupsProblem + ")";
        refuse(fd, peer, answer.c_str(), why.c_str());
        return true;
    }
    // Root and the service's own user are held neither to the limit per user nor to
    // ControlOpenSlots. When that many clients are served, others are turned away while these two
    // may still take a slot that is free.
    const bool trusted = peer.uid == 0 || peer.uid == static_cast<uint32_t>(::geteuid());
    int slot = -1;
    int used = 0;
    int ofUser = 0;
    for (int i = 0; i < ControlMaxClients; ++i) {
        if (clients_[i] == nullptr) {
            if (slot < 0)
                slot = i;
            continue;
        }
        ++used;
        if (clients_[i]->peer.uid == peer.uid)
            ++ofUser;
    }
    if (!trusted && ofUser >= ControlPerUser) {
        refuse(fd, peer,
               "ERR busy 2 connections of this user are served already; try again later\n",
               "2 connections of this user are served already");
        return true;
    }
    if (slot < 0 || (!trusted && used >= ControlOpenSlots)) {
        refuse(fd, peer, "ERR busy 4 clients are served already; try again later\n",
               "4 clients are served already");
        return true;
    }
    std::unique_ptr<Client> client(new (std::nothrow) Client());
    if (client == nullptr) {
        refuse(fd, peer, "ERR failed out of memory\n", "out of memory");
        return true;
    }
    client->fd = fd;
    client->slot = slot;
    client->id = ++lastClientId_;
    client->peer = peer;
    // Counted from the accept, so a connection that never sends a greeting falls under the idle
    // rule as well.
    client->lastInput = Clock::now();
    tell(peer, "control socket: connection from %s, pid %ld", peer.attribution.c_str(), peer.pid);
    clients_[slot] = std::move(client);
    return true;
}

// Logs a line about a connection within a budget kept per user id, so that reconnecting does not
// bring a fresh allowance. Within a window the first ControlLogBurst lines are written and the
// rest only counted; the count is told when the next window opens, when the entry is given to
// another user, or by tellLeftOut().
void ControlServer::tell(const PeerCredentials& peer, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Root and the service's user are told in full: the limit is for the others.
    if (peer.uid == 0 || peer.uid == static_cast<uint32_t>(::geteuid())) {
        complain("%s", text);
        return;
    }
    const Clock::time_point now = Clock::now();
    const auto window = std::chrono::seconds(ControlLogWindowSeconds);
    LogBudget* budget = nullptr;
    for (LogBudget& b : logBudgets_)
        if (b.used && b.uid == peer.uid)
            budget = &b;
    if (budget == nullptr) {
        // A free entry, else the one whose window began first (its count told now).
        budget = &logBudgets_[0];
        for (LogBudget& b : logBudgets_) {
            if (!b.used) {
                budget = &b;
                break;
            }
            if (b.from < budget->from)
                budget = &b;
        }
        if (budget->used && budget->leftOut > 0)
            complain("control socket: %u more lines about connections of %s left out of the log",
                     budget->leftOut, budget->who.c_str());
        *budget = LogBudget();
        budget->used = true;
        budget->uid = peer.uid;
        budget->from = now;
    }
    // The latest attribution is kept for the summary line, while the budget itself stays tied to
    // the user id, also after AS has changed the name.
    budget->who = peer.attribution;
    // The window is fixed and counts from its first line, not from the latest one, so steady
    // traffic cannot keep it from ending.
    if (now - budget->from >= window) {
        if (budget->leftOut > 0)
            complain("control socket: %u more lines about connections of %s left out of the log",
                     budget->leftOut, budget->who.c_str());
        budget->from = now;
        budget->lines = 0;
        budget->leftOut = 0;
    }
    if (budget->lines >= ControlLogBurst) {
        ++budget->leftOut;
        return;
    }
    ++budget->lines;
    complain("%s", text);
}

// tell() reports a finished window only when the same user causes another line. This pass, made in
// each round, tells the count of a user who has gone quiet; with all set it does not wait for the
// window's end, which the loop uses as it stops.
void ControlServer::tellLeftOut(bool all) {
    const Clock::time_point now = Clock::now();
    for (LogBudget& budget : logBudgets_) {
        if (!budget.used || budget.leftOut == 0 ||
            (!all && now - budget.from < std::chrono::seconds(ControlLogWindowSeconds)))
            continue;
        complain("control socket: %u more lines about connections of %s left out of the log",
                 budget.leftOut, budget.who.c_str());
        budget.leftOut = 0;
    }
}

// Takes over the descriptor and closes it. No Client is made for a refused connection, so it uses
// no slot.
void ControlServer::refuse(int fd, const PeerCredentials& peer, const char* answer,
                           const char* why) {
    tell(peer, "control socket: refused %s, pid %ld: %s", peer.attribution.c_str(), peer.pid, why);
    // One short line into an empty socket buffer; it does not wait.
    ssize_t ignored = ::send(fd, answer, std::strlen(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    ::close(fd);
}

// Logs why the client goes, takes it off the trace and closes its socket, but leaves the object in
// its slot. Callers up the stack still hold a reference to it and have to test for Gone before
// they use it further.
void ControlServer::drop(Client& client, const char* why) {
    if (client.badInARow > BadLogged)
        tell(client.peer, "control socket: %d more bad requests from %s",
             client.badInARow - BadLogged, client.peer.attribution.c_str());
    if (why != nullptr)
        tell(client.peer, "control socket: closed %s: %s", client.peer.attribution.c_str(), why);
    else
        tell(client.peer, "control socket: %s left", client.peer.attribution.c_str());
    if (client.mode == Client::Gone)
        return;
    const int slot = client.slot;
    if (client.mode == Client::Trace) {
        {
            // traceLine() reads these arrays on another thread. Clearing the flag under the lock
            // ends the copying for this slot before another client can take it.
            std::lock_guard<std::mutex> hold(traceLock_);
            traceFollowing_[slot] = false;
            traceWaiting_[slot].clear();
            traceDropped_[slot] = 0;
        }
        if (--followers_ == 0)
            trace_.setFollower(nullptr);
    }
    ::close(client.fd);
    // Keeps stop() from closing the number again, which by then could belong to another file.
    client.fd = -1;
    // Freed once the loop is done with it this round.
    client.mode = Client::Gone;
}

void ControlServer::readFrom(Client& client) {
    if (client.jobPending) {
        // Not read meanwhile, so this is the hang-up: its job still runs, its answer goes nowhere.
        drop(client, nullptr);
        return;
    }
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (got == 0) {
            drop(client, nullptr);
            return;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                drop(client, std::strerror(errno));
            return;
        }
        // Any bytes count as a sign of life, including an unfinished line or frame.
        client.lastInput = Clock::now();
        if (client.mode == Client::Frames) {
            takeFrames(client, buffer, static_cast<size_t>(got));
        } else if (client.mode == Client::Hello || client.mode == Client::Lines) {
            client.in.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
            takeLines(client);
        } // a follower's or a closing client's bytes are passed over
        if (client.mode == Client::Gone || client.waiting() >= OutputHigh || client.jobPending)
            return;
        // A read that does not fill the buffer has most likely emptied the socket, so the extra
        // call that would only say so is saved. Bytes that come later are reported by the next
        // poll().
        if (got < static_cast<ssize_t>(sizeof buffer))
            return;
    }
}

// Works through the complete lines in client.in and removes them in one go at the end; an
// unfinished line stays for the next read. The loop's condition is tested again after each line,
// because a request may change the mode, start a job or fill the output.
void ControlServer::takeLines(Client& client) {
    size_t from = 0;
    std::string line;
    while ((client.mode == Client::Hello || client.mode == Client::Lines) &&
           client.waiting() < OutputHigh && !client.jobPending) {
        const int got = nextControlLine(client.in, from, client.skipping, line);
        if (got == ControlLineNone)
            break;
        if (got == ControlLineLong)
            badRequest(client, "bad-request", "a line longer than 1024 bytes");
        else
            request(client, line);
    }
    if (client.mode == Client::Gone)
        return;
    client.in.erase(0, from);
    if (client.mode == Client::Frames && !client.in.empty()) {
        // Frames sent right behind the FRAMES line.
        std::string rest;
        // Taken out of client.in first, because takeFrames() appends what it cannot use yet to
        // that same string while it still reads from these bytes.
        rest.swap(client.in);
        takeFrames(client, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    }
}

namespace {

// The web console's system user: it may say for whom it asks (AS), as root and the service's own
// user may.
constexpr const char* WebConsoleUser = "vestran-web";

bool maySpeakFor(uint32_t uid) {
    if (uid == 0 || uid == static_cast<uint32_t>(::geteuid()))
        return true;
    // A lookup that fails, a user that does not exist and an entry too large for the buffer all
    // give false, so in doubt nobody may speak for others.
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    return getpwnam_r(WebConsoleUser, &entry, buffer, sizeof buffer, &found) == 0 &&
           found != nullptr && static_cast<uint32_t>(found->pw_uid) == uid;
}

} // namespace

// Answers with an ERR line and logs the first BadLogged in a row. After 8 bad requests 5 are in
// the log, and the next good request or the client's leaving adds "3 more bad requests". A client
// that fails its greeting is closed once the answer is out; later errors leave the connection
// open.
void ControlServer::badRequest(Client& client, const char* word, const char* text) {
    ++client.badInARow;
    if (client.badInARow <= BadLogged)
        tell(client.peer, "control socket: bad request from %s: %s",
             client.peer.attribution.c_str(), text);
    client.out += "ERR ";
    client.out += word;
    client.out += ' ';
    client.out += text;
    client.out += '\n';
    if (client.mode == Client::Hello)
        client.mode = Client::Closing;
}

// Carries out one line. Short answers are only appended to client.out, for the loop to send. SAVE
// and SNAPSHOT write no answer here when they succeed in starting: theirs comes through
// answerSaves() or takeAnswers().
void ControlServer::request(Client& client, const std::string& line) {
    const ControlRequest asked =
        parseControlRequest(line, client.mode == Client::Hello, client.spokenFor);
    if (asked.verb == ControlBad) {
        badRequest(client, asked.errorWord, asked.errorText.c_str());
        return;
    }
    if (client.mode == Client::Hello) {
        if (asked.argument != "1") {
            client.out += "ERR version this service knows version 1 only\n";
            tell(client.peer, "control socket: %s asked for version %s",
                 client.peer.attribution.c_str(), asked.argument.c_str());
            client.mode = Client::Closing;
            return;
        }
        client.mode = Client::Lines;
        client.badInARow = 0;
        client.out += "OK " + std::to_string(ProtocolVersion) + " vestran-emu " + version_ + " " +
                      name_ + "\n";
        return;
    }
    if (client.badInARow > BadLogged)
        tell(client.peer, "control socket: %d more bad requests from %s",
             client.badInARow - BadLogged, client.peer.attribution.c_str());
    client.badInARow = 0;
    switch (asked.verb) {
    case ControlStatus:
        status(client);
        break;
    case ControlSave:
        // A client that already waits does not ask the host again. The answer follows when
        // saveDone() has been called or when the wait runs out.
        if (!client.awaitingSave) {
            client.awaitingSave = true;
            client.saveAsked = Clock::now();
            host_.controlSave();
        }
        break;
    case ControlBackups:
        backups(client);
        break;
    case ControlFetch:
        fetch(client, asked.argument);
        break;
    case ControlSnapshot:
        snapshot(client);
        break;
    case ControlTrace:
        // Put into out before the trace starts. moveTrace() takes no trace lines while out still
        // holds something, so this line reaches the client ahead of them.
        client.out += "OK following\n";
        startTracing(client);
        break;
    case ControlFrames:
        // The reader is made before the mode changes, so when memory is short the client gets its
        // ERR line and can go on with line requests.
        client.frames.reset(new (std::nothrow) ControlFrameReader());
        if (client.frames == nullptr || !client.frames->ready()) {
            client.frames.reset();
            client.out += "ERR failed out of memory\n";
            break;
        }
        client.out += "OK frames\n";
        client.mode = Client::Frames;
        tell(client.peer, "control socket: %s speaks the unit's protocol",
             client.peer.attribution.c_str());
        break;
    case ControlAs:
        if (!maySpeakFor(client.peer.uid)) {
            tell(client.peer, "control socket: %s may not speak for %s",
                 client.peer.attribution.c_str(), asked.argument.c_str());
            client.out += "ERR denied only the web console's user speaks for others\n";
        } else {
            client.spokenFor = true;
            // From here on, log lines and jobs name the user spoken for, followed by the original
            // attribution. The uid stays as it was, so the connection limits and the log budget
            // still count the real peer.
            client.peer.attribution = asked.argument + " via " + client.peer.attribution;
            tell(client.peer, "control socket: now %s", client.peer.attribution.c_str());
            client.out += "OK as " + asked.argument + "\n";
        }
        break;
    case ControlQuit:
        client.out += "OK bye\n";
        client.mode = Client::Closing;
        break;
    default:
        break;
    }
}

// Feeds the bytes to the client's frame reader until a good frame is complete, hands that frame to
// the command thread and keeps the rest in client.in. Callers must pass bytes that do not lie in
// client.in, since it is appended to here.
void ControlServer::takeFrames(Client& client, const uint8_t* bytes, size_t count) {
    size_t at = 0;
    while (at < count) {
        int event = ControlFrameNone;
        at += client.frames->feed(bytes + at, count - at, event);
        // A frame with a bad CRC gets no answer, only a log line, and reading goes on with the
        // bytes behind it.
        if (event == ControlFrameBadCrc) {
            tell(client.peer, "control socket: a frame with a bad CRC from %s (%s), not answered",
                 client.peer.attribution.c_str(), commandName(client.frames->badCode()));
        } else if (event == ControlFrameGood) {
            const Request& store = client.frames->request();
            std::unique_ptr<Job> job(new (std::nothrow) Job());
            // The job gets its own copy of the request, so the command thread does not depend on
            // the reader's store, which goes away with the client.
            if (job != nullptr)
                job->request.reset(new (std::nothrow) Request(store));
            if (job == nullptr || job->request == nullptr) {
                tell(client.peer,
                     "control socket: out of memory for a request from %s (%s), not answered",
                     client.peer.attribution.c_str(), commandName(store.command));
                continue;
            }
            hand(client, std::move(job));
            // The rest waits for the answer: one request of a client at a time, in order.
            client.in.append(reinterpret_cast<const char*>(bytes + at), count - at);
            return;
        }
    }
}

// Queues the job with the client's id and attribution, so the command thread needs no access to
// the client itself. jobPending may be set after the notification: only this thread reads it, and
// takeAnswers() runs here too, so a quick answer cannot slip in between.
void ControlServer::hand(Client& client, std::unique_ptr<Job> job) {
    job->client = client.id;
    job->by = client.peer.attribution;
    {
        std::lock_guard<std::mutex> hold(jobLock_);
        jobsWaiting_.push_back(std::move(job));
    }
    jobReady_.notify_one();
    client.jobPending = true;
}

void ControlServer::takeAnswers() {
    std::deque<std::unique_ptr<Job>> done;
    {
        // Only the swap happens under the lock, so the command thread can put down its next result
        // while answers are being written to sockets.
        std::lock_guard<std::mutex> hold(jobLock_);
        done.swap(jobsDone_);
    }
    for (std::unique_ptr<Job>& job : done) {
        Client* client = nullptr;
        for (auto& slot : clients_)
            if (slot != nullptr && slot->id == job->client && slot->mode != Client::Gone)
                client = slot.get();
        if (client == nullptr)
            continue; // it left meanwhile
        client->jobPending = false;
        if (client->waiting() == 0) {
            // With nothing waiting, the strings are swapped instead of copied, which matters for a
            // snapshot of a whole disk. Otherwise the answer goes behind the earlier output, so
            // the order is kept.
            client->out.swap(job->answer);
            client->outAt = 0;
        } else {
            client->out += job->answer;
        }
        // With jobPending cleared, the next request the client had already sent can start now,
        // without waiting for another read from its socket.
        resume(*client);
        if (client->mode != Client::Gone && client->waiting() > 0)
            writeTo(*client);
    }
}

void ControlServer::resume(Client& client) {
    // No request starts while the answers before it wait above the mark.
    if (client.jobPending || client.in.empty() || client.waiting() >= OutputHigh)
        return;
    if (client.mode == Client::Frames) {
        // Swapped out because takeFrames() puts its unused remainder back into client.in; leaving
        // the bytes there would repeat them.
        std::string rest;
        rest.swap(client.in);
        takeFrames(client, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    } else if (client.mode == Client::Hello || client.mode == Client::Lines) {
        takeLines(client);
    }
}

// The command thread: takes jobs in the order they were handed over and runs one at a time. The
// lock is released during the work, so the loop can go on queueing and collecting while a command
// takes its time.
void ControlServer::runJobs() {
    std::unique_lock<std::mutex> hold(jobLock_);
    for (;;) {
        jobReady_.wait(hold, [this] { return jobsEnding_ || !jobsWaiting_.empty(); });
        if (jobsEnding_)
            return;
        std::unique_ptr<Job> job = std::move(jobsWaiting_.front());
        jobsWaiting_.pop_front();
        hold.unlock();
        work(*job);
        hold.lock();
        // The result is in the queue before the loop is woken, so the round that follows the
        // wake-up finds it.
        jobsDone_.push_back(std::move(job));
        wake();
    }
}

void ControlServer::work(Job& job) {
    if (job.kind == Job::Snapshot) {
        snapshotCopy(job);
        return;
    }
    StringSink sink(job.answer);
    runner_->run(*job.request, sink, job.by.c_str());
}

// Sends until nothing is left or the socket is full. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE, which by default would end the process. An error other than a
// full socket or an interruption drops the client, so callers have to look at its mode afterwards.
void ControlServer::writeTo(Client& client) {
    while (client.waiting() > 0) {
        const ssize_t sent = ::send(client.fd, client.out.data() + client.outAt, client.waiting(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                drop(client, std::strerror(errno));
            break;
        }
        client.outAt += static_cast<size_t>(sent);
        client.lastSent = Clock::now();
    }
    if (client.mode == Client::Gone)
        return;
    if (client.waiting() == 0) {
        client.out.clear();
        client.outAt = 0;
    } else if (client.outAt >= 65536 && client.outAt * 2 >= client.out.size()) {
        // What went out goes: answers added behind a reader that never quite catches up would
        // otherwise pile up here.
        client.out.erase(0, client.outAt);
        client.outAt = 0;
    }
    watchOutput(client, Clock::now());
}

// Decides whether the client still owes us a read, and since when it has made no progress. With a
// mark of 5000, an unread count of 3000 restarts the clock and one of 5000 leaves it running. A
// count that cannot be had is taken as 0, so then only unsent output counts as owed.
void ControlServer::watchOutput(Client& client, Clock::time_point now) {
    long unread = unreadByPeer(client.fd);
    if (unread < 0)
        unread = 0;
    if (client.waiting() == 0 && unread == 0) {
        client.owing = false;
        client.unreadMark = 0;
        return;
    }
    if (!client.owing) {
        // The clock starts when output first becomes owed, so a long quiet time before an answer
        // is not held against the client.
        client.owing = true;
        client.lastTaken = now;
    } else if (unread < client.unreadMark) {
        client.lastTaken = now; // it read some since the last look
    }
    client.unreadMark = unread;
}

void ControlServer::startTracing(Client& client) {
    {
        // The slot's buffer and drop count start empty under the same lock that switches following
        // on, so the client gets only lines from this moment on.
        std::lock_guard<std::mutex> hold(traceLock_);
        traceFollowing_[client.slot] = true;
        traceWaiting_[client.slot].clear();
        traceDropped_[client.slot] = 0;
    }
    client.mode = Client::Trace;
    client.lastSent = Clock::now();
    // The trace knows this server as one follower however many clients there are: the first one to
    // follow registers it and the last one to leave takes it off again in drop().
    if (followers_++ == 0)
        trace_.setFollower(this);
    tell(client.peer, "control socket: %s follows the trace", client.peer.attribution.c_str());
}

void ControlServer::moveTrace(Client& client) {
    if (client.waiting() > 0)
        return; // what was taken goes out first: at most one buffer waits here
    // The emptied output string is swapped for the filled buffer, so the lock is held for an
    // exchange of two strings and not for a copy. traceLine() then starts again on an empty
    // buffer.
    std::lock_guard<std::mutex> hold(traceLock_);
    client.out.clear();
    client.outAt = 0;
    client.out.swap(traceWaiting_[client.slot]);
}

void ControlServer::answerSaves() {
    ControlSaveOutcome outcome;
    std::string text;
    {
        std::lock_guard<std::mutex> hold(saveLock_);
        // No outcome yet, so only the waits are checked. A client that has waited too long gets an
        // error and stops waiting; an outcome that arrives later is not sent to it, though the
        // save itself is not cancelled here.
        if (!saveAnswered_) {
            const Clock::time_point now = Clock::now();
            for (auto& client : clients_)
                if (client != nullptr && client->awaitingSave &&
                    now - client->saveAsked >= std::chrono::seconds(ControlSaveWaitSeconds)) {
                    client->awaitingSave = false;
                    client->out += "ERR save-failed the save did not end within 60 s\n";
                }
            return;
        }
        // Cleared so that one outcome is used once. It answers every client waiting at this
        // moment, whichever of them asked first.
        saveAnswered_ = false;
        outcome = saveOutcome_;
        text = saveText_;
    }
    // An answer is one line, so line breaks in the reason become spaces; otherwise the client
    // would take the rest for another answer.
    for (auto& text2 : text)
        if (text2 == '\n' || text2 == '\r')
            text2 = ' ';
    for (auto& client : clients_) {
        if (client == nullptr || !client->awaitingSave || client->mode == Client::Gone)
            continue;
        client->awaitingSave = false;
        switch (outcome) {
        case ControlSaved:
            client->out += "OK saved\n";
            break;
        case ControlUnchanged:
            client->out += "OK unchanged\n";
            break;
        case ControlReadOnly:
            client->out += "ERR read-only the image is served read-only\n";
            break;
        default:
            client->out += "ERR save-failed " + text + "\n";
            break;
        }
        writeTo(*client);
    }
}

// Answers with one JSON object made of the host's facts, the unit's counters and a look at the
// files beside the image. The unit's counters are read one after another without a common lock, so
// they may be a request apart.
void ControlServer::status(Client& client) {
    ControlFacts facts;
    host_.controlFacts(facts);
    Json json = Json::object();
    json["name"] = name_;
    json["device"] = facts.device;
    json["image"] = facts.image;
    json["line"] = facts.lineUp ? "up" : "down";
    json["read_only"] = facts.readOnly;
    json["journal"] = facts.journal;
    json["unsaved_changes"] = facts.unsavedChanges;
    const int last = unit_.lastLineCommand.load();
    if (last < 0) {
        json["last_request"] = nullptr;
        json["last_request_age_s"] = nullptr;
    } else {
        json["last_request"] = requestName(last);
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        // Whole seconds, rounded down: 2500 ms give 2. The start was noted by the wall clock,
        // which can be set back, so a negative age is reported as 0.
        int64_t age = (nowMs - unit_.lastLineRequestMs.load()) / 1000;
        json["last_request_age_s"] = age < 0 ? 0 : age;
    }
    if (facts.lastSaveUtc > 0)
        json["last_save"] = isoUtc(facts.lastSaveUtc);
    else
        json["last_save"] = nullptr;
    json["last_save_ok"] = facts.lastSaveOk;
    json["requests"] = unit_.requestsExecuted.load();
    json["crc_errors"] = unit_.receiver.badCrcFrames.load();
    json["timeouts"] = unit_.receiver.stalledFrames.load();
    static const char* const outcomeNames[RequestOutcomes] = {"done", "failed", "no_reply"};
    // By the command table's rows; every byte that is no command, as one "unknown".
    uint32_t byRow[CommandCount + 1][RequestOutcomes] = {};
    // Sums the counters of 256 byte values into the rows of commandTable, with one extra row at
    // index CommandCount for bytes that are no command. Below, outcomes that are zero are left
    // out, and so are commands without any.
    for (int code = 0; code < 256; ++code) {
        const int row = commandIndex(code);
        for (int o = 0; o < RequestOutcomes; ++o)
            byRow[row < 0 ? CommandCount : row][o] +=
                unit_.lineOutcomes[code][o].load(std::memory_order_relaxed);
    }
    Json byCommand = Json::object();
    for (int row = 0; row <= CommandCount; ++row) {
        Json counts = Json::object();
        for (int o = 0; o < RequestOutcomes; ++o)
            if (byRow[row][o] != 0)
                counts[outcomeNames[o]] = byRow[row][o];
        if (!counts.empty())
            byCommand[row < CommandCount ? commandTable[row].name : "unknown"] = counts;
    }
    json["requests_by_command"] = byCommand;
    json["saves_ok"] = facts.savesOk;
    json["saves_failed"] = facts.savesFailed;
    {
        FileFacts journalFile;
        char error[FileErrorSize];
        // A missing journal, a failed look at it or something that is not a regular file is
        // reported as 0 bytes, so STATUS still gets its answer.
        const bool there = !facts.image.empty() &&
                           fileFacts((facts.image + JournalSuffix).c_str(), journalFile, error,
                                     sizeof error) == 0 &&
                           journalFile.kind == FileRegular;
        json["journal_bytes"] = there ? journalFile.size : 0;
        TrustedFolder folder;
        std::vector<ListedBackup> found;
        std::string refused;
        if (!facts.image.empty())
            listBackups(facts.image, folder, found, refused);
        json["backups_kept"] = found.size();
    }
    Json alerts = Json::array();
    for (const auto& alert : facts.alerts)
        alerts.push_back(
            Json{{"event", alert.event}, {"text", alert.text}, {"time", isoUtc(alert.utcSeconds)}});
    json["alerts"] = alerts;
    json["protocol"] = ProtocolVersion;
    // The newline is part of the announced length: a text of 2 characters is sent as "OK 3", then
    // the text and its newline. The client reads by that count.
    const std::string text = jsonDump(json) + "\n";
    client.out += "OK " + std::to_string(text.size()) + "\n" + text;
}

// Oldest first, as listBackups() sorts them. A backups folder that does not exist yet gives an
// empty array, while a folder that is refused gives an ERR line with the reason.
void ControlServer::backups(Client& client) {
    ControlFacts facts;
    host_.controlFacts(facts);
    TrustedFolder folder;
    std::vector<ListedBackup> found;
    std::string refused;
    if (listBackups(facts.image, folder, found, refused) != 0) {
        client.out += "ERR failed " + refused + "\n";
        return;
    }
    Json json = Json::array();
    for (const ListedBackup& backup : found)
        json.push_back(Json{{"name", backup.name.name},
                            {"size", backup.size},
                            {"time", stampTime(backup.name.stamp)}});
    const std::string text = jsonDump(json) + "\n";
    client.out += "OK " + std::to_string(text.size()) + "\n" + text;
}

// Sends one backup as its length in an OK line and then the raw bytes, with no newline behind
// them. The folder is listed anew for each request, and the same TrustedFolder object then serves
// the read.
void ControlServer::fetch(Client& client, const std::string& name) {
    ControlFacts facts;
    host_.controlFacts(facts);
    TrustedFolder folder;
    std::vector<ListedBackup> found;
    std::string refused;
    if (listBackups(facts.image, folder, found, refused) != 0) {
        client.out += "ERR failed " + refused + "\n";
        return;
    }
    // Only a name the listing holds: never a path, whatever it contains.
    const bool listed = std::any_of(found.begin(), found.end(),
                                    [&](const ListedBackup& b) { return b.name.name == name; });
    if (!listed) {
        // The name comes from the client, so the log gets at most its first 128 characters.
        tell(client.peer, "control socket: %s asked for %s, which is no backup of the image",
             client.peer.attribution.c_str(), name.substr(0, 128).c_str());
        client.out += "ERR not-found no backup of that name\n";
        return;
    }
    // Through the folder listed, and again without following a link: the name may have been
    // replaced since.
    std::vector<uint8_t> bytes;
    char error[FileErrorSize + 128];
    if (folder.read(name, MaxBackupBytes, bytes, error, sizeof error) != 0) {
        client.out += std::string("ERR failed ") + error + "\n";
        return;
    }
    client.out += "OK " + std::to_string(bytes.size()) + "\n";
    client.out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Left to the command thread because the copy has to wait for a running command; waiting here
// would hold up the other clients and the trace.
void ControlServer::snapshot(Client& client) {
    std::unique_ptr<Job> job(new (std::nothrow) Job());
    if (job == nullptr) {
        client.out += "ERR failed out of memory\n";
        return;
    }
    job->kind = Job::Snapshot;
    hand(client, std::move(job));
}

// On the command thread.
void ControlServer::snapshotCopy(Job& job) {
    // Allocated before the locks are taken, so they are held for the copy alone.
    std::unique_ptr<DiskImage> copy(new (std::nothrow) DiskImage());
    if (copy == nullptr || unit_.disk == nullptr) {
        job.answer = "ERR failed out of memory\n";
        return;
    }
    // Noted under the locks and judged after they are released, so the answer matches the moment
    // of the copy. holdCommands() comes before diskLock, the same order as for a command, which
    // takes diskLock while commandLock is held; the reverse order could deadlock.
    bool served;
    {
        // Between two commands, and apart from a save's copy.
        std::unique_lock<std::mutex> commands = holdCommands(unit_);
        std::lock_guard<std::mutex> disk(unit_.diskLock);
        served = unit_.imageLoaded != 0;
        if (served)
            *copy = *unit_.disk;
    }
    if (!served) {
        job.answer = "ERR no-image no disk is served\n";
        return;
    }
    // Sizing and encoding work on the private copy after both locks are released, so the line's
    // commands are not held up by them.
    const long size = blocksImageSize(*copy);
    job.answer = "OK " + std::to_string(size) + "\n";
    const size_t head = job.answer.size();
    // Makes room for exactly size bytes behind the OK line, and the encoder writes straight into
    // the answer. For a size of 409600 the line takes 10 bytes with its newline, so the image
    // would start at index 10.
    job.answer.resize(head + static_cast<size_t>(size));
    encodeBlocksImage(*copy, reinterpret_cast<uint8_t*>(&job.answer[head]));
}
