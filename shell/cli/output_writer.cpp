// Lines for standard output and standard error, written by a thread of their own, not the caller.
#include "output_writer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {
constexpr int RecordHead = 3; // stream byte, length low, length high
// How long a write may wait for a reader before the writer looks at its queue again.
constexpr int WritablePollMs = 1000;

// Writes all of text; gives up on an output that is gone (closed, an error). A non-blocking
// descriptor inherited from the caller is waited on.
void writeAll(int fd, const char* text, int length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, static_cast<size_t>(length));
        if (n > 0) {
            text += n;
            length -= static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable = {fd, POLLOUT, 0};
            (void)poll(&writable, 1, WritablePollMs);
            continue;
        }
        return;
    }
}
} // namespace

void OutputWriter::post(Stream stream, const char* text, int length) {
    if (length <= 0)
        return;
    if (length > LineMax)
        length = LineMax;
    std::lock_guard<std::mutex> hold(lock_);
    startLocked();
    if (!threaded_) {
        // No thread: written here, as a last resort.
        writeAll(stream, text, length);
        return;
    }
    releaseHeldLocked();
    if (heldLength_ == 0 && fitsLocked(length)) {
        pushLocked(stream, text, length);
    } else {
        if (heldLength_ > 0)
            ++dropped_[heldStream_ - 1];
        std::memcpy(held_, text, static_cast<size_t>(length));
        heldLength_ = length;
        heldStream_ = stream;
    }
    queued_.notify_one();
}

void OutputWriter::drain(int milliseconds) {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                   [this] { return used_ == 0 && heldLength_ == 0 && !writing_; });
}

void OutputWriter::startLocked() {
    if (started_)
        return;
    started_ = true;
    // The thread takes no signals: the service receives them through its signalfd, which
    // works only while every thread blocks them, and this one may start before they are.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        std::thread([this] { writeLoop(); }).detach();
        threaded_ = true;
    } catch (const std::system_error&) {
        threaded_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void OutputWriter::writeLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        queued_.wait(hold, [this] { return used_ > 0; });
        uint8_t stream = StandardOutput;
        const int length = popLocked(stream, out_);
        writing_ = true;
        hold.unlock();
        writeAll(stream, out_, length);
        hold.lock();
        writing_ = false;
        releaseHeldLocked();
        if (used_ == 0 && heldLength_ == 0)
            idle_.notify_all();
    }
}

bool OutputWriter::fitsLocked(int length) const {
    return used_ + RecordHead + length <= QueueBytes;
}

void OutputWriter::pushLocked(Stream stream, const char* text, int length) {
    const uint8_t headBytes[RecordHead] = {stream, static_cast<uint8_t>(length & 0xFF),
                                           static_cast<uint8_t>(length >> 8)};
    auto put = [this](const char* from, int n) {
        for (int i = 0; i < n; ++i)
            ring_[(head_ + used_ + i) % QueueBytes] = from[i];
        used_ += n;
    };
    put(reinterpret_cast<const char*>(headBytes), RecordHead);
    put(text, length);
}

int OutputWriter::popLocked(uint8_t& stream, char* out) {
    auto take = [this](char* to, int n) {
        for (int i = 0; i < n; ++i)
            to[i] = ring_[(head_ + i) % QueueBytes];
        head_ = (head_ + n) % QueueBytes;
        used_ -= n;
    };
    char headBytes[RecordHead];
    take(headBytes, RecordHead);
    stream = static_cast<uint8_t>(headBytes[0]);
    const int length = static_cast<uint8_t>(headBytes[1]) | static_cast<uint8_t>(headBytes[2]) << 8;
    take(out, length);
    return length;
}

void OutputWriter::releaseHeldLocked() {
    if (heldLength_ == 0)
        return;
    // Each stream's count goes out on that stream: its reader learns what it lost, whether the
    // two share a journal or go to files of their own.
    char notices[2][128];
    int noticeLengths[2] = {0, 0};
    int need = RecordHead + heldLength_;
    for (int i = 0; i < 2; ++i) {
        if (dropped_[i] == 0)
            continue;
        noticeLengths[i] = std::snprintf(notices[i], sizeof notices[i],
                                         "(%u line%s not shown: the output was not read)\n",
                                         dropped_[i], dropped_[i] == 1 ? "" : "s");
        need += RecordHead + noticeLengths[i];
    }
    if (used_ + need > QueueBytes)
        return;
    for (int i = 0; i < 2; ++i)
        if (noticeLengths[i] > 0)
            pushLocked(static_cast<Stream>(i + 1), notices[i], noticeLengths[i]);
    pushLocked(heldStream_, held_, heldLength_);
    heldLength_ = 0;
    dropped_[0] = dropped_[1] = 0;
}

OutputWriter& outputWriter() {
    // Never destroyed: its thread may still be writing as the process ends.
    alignas(OutputWriter) static unsigned char storage[sizeof(OutputWriter)];
    static OutputWriter* writer = new (storage) OutputWriter;
    return *writer;
}
