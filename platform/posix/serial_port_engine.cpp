// Serial engine for POSIX: one tty device, an I/O thread asleep in poll(), paced reads of all that
// came.
#include "platform/serial_port_engine.h"
#include "platform/line_address.h"
#include "platform/line_timer.h"
#include "platform/posix/network_line.h"
#include "platform/posix/send_queue.h"

/*
 * Threads and what they touch
 *
 *   owner      the thread that calls open/stop (the GUI or main thread).
 *   sender     any thread that calls send (the command worker; tests use several).
 *   I/O        the thread started by each successful open; it runs the callback.
 *
 * Fields under Impl::lock (any thread, always with the lock held):
 *   serving, stopRequested, readRequested, threadExists, threadEnded, thread,
 *   callback, context, sentUnreported, and the transmit queue's bookkeeping (tx; its ring's
 *   bytes at the front are read by the I/O thread's write outside the lock).
 *
 * Sending: a sender that finds the queue empty writes its bytes to the device itself,
 *   under the lock, from its own thread: the acknowledge and the reply leave from the
 *   thread that decided them, with no hop through the wake-up pipe. The descriptor
 *   is non-blocking, so this never waits for the line. What the device did not take
 *   goes into the queue's ring as a frame of its own, and from then on the I/O thread writes:
 *   it writes the used part of the queue's ring to the device outside the lock, which is safe
 *   because only the I/O thread ever frees room, and no sender writes while anything
 *   is queued. A sender facing a full queue waits (at most RoomWaitMs) for the I/O
 *   thread to make room; the I/O thread itself never waits there. Each send is
 *   reported Sent by the I/O thread, in order: a direct write counts in
 *   sentUnreported, which the thread takes at the top of its loop.
 *
 * Fields of the owner while no I/O thread runs, read-only for the I/O thread while
 * it runs (handed over by pthread_create, handed back by the thread's end and join):
 *   fd, exclusiveSet, deviceName. The I/O thread closes fd on its way out, after it
 *   has cleared serving under the lock; a sender writes to fd only under the lock
 *   and while serving is set, so never to a closed descriptor.
 *
 * lastError: written by open (no I/O thread running) and by the I/O thread just
 * before it reports Lost; read by whoever handles a failed open or a Lost report.
 *
 * I/O thread only: rxBuffer, rxCount, rxAt, the armed-read state.
 * wakeRead/wakeWrite: made by the constructor (or by open, if that failed); any
 * thread writes a byte to wake the I/O thread, except the I/O thread itself, which
 * looks at the flags again before it polls. Only the I/O thread, or open while no
 * thread runs, drains the pipe.
 *
 * Reads are paced by the callback: the thread arms the first read itself, and after
 * each Received it reads again only when requestRead has been called. Bytes that
 * come meanwhile wait in the kernel, and poll() is not asked about them. Each read
 * takes all that has come (up to EngineRxBufferSize bytes), stamped with the moment
 * the read returned.
 *
 * A network address is served by a NetworkLine instead (its own threads and notes);
 * network says which of the two the last open chose, set by open only.
 */

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Room for several of the largest frames; the protocol never has more than an
// acknowledge and one reply waiting, so a full queue means the line has stalled.
constexpr int StopWaitMs = 2000;
// How long a sender waits for room in a full queue before its frame is dropped.
constexpr int RoomWaitMs = 2000;
constexpr int PathStore = 1024;
constexpr int ErrorStore = 2 * PathStore + 256;

// strerror_r comes in two flavours; these pick whichever the C library has.
[[maybe_unused]] const char* pickError(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* pickError(const char* result, const char*) {
    return result;
}

const char* errorText(int code, char* buffer, size_t size) {
    buffer[0] = '\0';
    return pickError(strerror_r(code, buffer, size), buffer);
}

// The slave side of a Unix 98 pseudo-terminal (/dev/pts/N): majors 136 to 143.
bool isPseudoTerminal(const struct stat& info) {
    const unsigned number = major(info.st_rdev);
    return number >= 136 && number <= 143;
}

[[maybe_unused]] bool setNonBlockingCloexec(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}
} // namespace

struct SerialPortEngine::Impl {
    std::mutex lock;
    std::condition_variable changed; // thread ended, or room in the queue

    bool serving = false;       // sends are accepted; cleared as the thread starts to leave
    bool stopRequested = false; // a stop not yet served; a stale one is cleared by open
    bool readRequested = false;
    bool threadExists = false; // a thread was started and not yet joined
    bool threadEnded = true;
    int sentUnreported = 0; // sends written directly, not yet reported Sent
    pthread_t thread{};
    Callback callback = nullptr;
    void* context = nullptr;

    int wakeRead = -1;
    int wakeWrite = -1;

    int fd = -1;
    bool exclusiveSet = false;
    char deviceName[PathStore] = {};
    char lastError[ErrorStore] = {};

    uint8_t rxBuffer[EngineRxBufferSize] = {};
    int rxCount = 0;
    int64_t rxAt = 0;

    SendQueue tx;

    bool makeWakePipe();
    void wake();
    void drainWake();
    int openDevice();
    void closeDevice(bool flushOutput);
    void setError(const char* doing, int code);
    void clearQueueLocked();
    // Under lock, with nothing queued: writes what the device takes now; returns how many.
    int writeDirectLocked(const uint8_t* data, int length);
    void report(int code);
    // Writes what the device takes; false when the write failed for good.
    bool writeSome();
    void run();

    SerialPortEngine* self = nullptr;
    NetworkLine* net = nullptr;
    std::atomic<bool> network{false};
};

namespace {
void reportFromNetwork(void* owner, int code) {
    static_cast<SerialPortEngine::Impl*>(owner)->report(code);
}

// Set on each I/O thread to its engine, so calls made from inside the callback
// know not to wait for their own thread.
thread_local SerialPortEngine::Impl* ioThreadOf = nullptr;

void* ioThreadMain(void* arg) {
    auto* d = static_cast<SerialPortEngine::Impl*>(arg);
    ioThreadOf = d;
    d->run();
    return nullptr;
}
} // namespace

bool SerialPortEngine::Impl::makeWakePipe() {
    if (wakeRead >= 0)
        return true;
    int ends[2];
#ifdef __linux__
    // Atomic close-on-exec, for a program that starts others from another thread.
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
#else
    if (pipe(ends) != 0)
        return false;
    if (!setNonBlockingCloexec(ends[0]) || !setNonBlockingCloexec(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        errno = EINVAL;
        return false;
    }
#endif
    wakeRead = ends[0];
    wakeWrite = ends[1];
    return true;
}

void SerialPortEngine::Impl::wake() {
    if (wakeWrite < 0)
        return;
    const uint8_t one = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    ssize_t ignored = ::write(wakeWrite, &one, 1);
    (void)ignored;
}

void SerialPortEngine::Impl::drainWake() {
    uint8_t sink[64];
    while (::read(wakeRead, sink, sizeof sink) > 0) {
    }
}

void SerialPortEngine::Impl::setError(const char* doing, int code) {
    char reason[256];
    std::snprintf(lastError, sizeof lastError, "%s %s: %s", doing, deviceName,
                  errorText(code, reason, sizeof reason));
}

// Opens deviceName exclusively and sets the line up. OpenOk or OpenDeviceError.
int SerialPortEngine::Impl::openDevice() {
    fd = ::open(deviceName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError("opening", errno);
        return OpenDeviceError;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        std::snprintf(lastError, sizeof lastError, "opening %s: not a serial device", deviceName);
        closeDevice(false);
        return OpenDeviceError;
    }
    // The lock keeps out every opener that also locks, root included, and goes with the
    // holder however it ends. TIOCEXCL also keeps out programs that do not lock, but not
    // root, and it belongs to the terminal, not to the holder: a real port forgets it at the
    // last close, while a pseudo-terminal keeps it as long as its other end is open. A
    // holder killed before it could clear the flag would leave the pseudo-terminal closed
    // to every later opener without CAP_SYS_ADMIN (the service's own user), for good; and
    // an unprivileged opener cannot clear it, since its open is what fails. So a
    // pseudo-terminal is held by the lock alone. Lock first, so a refused opener never
    // touches the holder's exclusive flag.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = (errno == EWOULDBLOCK || errno == EAGAIN) ? EBUSY : errno;
        setError("opening", code);
        closeDevice(false);
        return OpenDeviceError;
    }
    if (!isPseudoTerminal(info))
        exclusiveSet = ioctl(fd, TIOCEXCL) == 0;

    // 9600 baud 8E1, raw, no flow control. Whatever the driver refuses is left as it
    // is: a pty has no parity and may reject PARENB, and still carries the bytes.
    struct termios line;
    if (tcgetattr(fd, &line) == 0) {
        line.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                          IXANY | INPCK);
        line.c_oflag &= ~OPOST;
        line.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
        line.c_cflag &= ~(CSIZE | PARODD | CSTOPB);
#ifdef CRTSCTS
        line.c_cflag &= ~CRTSCTS;
#endif
        line.c_cflag |= CS8 | PARENB | CLOCAL | CREAD;
        line.c_cc[VMIN] = 1;
        line.c_cc[VTIME] = 0;
        cfsetispeed(&line, B9600);
        cfsetospeed(&line, B9600);
        if (tcsetattr(fd, TCSANOW, &line) != 0) {
            // Refused as a whole: keep at least raw mode, or echo and line editing
            // would mangle the protocol.
            line.c_cflag &= ~PARENB;
            (void)tcsetattr(fd, TCSANOW, &line);
        }
    }
    const int modemLines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &modemLines);
    (void)tcflush(fd, TCIOFLUSH);
    return OpenOk;
}

void SerialPortEngine::Impl::closeDevice(bool flushOutput) {
    if (fd < 0)
        return;
    // Unsent output is abandoned on a stop, so close does not wait for a slow line
    // to drain it.
    if (flushOutput)
        (void)tcflush(fd, TCOFLUSH);
    // Leave the device as found for whoever else holds it open.
    if (exclusiveSet)
        (void)ioctl(fd, TIOCNXCL);
    exclusiveSet = false;
    ::close(fd); // releases the flock too
    fd = -1;
}

void SerialPortEngine::Impl::clearQueueLocked() {
    tx.clear();
}

int SerialPortEngine::Impl::writeDirectLocked(const uint8_t* data, int length) {
    int done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Full (EAGAIN) or failing: the I/O thread writes the rest, and meets the failure
        // itself if it lasts.
        break;
    }
    return done;
}

void SerialPortEngine::Impl::report(int code) {
    Callback fn;
    void* ctx;
    {
        std::lock_guard<std::mutex> hold(lock);
        fn = callback;
        ctx = context;
    }
    if (fn != nullptr)
        fn(self, code, ctx);
}

bool SerialPortEngine::Impl::writeSome() {
    const uint8_t* start;
    int span;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (tx.empty())
            return true;
        start = tx.front();
        span = tx.span();
    }
    // Only this thread takes bytes off the front; senders only add behind them.
    const ssize_t n = ::write(fd, start, static_cast<size_t>(span));
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        setError("writing", errno);
        return false;
    }
    int completed = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        completed = tx.consume(static_cast<int>(n));
    }
    changed.notify_all();
    for (int i = 0; i < completed; ++i)
        report(Sent);
    return true;
}

void SerialPortEngine::Impl::run() {
    report(Started);
    bool readArmed = true; // the first read is the thread's own
    bool lost = false;
    for (;;) {
        bool haveTx;
        int sentDirectly;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stopRequested)
                break;
            if (readRequested) {
                readRequested = false;
                readArmed = true;
            }
            haveTx = !tx.empty();
            sentDirectly = sentUnreported;
            sentUnreported = 0;
        }
        for (int i = 0; i < sentDirectly; ++i)
            report(Sent);
        struct pollfd fds[2];
        fds[0].fd = wakeRead;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = fd;
        // With neither asked for, poll still reports a hang-up or an error.
        fds[1].events = static_cast<short>((readArmed ? POLLIN : 0) | (haveTx ? POLLOUT : 0));
        fds[1].revents = 0;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            setError("waiting on", errno);
            lost = true;
            break;
        }
        if (fds[0].revents != 0) {
            // Stop, read and send requests are re-read at the top; the device's
            // readiness is level-triggered and comes back at the next poll.
            drainWake();
            continue;
        }
        const short ev = fds[1].revents;
        if (ev & POLLNVAL) {
            setError("waiting on", EBADF);
            lost = true;
            break;
        }
        if (readArmed && (ev & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(fd, rxBuffer, sizeof rxBuffer);
            if (n > 0) {
                rxAt = lineClockNs();
                rxCount = static_cast<int>(n);
                readArmed = false;
                report(Received);
                continue;
            }
            if (n == 0) {
                std::snprintf(lastError, sizeof lastError, "reading %s: end of file", deviceName);
                lost = true;
                break;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                setError("reading", errno);
                lost = true;
                break;
            }
        }
        if (ev & (POLLHUP | POLLERR)) {
            std::snprintf(lastError, sizeof lastError, "watching %s: the device %s", deviceName,
                          (ev & POLLHUP) ? "hung up" : "reported an error");
            lost = true;
            break;
        }
        if (haveTx && (ev & POLLOUT) && !writeSome()) {
            lost = true;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        serving = false;
        stopRequested = false;
        readRequested = false;
        sentUnreported = 0;
        clearQueueLocked();
    }
    changed.notify_all(); // senders waiting for room give up
    closeDevice(!lost);
    if (lost)
        report(Lost);
    report(Closed);
    {
        std::lock_guard<std::mutex> hold(lock);
        threadEnded = true;
    }
    changed.notify_all();
}

SerialPortEngine::SerialPortEngine() : impl_(new (std::nothrow) Impl()) {
    if (impl_ != nullptr) {
        impl_->self = this;
        impl_->makeWakePipe();
    }
}

SerialPortEngine::~SerialPortEngine() {
    if (impl_ == nullptr)
        return;
    stop();
    // A thread stuck in its callback past the stop's time limit still uses the
    // Impl: wait for it rather than free memory under it.
    pthread_t late{};
    bool join = false;
    {
        std::unique_lock<std::mutex> hold(impl_->lock);
        if (impl_->threadExists && ioThreadOf != impl_) {
            impl_->changed.wait(hold, [this] { return impl_->threadEnded; });
            late = impl_->thread;
            impl_->threadExists = false;
            join = true;
        }
    }
    if (join)
        pthread_join(late, nullptr);
    delete impl_->net;
    if (impl_->wakeRead >= 0)
        ::close(impl_->wakeRead);
    if (impl_->wakeWrite >= 0)
        ::close(impl_->wakeWrite);
    delete impl_;
}

void SerialPortEngine::setCallback(Callback fn, void* context) {
    if (impl_ == nullptr)
        return;
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->callback = fn;
    impl_->context = context;
}

int SerialPortEngine::open(const char* deviceName) {
    Impl* d = impl_;
    if (d == nullptr)
        return OpenNoEvents;
    const char* shownName = deviceName != nullptr ? deviceName : "(none)";
    if (deviceName != nullptr && parseLineAddress(deviceName).kind != LineDevice &&
        ioThreadOf != d) {
        if (d->net == nullptr)
            d->net = new (std::nothrow) NetworkLine(reportFromNetwork, d);
        if (d->net == nullptr)
            return OpenNoEvents;
        stop(); // a tty open before
        d->network = true;
        return d->net->open(deviceName);
    }
    if (d->net != nullptr && ioThreadOf != d) {
        d->network = false;
        d->net->stop();
    }
    if (ioThreadOf == d) {
        std::snprintf(d->lastError, sizeof d->lastError,
                      "opening %.1000s: not possible from the port's own callback", shownName);
        return OpenDeviceError;
    }
    {
        // A thread on its way out (stopped, or its device lost) is waited for and
        // joined; a thread still serving means the caller forgot to stop.
        std::unique_lock<std::mutex> hold(d->lock);
        if (d->threadExists) {
            if (d->serving && !d->stopRequested) {
                std::snprintf(d->lastError, sizeof d->lastError,
                              "opening %.1000s: %.1000s is still open", shownName, d->deviceName);
                return OpenDeviceError;
            }
            d->changed.wait_for(hold, std::chrono::milliseconds(StopWaitMs),
                                [d] { return d->threadEnded; });
            if (!d->threadEnded) {
                std::snprintf(d->lastError, sizeof d->lastError,
                              "opening %.1000s: %.1000s has not closed yet", shownName,
                              d->deviceName);
                return OpenDeviceError;
            }
            const pthread_t ended = d->thread;
            d->threadExists = false;
            hold.unlock();
            pthread_join(ended, nullptr);
        }
    }
    d->closeDevice(false);

    int result = OpenOk;
    int wakeError = 0;
    if (!d->makeWakePipe())
        wakeError = errno;
    if (deviceName == nullptr) {
        d->deviceName[0] = '\0';
        std::snprintf(d->lastError, sizeof d->lastError, "opening: no device name given");
        result = OpenNoDevice;
    } else if (std::strlen(deviceName) >= sizeof d->deviceName) {
        std::memcpy(d->deviceName, deviceName, sizeof d->deviceName - 1);
        d->deviceName[sizeof d->deviceName - 1] = '\0';
        d->setError("opening", ENAMETOOLONG);
        result = OpenDeviceError;
    } else {
        std::memcpy(d->deviceName, deviceName, std::strlen(deviceName) + 1);
        d->lastError[0] = '\0';
        result = d->openDevice();
    }
    if (wakeError != 0) {
        char reason[256];
        std::snprintf(d->lastError, sizeof d->lastError, "making the wake-up pipe: %s",
                      errorText(wakeError, reason, sizeof reason));
        result = OpenNoEvents;
    }
    if (result != OpenOk) {
        d->closeDevice(false);
        return result;
    }

    {
        std::lock_guard<std::mutex> hold(d->lock);
        d->serving = true;
        d->stopRequested = false;
        d->readRequested = false;
        d->threadEnded = false;
        d->sentUnreported = 0;
        d->clearQueueLocked();
    }
    d->drainWake();
    pthread_t started;
    const int code = pthread_create(&started, nullptr, ioThreadMain, d);
    if (code != 0) {
        {
            std::lock_guard<std::mutex> hold(d->lock);
            d->serving = false;
            d->threadEnded = true;
        }
        d->closeDevice(false);
        d->setError("starting the I/O thread for", code);
        return OpenNoThread;
    }
    std::lock_guard<std::mutex> hold(d->lock);
    d->thread = started;
    d->threadExists = true;
    return OpenOk;
}

void SerialPortEngine::stop() {
    Impl* d = impl_;
    if (d == nullptr)
        return;
    if (d->network) {
        d->net->stop();
        return;
    }
    std::unique_lock<std::mutex> hold(d->lock);
    d->stopRequested = true;
    d->wake();
    // From inside the callback the thread ends once the callback returns; whoever
    // opens or stops next joins it.
    if (ioThreadOf == d || !d->threadExists)
        return;
    d->changed.wait_for(hold, std::chrono::milliseconds(StopWaitMs),
                        [d] { return d->threadEnded; });
    if (!d->threadEnded || !d->threadExists)
        return;
    const pthread_t ended = d->thread;
    d->threadExists = false;
    hold.unlock();
    pthread_join(ended, nullptr);
}

void SerialPortEngine::send(const uint8_t* data, int length) {
    Impl* d = impl_;
    if (d == nullptr || data == nullptr || length <= 0 || length >= EngineTxBufferSize)
        return;
    if (d->network) {
        d->net->send(data, length);
        return;
    }
    const bool onIoThread = ioThreadOf == d;
    bool wake;
    {
        std::unique_lock<std::mutex> hold(d->lock);
        if (!d->serving)
            return;
        if (d->tx.empty()) {
            const int done = d->writeDirectLocked(data, length);
            if (done == length) {
                ++d->sentUnreported;
                // Reported by the I/O thread after the bytes are out, off their path.
                hold.unlock();
                if (!onIoThread)
                    d->wake();
                return;
            }
            data += done;
            length -= done;
        }
        auto room = [d, length] { return d->tx.fits(length); };
        if (!room()) {
            // The I/O thread is the one that makes room, so it never waits here.
            if (onIoThread)
                return;
            d->changed.wait_for(hold, std::chrono::milliseconds(RoomWaitMs),
                                [d, &room] { return !d->serving || room(); });
            if (!d->serving || !room())
                return;
        }
        wake = d->tx.empty();
        d->tx.push(data, length);
    }
    // A thread that already had bytes to write is polling for POLLOUT anyway.
    if (wake && !onIoThread)
        d->wake();
}

const uint8_t* SerialPortEngine::receiveBuffer() const {
    if (impl_ != nullptr && impl_->network)
        return impl_->net->receiveBuffer();
    return impl_ != nullptr ? impl_->rxBuffer : nullptr;
}

int SerialPortEngine::receivedCount() const {
    if (impl_ != nullptr && impl_->network)
        return impl_->net->receivedCount();
    return impl_ != nullptr ? impl_->rxCount : 0;
}

int64_t SerialPortEngine::receivedAt() const {
    if (impl_ != nullptr && impl_->network)
        return impl_->net->receivedAt();
    return impl_ != nullptr ? impl_->rxAt : 0;
}

void SerialPortEngine::requestRead() {
    Impl* d = impl_;
    if (d == nullptr)
        return;
    if (d->network) {
        d->net->requestRead();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(d->lock);
        if (!d->serving)
            return;
        d->readRequested = true;
    }
    // From the callback the loop sees the flag before it polls again.
    if (ioThreadOf != d)
        d->wake();
}

bool SerialPortEngine::isOpen() const {
    if (impl_ == nullptr)
        return false;
    if (impl_->network)
        return impl_->net->isOpen();
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->serving;
}

const char* SerialPortEngine::lastError() const {
    if (impl_ != nullptr && impl_->network)
        return impl_->net->lastError();
    return impl_ != nullptr ? impl_->lastError : "out of memory";
}
