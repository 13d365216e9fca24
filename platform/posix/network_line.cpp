// Network serial lines through gensio: Telnet with the COM port option, raw TCP, or a device server
// that connects to us; the same events and read pacing as the tty engine.
#include "platform/posix/network_line.h"

/*
 * Threads and what they touch
 *
 *   owner   calls open and stop. During open it alone services this line's gensio events
 *           (connect, the port settings' answers); afterwards it does not wait on them again.
 *   sender  any thread that calls send or requestRead.
 *   I/O     started by a successful open; from then on the only thread that waits on this
 *           line's own gensio os funcs, so every gensio callback runs on it, as the tty engine
 *           reports from its own thread.
 *
 * Each line has its own gensio os funcs (its own selector), so no other line's thread ever
 * runs this line's callbacks. Other threads wake the I/O thread through gensio, which sends the
 * wake signal to it; the signal has a handler that does nothing.
 *
 * Under State::lock: io (the current connection), serving, stopRequested, lost, started,
 * rxHeld, the send queue. Every gensio call on io is made with the lock held, so a connection
 * replaced in listen mode is never used by a sender after its close began; gensio calls its
 * callbacks without its own locks held, so the callbacks may take ours.
 *
 * rxBuffer, rxCount, rxAt: written by the read callback only while rxHeld is clear, read by the
 * engine's user from Received until requestRead; reads are off meanwhile.
 *
 * lastError: written by open (no I/O thread) and before Lost is reported.
 *
 * Under State::lock too: fd (the current connection's socket, for TCP_INFO), the discarding
 * state and the stall watch (unit side only, see NetworkLineRules).
 *
 * A fresh line answers only fresh requests (the unit side's rules, with their reasons in
 * docs/protocol.md, "Network lines"):
 *   - bytes that arrive before the line is ready (during the RFC 2217 negotiation) are dropped;
 *     an RFC 2217 server is asked to purge both its buffers once the line is set;
 *   - from the moment the line is ready (a connection made or taken), what arrives is dropped
 *     until the line has been quiet for QuietMs: the queue a device server or a pty held, and
 *     what was in flight, comes in one piece; a controller that got no answer waits its 1 s
 *     time-out before it sends again, so its next request comes after such a gap;
 *   - the path is watched: keepalive probes go out after each second without a word from the
 *     peer, and TCP_INFO tells when the peer was last heard (an ACK or data). Silence longer
 *     than StallMs (a probe's second plus the controller's 1 s time-out) is a stall, and the
 *     burst that arrives after it (up to a gap of QuietMs) was held back by the network: the
 *     controller gave it up, so it is dropped and said.
 */

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gensio/gensio.h>
#include <gensio/gensio_os_funcs.h>
#include <gensio/gensio_unix.h>
#include <gensio/sergensio.h>

#include "platform/line_address.h"
#include "platform/line_timer.h"
#include "platform/posix/send_queue.h"
#include "platform/serial_port_engine.h"

namespace {

constexpr int ConnectWaitMs = 10000;
// A server may take a moment to agree to the COM port option (some offer it themselves first):
// the settings are asked once it has, and not before.
constexpr int AgreeWaitMs = 5000;
constexpr int AgreeRetryMs = 50;
// The checked settings are waited for this long (a slow server); one still unanswered then
// refuses the line unless --accept-unconfirmed.
constexpr int CheckedWaitMs = 5000;
// An unchecked setting not answered by then is warned of; the line serves meanwhile.
constexpr int AnswerWaitMs = 2000;
// A refused line waits this long at most for gensio to settle the requests still open.
constexpr int DrainWaitMs = 10000;
constexpr int CloseWaitMs = 2000;
constexpr int RoomWaitMs = 2000;
constexpr int ErrorStore = 768;
// A probe goes out after each second without a word from the peer, so a path that stalls is
// seen within a second or two; the connection is given up after UserTimeoutMs of silence,
// with data unacknowledged or not.
constexpr int KeepIdleS = 1;
constexpr int KeepIntervalS = 1;
constexpr int KeepCount = 45;
constexpr int UserTimeoutMs = 45000;
// Silence from the peer longer than this is a stall: a probe's second plus the controller's
// 1 s time-out.
constexpr int StallMs = 2000;
// What arrives from a fresh line, or after a stall, is dropped until a gap this long...
constexpr int QuietMs = 300;
// ...or, for a fresh line, until this long after it came up, whatever still flows.
constexpr int SettleMaxMs = 3000;
// A stall with nothing after it is forgotten this long after the path came back: by then even
// TCP's longest retransmission wait (120 s) has delivered what it held.
constexpr int StallMemoryMs = 130000;
// How often the I/O thread looks at the path.
constexpr int SampleMs = 250;
constexpr int AllowMax = 32;
constexpr int WakeSignalOffset = 7; // SIGRTMIN + this wakes a waiting gensio thread

// The line settings asked of an RFC 2217 server, in the order they are sent.
enum Setting { Baud, DataSize, Parity, StopBits, FlowControl, Dtr, Rts, SettingCount };

struct SettingRule {
    const char* name;
    unsigned wanted;
    bool mustMatch; // a different answer refuses the line; otherwise a warning
};

// clang-format off
const SettingRule Rules[SettingCount] = {
    {"baud rate",    9600,                        true},
    {"data size",    8,                           true},
    {"parity",       SERGENSIO_PARITY_EVEN,       true},
    {"stop bits",    1,                           true},
    {"flow control", SERGENSIO_FLOWCONTROL_NONE,  false},
    {"DTR",          SERGENSIO_DTR_OFF,           false},
    {"RTS",          SERGENSIO_RTS_OFF,           false},
};
// clang-format on

const char* parityName(unsigned value) {
    switch (value) {
    case SERGENSIO_PARITY_NONE:
        return "none";
    case SERGENSIO_PARITY_ODD:
        return "odd";
    case SERGENSIO_PARITY_EVEN:
        return "even";
    case SERGENSIO_PARITY_MARK:
        return "mark";
    case SERGENSIO_PARITY_SPACE:
        return "space";
    default:
        return "unknown";
    }
}

void formatValue(int setting, unsigned value, char* out, size_t size) {
    if (setting == Parity)
        std::snprintf(out, size, "%s", parityName(value));
    else if (setting == Dtr || setting == Rts)
        std::snprintf(out, size, "%s", value == SERGENSIO_DTR_OFF ? "off" : "on");
    else if (setting == FlowControl)
        std::snprintf(out, size, "%s", value == SERGENSIO_FLOWCONTROL_NONE ? "none" : "on");
    else
        std::snprintf(out, size, "%u", value);
}

// The socket options gensio offers do not include the keepalive timing, so its socket setup
// is wrapped: the same for every line, kept once.
int (*plainSocketSetup)(struct gensio_iod*, unsigned int, struct gensio_addr*) = nullptr;
int (*iodFd)(struct gensio_iod*) = nullptr;

// The socket last set up on this thread: a connection's, read right after gensio made it (the
// connect in open, or the accept on the I/O thread before its callback), for TCP_INFO and the
// peer's address.
thread_local int lastSocket = -1;

int socketSetupWithKeepalive(struct gensio_iod* iod, unsigned int flags, struct gensio_addr* bind) {
    const int result = plainSocketSetup(iod, flags, bind);
    const int fd = iodFd(iod);
    lastSocket = fd;
    if (fd >= 0) {
        const int on = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepIdleS, sizeof KeepIdleS);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepIntervalS, sizeof KeepIntervalS);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepCount, sizeof KeepCount);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &UserTimeoutMs, sizeof UserTimeoutMs);
        // Each acknowledge and reply is one small write that should leave at once.
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return result;
}

NetworkLineRules lineRules;

struct AllowRange {
    int family; // AF_INET or AF_INET6
    uint8_t bytes[16];
    int bits;
};
AllowRange allowed[AllowMax];
int allowedCount = 0;

// An IPv4 peer seen through an IPv6 socket is matched as IPv4.
bool peerBytes(const sockaddr_storage& from, int& family, uint8_t* bytes) {
    if (from.ss_family == AF_INET) {
        family = AF_INET;
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, 4);
        return true;
    }
    if (from.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            family = AF_INET;
            std::memcpy(bytes, six.s6_addr + 12, 4);
        } else {
            family = AF_INET6;
            std::memcpy(bytes, six.s6_addr, 16);
        }
        return true;
    }
    return false;
}

bool inRange(const AllowRange& range, int family, const uint8_t* bytes) {
    if (range.family != family)
        return false;
    const int whole = range.bits / 8;
    if (std::memcmp(range.bytes, bytes, static_cast<size_t>(whole)) != 0)
        return false;
    const int rest = range.bits % 8;
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (range.bytes[whole] & mask) == (bytes[whole] & mask);
}

bool isAllowed(const sockaddr_storage& from) {
    if (allowedCount == 0)
        return true;
    int family = 0;
    uint8_t bytes[16];
    if (!peerBytes(from, family, bytes))
        return false;
    for (int i = 0; i < allowedCount; ++i)
        if (inRange(allowed[i], family, bytes))
            return true;
    return false;
}

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    int fa = 0, fb = 0;
    uint8_t ba[16], bb[16];
    if (!peerBytes(a, fa, ba) || !peerBytes(b, fb, bb) || fa != fb)
        return false;
    return std::memcmp(ba, bb, fa == AF_INET ? 4 : 16) == 0;
}

void showAddress(const sockaddr_storage& from, char* out, size_t size) {
    int family = 0;
    uint8_t bytes[16];
    if (!peerBytes(from, family, bytes) ||
        inet_ntop(family, bytes, out, static_cast<socklen_t>(size)) == nullptr)
        std::snprintf(out, size, "an unknown address");
}

// Milliseconds since the peer was last heard (an ACK or data), or -1 when the kernel does not say.
int64_t peerSilenceMs(int fd) {
    if (fd < 0)
        return -1;
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    const uint32_t ack = info.tcpi_last_ack_recv;
    const uint32_t data = info.tcpi_last_data_recv;
    return ack < data ? ack : data;
}

void ignoreSignal(int) {}

std::once_flag wakeSignalOnce;

int wakeSignal() {
    const int number = SIGRTMIN + WakeSignalOffset;
    std::call_once(wakeSignalOnce, [number] {
        struct sigaction current;
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction quiet = {};
            quiet.sa_handler = ignoreSignal;
            sigemptyset(&quiet.sa_mask);
            (void)sigaction(number, &quiet, nullptr);
        }
    });
    return number;
}

} // namespace

int networkLineWakeSignal() {
    return wakeSignal();
}

void setNetworkLineRules(const NetworkLineRules& rules) {
    lineRules = rules;
}

bool addNetworkLineAllowed(const char* text, char* error, int size) {
    char address[INET6_ADDRSTRLEN + 8];
    const char* slash = text != nullptr ? std::strchr(text, '/') : nullptr;
    const size_t length = text == nullptr    ? 0
                          : slash != nullptr ? size_t(slash - text)
                                             : std::strlen(text);
    if (length == 0 || length >= sizeof address) {
        std::snprintf(error, static_cast<size_t>(size),
                      "--listen-allow %s: not an IPv4 or IPv6 address",
                      text != nullptr ? text : "");
        return false;
    }
    std::memcpy(address, text, length);
    address[length] = 0;
    AllowRange range = {};
    if (inet_pton(AF_INET, address, range.bytes) == 1)
        range.family = AF_INET;
    else if (inet_pton(AF_INET6, address, range.bytes) == 1)
        range.family = AF_INET6;
    else {
        std::snprintf(error, static_cast<size_t>(size),
                      "--listen-allow %s: %s is not an IPv4 or IPv6 address", text, address);
        return false;
    }
    const int most = range.family == AF_INET ? 32 : 128;
    range.bits = most;
    if (slash != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long bits = std::strtol(slash + 1, &end, 10);
        if (slash[1] == 0 || *end != 0 || errno != 0 || bits < 0 || bits > most) {
            std::snprintf(error, static_cast<size_t>(size),
                          "--listen-allow %s: the prefix length must be a number from 0 to %d",
                          text, most);
            return false;
        }
        range.bits = static_cast<int>(bits);
    }
    if (allowedCount == AllowMax) {
        std::snprintf(error, static_cast<size_t>(size), "--listen-allow %s: at most %d ranges",
                      text, AllowMax);
        return false;
    }
    allowed[allowedCount++] = range;
    return true;
}

namespace {

gensio_time millisecondsTime(int ms) {
    gensio_time t;
    t.secs = ms / 1000;
    t.nsecs = (ms % 1000) * 1000000;
    return t;
}

} // namespace

struct NetworkLine::State {
    Report report = nullptr;
    void* owner = nullptr;

    std::mutex lock;
    std::condition_variable changed;

    struct gensio_os_funcs* o = nullptr;
    struct gensio_waiter* waiter = nullptr;
    struct gensio* io = nullptr;
    struct gensio_accepter* acc = nullptr;
    LineAddress address;
    char shown[LineHostSize + 64] = {};

    bool serving = false;
    bool stopRequested = false;
    bool lost = false;
    bool started = false;
    bool rxHeld = false;
    std::thread thread;
    bool threadEnded = true;

    uint8_t rxBuffer[EngineRxBufferSize] = {};
    int rxCount = 0;
    int64_t rxAt = 0;

    int fd = -1;                // the current connection's socket
    sockaddr_storage peer = {}; // listen: where the current connection comes from
    // What arrives is dropped while discarding: from a fresh line until it settles, or in the
    // burst after a stall.
    enum Discard { Keeping, Settling, AfterStall };
    int discarding = Keeping;
    int64_t discardSince = 0; // lineClockNs()
    int64_t discardLast = 0;  // the last byte dropped (or the start)
    long discarded = 0;       // bytes, in this spell
    long earlyBytes = 0;      // before the line was ready
    bool stalled = false;
    int64_t stallMs = 0;  // the longest silence of this stall
    int64_t healedAt = 0; // when the peer was heard again after it

    SendQueue tx;

    // Open's wait for the connection and the settings' answers: the owner thread during open,
    // the I/O thread afterwards (answers to the unchecked settings may come while serving).
    bool opened = false;
    int openError = 0;
    bool answered[SettingCount] = {};
    bool notSent[SettingCount] = {}; // refused by our own Telnet layer, never asked
    int answerError[SettingCount] = {};
    unsigned answerValue[SettingCount] = {};
    bool judged[SettingCount] = {};
    bool checkedDone =
        false; // the checked settings are settled; later answers are judged as they come
    int64_t answerDeadline = 0; // lineClockNs() after which a missing answer is warned of
    int outstanding = 0;        // settings asked whose answer (or gensio's time-out) has not come

    char lastError[ErrorStore] = {};

    void setError(const char* format, const char* detail) {
        char text[400];
        std::snprintf(text, sizeof text, format, detail);
        std::snprintf(lastError, sizeof lastError, "%s: %s", shown, text);
    }
    void note(const char* format, const char* detail) {
        char text[400];
        std::snprintf(text, sizeof text, format, detail);
        std::fprintf(stderr, "%s: %s\n", shown, text);
    }
    void clearQueueLocked() { tx.clear(); }
    // Unit side: a fresh line drops what comes until it has been quiet.
    void settleLocked(int64_t now);
    // Unit side, in the read callback: true when these bytes are dropped.
    bool dropLocked(int64_t now, long count);
    void endDiscardLocked();
    // Unit side, every SampleMs and at each read: the stall watch.
    void watchLocked(int64_t now);
    void release();
    int connect();
    int negotiate();
    int judge(int setting);
    void warnUnanswered();
    int listen();
    void run();
    void closeConnection(struct gensio* connection);
    void writePendingLocked(int& completed);
};

namespace {

thread_local NetworkLine::State* ioThreadOf = nullptr;

void closeDone(struct gensio* io, void*) {
    gensio_free(io);
}

int onEvent(struct gensio* io, void* user, int event, int err, unsigned char* buf, gensiods* buflen,
            const char* const*) {
    auto* s = static_cast<NetworkLine::State*>(user);
    if (event == GENSIO_EVENT_WRITE_READY) {
        int completed = 0;
        {
            std::lock_guard<std::mutex> hold(s->lock);
            if (io == s->io)
                s->writePendingLocked(completed);
            else
                gensio_set_write_callback_enable(io, false);
        }
        s->changed.notify_all();
        for (int i = 0; i < completed; ++i)
            s->report(s->owner, Sent);
        return 0;
    }
    if (event != GENSIO_EVENT_READ)
        return GE_NOTSUP;

    std::unique_lock<std::mutex> hold(s->lock);
    if (io != s->io) {
        // A connection already replaced: what it still brings is not the line's.
        gensio_set_read_callback_enable(io, false);
        return 0;
    }
    if (err != 0) {
        gensio_set_read_callback_enable(io, false);
        if (s->address.kind == LineListen) {
            s->io = nullptr;
            s->fd = -1;
            s->clearQueueLocked();
            s->setError("the device server's connection ended (%s)", gensio_err_to_str(err));
            gensio_close(io, closeDone, nullptr);
            hold.unlock();
            s->report(s->owner, Lost);
        } else {
            s->setError(err == GE_REMCLOSE ? "the server closed the connection (%s)"
                                           : "the connection failed: %s",
                        gensio_err_to_str(err));
            s->lost = true;
            s->o->wake(s->waiter);
        }
        return 0;
    }
    if (!s->started) {
        // The line is not ready: these bytes were sent to no one (a polling press keeps
        // sending meanwhile, and the settings' answers must still be read).
        s->earlyBytes += static_cast<long>(*buflen);
        return 0;
    }
    if (s->rxHeld) {
        *buflen = 0;
        gensio_set_read_callback_enable(io, false);
        return 0;
    }
    const int64_t now = lineClockNs();
    if (lineRules.unitSide && s->dropLocked(now, static_cast<long>(*buflen)))
        return 0;
    const int take = static_cast<int>(*buflen) < EngineRxBufferSize ? static_cast<int>(*buflen)
                                                                    : EngineRxBufferSize;
    std::memcpy(s->rxBuffer, buf, static_cast<size_t>(take));
    s->rxCount = take;
    s->rxAt = now;
    s->rxHeld = true;
    *buflen = static_cast<gensiods>(take);
    gensio_set_read_callback_enable(io, false);
    hold.unlock();
    s->report(s->owner, Received);
    return 0;
}

void openDone(struct gensio*, int err, void* data) {
    auto* s = static_cast<NetworkLine::State*>(data);
    s->opened = true;
    s->openError = err;
    s->o->wake(s->waiter);
}

void settingDone(NetworkLine::State* s, int setting, int err, unsigned value) {
    --s->outstanding;
    if (err == GE_TIMEDOUT) {
        // gensio's own patience ran out: no answer came, which the wait below judges.
        if (s->checkedDone)
            (void)s->judge(setting);
        else
            s->o->wake(s->waiter);
        return;
    }
    s->answered[setting] = true;
    s->answerError[setting] = err;
    s->answerValue[setting] = value;
    if (s->checkedDone)
        (void)s->judge(setting); // an unchecked one, while serving: a warning at most
    else
        s->o->wake(s->waiter);
}

template <int S> void settingDoneOf(struct sergensio*, int err, unsigned int value, void* data) {
    settingDone(static_cast<NetworkLine::State*>(data), S, err, value);
}

int onAccept(struct gensio_accepter*, void* user, int event, void* data) {
    if (event != GENSIO_ACC_EVENT_NEW_CONNECTION)
        return GE_NOTSUP;
    auto* s = static_cast<NetworkLine::State*>(user);
    auto* fresh = static_cast<struct gensio*>(data);
    gensio_set_callback(fresh, onEvent, s);
    const int freshFd = lastSocket;
    lastSocket = -1;
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof peer;
    if (freshFd < 0 || getpeername(freshFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        peer.ss_family = AF_UNSPEC;
    char from[INET6_ADDRSTRLEN + 8];
    showAddress(peer, from, sizeof from);
    std::unique_lock<std::mutex> hold(s->lock);
    if (!isAllowed(peer)) {
        s->note("a connection from %s refused: not an address --listen-allow names", from);
        gensio_close(fresh, closeDone, nullptr);
        return 0;
    }
    struct gensio* older = s->io;
    if (older != nullptr) {
        // A live device server keeps the line against newcomers from elsewhere (a loop of
        // connects, a second server pointed here by mistake); the same box reconnecting, or
        // anyone once the current one stopped answering, takes it.
        const int64_t silence = peerSilenceMs(s->fd);
        const bool alive = silence >= 0 && silence < StallMs;
        char current[INET6_ADDRSTRLEN + 8];
        showAddress(s->peer, current, sizeof current);
        if (alive && !sameHost(peer, s->peer)) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "%s refused: the device server at %s holds the line "
                          "and answers",
                          from, current);
            s->note("a connection from %s", text);
            gensio_close(fresh, closeDone, nullptr);
            return 0;
        }
        char text[240];
        if (alive)
            std::snprintf(text, sizeof text,
                          "%s; it replaces the earlier connection from the "
                          "same address, now closed",
                          from);
        else
            std::snprintf(text, sizeof text,
                          "%s; it replaces the earlier connection from %s, "
                          "silent for %.1f s, now closed",
                          from, current, silence < 0 ? 0.0 : silence / 1000.0);
        s->note("a device server connected from %s", text);
        gensio_close(older, closeDone, nullptr);
    } else {
        s->note("a device server connected from %s", from);
    }
    s->io = fresh;
    s->fd = freshFd;
    s->peer = peer;
    s->clearQueueLocked();
    s->stalled = false;
    if (lineRules.unitSide)
        s->settleLocked(lineClockNs());
    // A reply still being read by the line's user keeps reads off until it asks again.
    if (!s->rxHeld)
        gensio_set_read_callback_enable(fresh, true);
    hold.unlock();
    // The line is up: the receiver starts afresh, the service says so.
    s->report(s->owner, Started);
    return 0;
}

} // namespace

void NetworkLine::State::settleLocked(int64_t now) {
    discarding = Settling;
    discardSince = now;
    discardLast = now;
    discarded = 0;
}

void NetworkLine::State::endDiscardLocked() {
    if (discarded > 0) {
        char text[240];
        if (discarding == Settling)
            std::snprintf(text, sizeof text,
                          "%ld byte(s) that came as the line came up were "
                          "queued before it (in the device server, the network or a pty): "
                          "discarded",
                          discarded);
        else
            std::snprintf(text, sizeof text,
                          "the network path was silent for %.1f s; the %ld "
                          "byte(s) that came in the burst after it were held back by the "
                          "network, requests the controller had given up: discarded",
                          stallMs / 1000.0, discarded);
        note("%s", text);
    }
    discarding = Keeping;
    discarded = 0;
}

bool NetworkLine::State::dropLocked(int64_t now, long count) {
    watchLocked(now);
    if (discarding == Settling && (now - discardSince) / 1000000 >= SettleMaxMs)
        endDiscardLocked();
    if (discarding == Keeping) {
        if (!stalled)
            return false;
        discarding = AfterStall;
        discardSince = now;
        discarded = 0;
        stalled = false;
    }
    discardLast = now;
    discarded += count;
    return true;
}

void NetworkLine::State::watchLocked(int64_t now) {
    if (discarding != Keeping && (now - discardLast) / 1000000 >= QuietMs)
        endDiscardLocked();
    const int64_t silence = peerSilenceMs(fd);
    if (silence < 0)
        return;
    if (silence >= StallMs) {
        if (!stalled)
            stallMs = 0;
        stalled = true;
        healedAt = 0;
        if (silence > stallMs)
            stallMs = silence;
        return;
    }
    if (stalled && healedAt == 0)
        healedAt = now;
    if (stalled && healedAt != 0 && (now - healedAt) / 1000000 >= StallMemoryMs)
        stalled = false;
}

void NetworkLine::State::writePendingLocked(int& completed) {
    while (!tx.empty()) {
        const int span = tx.span();
        gensiods count = 0;
        const int err = gensio_write(io, &count, tx.front(), static_cast<gensiods>(span), nullptr);
        if (err != 0) {
            // The read side sees the same failure and reports it.
            clearQueueLocked();
            break;
        }
        completed += tx.consume(static_cast<int>(count));
        if (static_cast<int>(count) < span)
            break;
    }
    gensio_set_write_callback_enable(io, !tx.empty());
}

void NetworkLine::State::closeConnection(struct gensio* connection) {
    if (connection == nullptr)
        return;
    // Closing waits for gensio's own work on the connection; a dead peer does not hold it up.
    // The wait ends when the close is done: its callback wakes it.
    struct Done {
        State* state;
        bool closed;
        static void fn(struct gensio*, void* data) {
            auto* done = static_cast<Done*>(data);
            done->closed = true;
            done->state->o->wake(done->state->waiter);
        }
    };
    Done done = {this, false};
    if (gensio_close(connection, Done::fn, &done) == 0) {
        gensio_time limit = millisecondsTime(CloseWaitMs);
        while (!done.closed && o->wait(waiter, 1, &limit) == 0) {
        }
    }
    if (done.closed)
        gensio_free(connection);
}

void NetworkLine::State::release() {
    if (acc != nullptr) {
        gensio_acc_shutdown_s(acc);
        gensio_acc_free(acc);
        acc = nullptr;
    }
    closeConnection(io);
    io = nullptr;
    if (waiter != nullptr)
        o->free_waiter(waiter);
    waiter = nullptr;
    if (o != nullptr)
        gensio_os_funcs_free(o);
    o = nullptr;
}

int NetworkLine::State::connect() {
    char text[LineHostSize + 64];
    if (address.kind == LineRfc2217)
        std::snprintf(text, sizeof text, "telnet(rfc2217),tcp,%s,%d", address.host, address.port);
    else
        std::snprintf(text, sizeof text, "tcp,%s,%d", address.host, address.port);
    const int made = str_to_gensio(text, o, onEvent, this, &io);
    if (made != 0) {
        io = nullptr;
        setError("finding the host: %s", gensio_err_to_str(made));
        return made == GE_NOMEM ? OpenNoEvents : OpenNoHost;
    }
    opened = false;
    lastSocket = -1;
    int err = gensio_open(io, openDone, this);
    if (err == 0) {
        gensio_time limit = millisecondsTime(ConnectWaitMs);
        while (!opened && o->wait(waiter, 1, &limit) == 0) {
        }
        err = opened ? openError : GE_TIMEDOUT;
    }
    if (err != 0) {
        if (opened || err != GE_TIMEDOUT) {
            // Never opened: nothing to close.
            gensio_free(io);
        } else {
            closeConnection(io);
        }
        io = nullptr;
        setError("connecting: %s", gensio_err_to_str(err));
        if (err == GE_CONNREFUSE)
            return OpenRefused;
        if (err >= GE_UNKNOWN_NAME_ERROR && err <= GE_NAME_NET_NOT_UP)
            return OpenNoHost;
        return OpenDeviceError;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        fd = lastSocket;
    }
    lastSocket = -1;
    return OpenOk;
}

int NetworkLine::State::negotiate() {
    struct sergensio* port = gensio_to_sergensio(io);
    if (port == nullptr) {
        setError("%s", "the connection has no COM port control");
        return OpenDeviceError;
    }
    using Done = void (*)(struct sergensio*, int, unsigned int, void*);
    int (*const ask[SettingCount])(struct sergensio*, unsigned, sergensio_done, void*) = {
        sergensio_baud,        sergensio_datasize, sergensio_parity, sergensio_stopbits,
        sergensio_flowcontrol, sergensio_dtr,      sergensio_rts};
    const Done done[SettingCount] = {settingDoneOf<0>, settingDoneOf<1>, settingDoneOf<2>,
                                     settingDoneOf<3>, settingDoneOf<4>, settingDoneOf<5>,
                                     settingDoneOf<6>};
    // The answers come in through the read side.
    gensio_set_read_callback_enable(io, true);
    for (int i = 0; i < SettingCount; ++i) {
        answered[i] = false;
        notSent[i] = false;
    }
    // Telnet refuses the settings until the server has agreed to the COM port option; a server
    // that offers it first (WILL COM-PORT) agrees a moment later.
    outstanding = 0;
    int first = ask[0](port, Rules[0].wanted, done[0], this);
    const int64_t agreeBy = lineClockNs() + int64_t(AgreeWaitMs) * 1000000;
    while (first == GE_NOTSUP && !lost && lineClockNs() < agreeBy) {
        gensio_time pause = millisecondsTime(AgreeRetryMs);
        while (!lost && o->wait(waiter, 1, &pause) == 0) {
        }
        first = ask[0](port, Rules[0].wanted, done[0], this);
    }
    if (lost)
        return OpenDeviceError;
    if (first == GE_NOTSUP) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "%d s", AgreeWaitMs / 1000);
        setError("the server did not take up the COM port control option (RFC 2217) within %s, "
                 "so no line setting was asked (a raw TCP port is served as tcp://)",
                 detail);
        return OpenLineRefused;
    }
    for (int i = 0; i < SettingCount; ++i) {
        const int err = i == 0 ? first : ask[i](port, Rules[i].wanted, done[i], this);
        if (err != 0) {
            answered[i] = true;
            answerError[i] = err;
            notSent[i] = true;
        } else {
            ++outstanding;
        }
    }
    answerDeadline = lineClockNs() + int64_t(AnswerWaitMs) * 1000000;
    gensio_time limit = millisecondsTime(CheckedWaitMs);
    auto checkedAnswered = [this] {
        for (int i = 0; i < SettingCount; ++i)
            if (Rules[i].mustMatch && !answered[i])
                return false;
        return true;
    };
    while (!checkedAnswered() && !lost && o->wait(waiter, 1, &limit) == 0) {
    }
    if (lost)
        return OpenDeviceError;
    for (int i = 0; i < SettingCount; ++i) {
        if (!Rules[i].mustMatch && !answered[i])
            continue; // judged when it comes, or warned of at the deadline
        const int result = judge(i);
        if (result != OpenOk)
            return result;
    }
    // What the server still sends from before this connection (its buffer towards us, and the
    // port's own) is not the controller's current word; nor is what it still holds for the port.
    (void)sergensio_flush(port, SERGENSIO_FLUSH_RCV_XMIT_BUFFERS);
    checkedDone = true;
    return OpenOk;
}

// One answered setting, or a checked one that never came: OpenLineRefused for a checked one the
// server would not set; otherwise OpenOk, with a warning when it is not as asked.
int NetworkLine::State::judge(int setting) {
    if (judged[setting])
        return OpenOk;
    judged[setting] = true;
    const SettingRule& rule = Rules[setting];
    char wanted[32];
    formatValue(setting, rule.wanted, wanted, sizeof wanted);
    char detail[160];
    if (!answered[setting]) {
        std::snprintf(detail, sizeof detail, "setting %s to %s (no answer in %d s)", rule.name,
                      wanted, (rule.mustMatch ? CheckedWaitMs : AnswerWaitMs) / 1000);
        if (rule.mustMatch && !lineRules.acceptUnconfirmed) {
            setError("the server did not confirm %s, so the line may not be 9600 8E1; "
                     "--accept-unconfirmed serves it anyway",
                     detail);
            return OpenLineRefused;
        }
        note("the server did not confirm %s; going on", detail);
        return OpenOk;
    }
    if (notSent[setting]) {
        // Refused here, before anything went to the server.
        std::snprintf(detail, sizeof detail, "asking the server to set %s to %s: %s", rule.name,
                      wanted, gensio_err_to_str(answerError[setting]));
        if (rule.mustMatch) {
            setError("%s (the request was not sent)", detail);
            return OpenLineRefused;
        }
        note("%s (the request was not sent); going on", detail);
        return OpenOk;
    }
    if (answerError[setting] != 0) {
        std::snprintf(detail, sizeof detail, "setting %s to %s: %s", rule.name, wanted,
                      gensio_err_to_str(answerError[setting]));
        if (rule.mustMatch) {
            setError("the server refused %s", detail);
            return OpenLineRefused;
        }
        note("the server refused %s; going on", detail);
        return OpenOk;
    }
    if (answerValue[setting] != rule.wanted) {
        char got[32];
        formatValue(setting, answerValue[setting], got, sizeof got);
        std::snprintf(detail, sizeof detail, "%s %s where %s was asked", rule.name, got, wanted);
        if (rule.mustMatch) {
            setError("the server set the line to %s", detail);
            return OpenLineRefused;
        }
        note("the server set %s; going on", detail);
    }
    return OpenOk;
}

// I/O thread, once the answers' time is up: a warning for each setting still unanswered.
void NetworkLine::State::warnUnanswered() {
    for (int i = 0; i < SettingCount; ++i)
        (void)judge(i);
    answerDeadline = 0;
}

int NetworkLine::State::listen() {
    char text[LineHostSize + 64];
    std::snprintf(text, sizeof text, "tcp,%s,%d", address.host, address.port);
    int err = str_to_gensio_accepter(text, o, onAccept, this, &acc);
    if (err != 0) {
        acc = nullptr;
        setError("finding the address to listen on: %s", gensio_err_to_str(err));
        return OpenNoHost;
    }
    err = gensio_acc_startup(acc);
    if (err != 0) {
        gensio_acc_free(acc);
        acc = nullptr;
        setError("listening: %s", gensio_err_to_str(err));
        return OpenDeviceError;
    }
    note("%s", "listening for a device server to connect");
    return OpenOk;
}

void NetworkLine::State::run() {
    ioThreadOf = this;
    long early;
    {
        std::lock_guard<std::mutex> hold(lock);
        started = true;
        rxHeld = false;
        rxCount = 0;
        early = earlyBytes;
        earlyBytes = 0;
        stalled = false;
        if (lineRules.unitSide)
            settleLocked(lineClockNs());
        if (io != nullptr)
            gensio_set_read_callback_enable(io, true);
    }
    if (early > 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%ld byte(s) that came before the line was ready (while "
                      "its settings were made) were sent to no one: discarded",
                      early);
        note("%s", text);
    }
    // A listening line is up only once a device server has connected (onAccept says so).
    if (address.kind != LineListen)
        report(owner, Started);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stopRequested || lost)
                break;
            if (lineRules.unitSide)
                watchLocked(lineClockNs());
        }
        int waitMs = SampleMs;
        if (answerDeadline != 0) {
            const int64_t left = (answerDeadline - lineClockNs()) / 1000000;
            if (left <= 0) {
                warnUnanswered();
            } else if (left < waitMs) {
                waitMs = static_cast<int>(left) + 1;
            }
        }
        gensio_time limit = millisecondsTime(waitMs);
        (void)o->wait(waiter, 1, &limit);
    }
    struct gensio* connection;
    bool wasLost;
    {
        std::lock_guard<std::mutex> hold(lock);
        serving = false;
        fd = -1;
        wasLost = lost && !stopRequested;
        connection = io;
        io = nullptr;
        clearQueueLocked();
    }
    changed.notify_all();
    if (acc != nullptr) {
        gensio_acc_shutdown_s(acc);
        gensio_acc_free(acc);
        acc = nullptr;
    }
    closeConnection(connection);
    if (wasLost)
        report(owner, Lost);
    report(owner, Closed);
    {
        std::lock_guard<std::mutex> hold(lock);
        threadEnded = true;
    }
    changed.notify_all();
}

NetworkLine::NetworkLine(Report report, void* owner) : s_(new (std::nothrow) State()) {
    if (s_ != nullptr) {
        s_->report = report;
        s_->owner = owner;
    }
}

NetworkLine::~NetworkLine() {
    if (s_ == nullptr)
        return;
    stop();
    if (s_->thread.joinable() && ioThreadOf != s_)
        s_->thread.join();
    s_->release();
    delete s_;
}

int NetworkLine::open(const char* text) {
    State* s = s_;
    if (s == nullptr)
        return OpenNoEvents;
    if (ioThreadOf == s) {
        std::snprintf(s->lastError, sizeof s->lastError,
                      "%s: opening is not possible from the line's own callback", s->shown);
        return OpenDeviceError;
    }
    if (s->thread.joinable())
        s->thread.join(); // stopped, or ended by a loss
    s->release();

    s->address = parseLineAddress(text);
    std::snprintf(s->shown, sizeof s->shown, "%.*s", LineHostSize + 32, text);
    if (!isNetworkLine(s->address.kind)) {
        describeLineAddressError(text, s->address, s->lastError, sizeof s->lastError);
        return OpenBadAddress;
    }
    s->lastError[0] = '\0';
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->serving = false;
        s->stopRequested = false;
        s->lost = false;
        s->started = false;
        s->rxHeld = false;
        s->rxCount = 0;
        s->clearQueueLocked();
        s->fd = -1;
        s->discarding = State::Keeping;
        s->discarded = 0;
        s->earlyBytes = 0;
        s->stalled = false;
    }
    for (int i = 0; i < SettingCount; ++i)
        s->judged[i] = false;
    s->checkedDone = false;
    s->answerDeadline = 0;
    int err = gensio_unix_funcs_alloc(nullptr, wakeSignal(), &s->o);
    if (err == 0) {
        s->waiter = s->o->alloc_waiter(s->o);
        if (s->waiter == nullptr)
            err = GE_NOMEM;
    }
    if (err != 0) {
        s->setError("setting up the network: %s", gensio_err_to_str(err));
        s->release();
        return OpenNoEvents;
    }
    if (plainSocketSetup == nullptr) {
        plainSocketSetup = s->o->socket_set_setup;
        iodFd = s->o->iod_get_fd;
    }
    s->o->socket_set_setup = socketSetupWithKeepalive;

    int result;
    if (s->address.kind == LineListen) {
        result = s->listen();
    } else {
        result = s->connect();
        if (result == OpenOk && s->address.kind == LineRfc2217)
            result = s->negotiate();
    }
    if (result != OpenOk) {
        // gensio forgets a setting's request (and its memory) only once answered or timed
        // out: a line refused with requests still open waits for them, a while.
        const int64_t limit = lineClockNs() + int64_t(DrainWaitMs) * 1000000;
        while (s->outstanding > 0 && !s->lost && s->o != nullptr && lineClockNs() < limit) {
            gensio_time pause = millisecondsTime(100);
            (void)s->o->wait(s->waiter, 1, &pause);
        }
        s->release();
        return result;
    }
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->serving = true;
        s->threadEnded = false;
    }
    try {
        s->thread = std::thread([s] { s->run(); });
    } catch (...) {
        s->setError("%s", "starting the I/O thread failed");
        {
            std::lock_guard<std::mutex> hold(s->lock);
            s->serving = false;
            s->threadEnded = true;
        }
        s->release();
        return OpenNoThread;
    }
    return OpenOk;
}

void NetworkLine::stop() {
    State* s = s_;
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->stopRequested = true;
    }
    if (s->o != nullptr && s->waiter != nullptr)
        s->o->wake(s->waiter);
    // From inside the callback the thread ends once the callback returns; the next open or
    // the destructor joins it.
    if (ioThreadOf == s || !s->thread.joinable())
        return;
    s->thread.join();
    s->release();
}

void NetworkLine::send(const uint8_t* data, int length) {
    State* s = s_;
    if (s == nullptr || data == nullptr || length <= 0 || length >= EngineTxBufferSize)
        return;
    std::unique_lock<std::mutex> hold(s->lock);
    if (!s->serving || s->io == nullptr)
        return;
    if (s->tx.empty()) {
        gensiods count = 0;
        const int err = gensio_write(s->io, &count, data, static_cast<gensiods>(length), nullptr);
        if (err != 0)
            return; // the read side meets the same failure and reports the loss
        if (static_cast<int>(count) == length) {
            hold.unlock();
            s->report(s->owner, Sent);
            return;
        }
        data += count;
        length -= static_cast<int>(count);
    }
    auto room = [s, length] { return s->tx.fits(length); };
    if (!room()) {
        if (ioThreadOf == s)
            return;
        s->changed.wait_for(hold, std::chrono::milliseconds(RoomWaitMs),
                            [s, &room] { return !s->serving || room(); });
        if (!s->serving || s->io == nullptr || !room())
            return;
    }
    s->tx.push(data, length);
    gensio_set_write_callback_enable(s->io, true);
}

const uint8_t* NetworkLine::receiveBuffer() const {
    return s_ != nullptr ? s_->rxBuffer : nullptr;
}

int NetworkLine::receivedCount() const {
    return s_ != nullptr ? s_->rxCount : 0;
}

int64_t NetworkLine::receivedAt() const {
    return s_ != nullptr ? s_->rxAt : 0;
}

void NetworkLine::requestRead() {
    State* s = s_;
    if (s == nullptr)
        return;
    std::lock_guard<std::mutex> hold(s->lock);
    if (!s->serving)
        return;
    s->rxHeld = false;
    if (s->io != nullptr)
        gensio_set_read_callback_enable(s->io, true);
}

bool NetworkLine::isOpen() const {
    if (s_ == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(s_->lock);
    return s_->serving;
}

const char* NetworkLine::lastError() const {
    return s_ != nullptr ? s_->lastError : "out of memory";
}
