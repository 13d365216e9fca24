// The POSIX serial engine over real pseudo-terminals: events, pacing, whole sends, exclusivity,
// loss.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>
#endif

#include "link/frame_receiver.h"
#include "link/protocol.h"
#include "link/serial_link.h"
#include "platform/line_timer.h"
#include "platform/serial_port_engine.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The test holds the master; the engine opens the slave by its path.
struct Pty {
    // Minus one stands for no master, either because openpty failed or because closeMaster has
    // run.
    int master = -1;
    std::string path;

    Pty() {
        int slave = -1;
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            return;
        path = name;
        ::close(slave);
    }
    ~Pty() { closeMaster(); }
    // Closing the master hangs up the slave, which is how the tests make a device disappear.
    // Resetting the number lets the destructor call this again without closing a descriptor that
    // has since been reused.
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    bool ok() const { return master >= 0; }

    // A pty may take only part of a write, so the loop goes on from done until all bytes are in.
    // The assertion inside returns from this helper alone, not from the test that called it.
    void write(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ASSERT_GT(n, 0) << std::strerror(errno);
            done += static_cast<size_t>(n);
        }
    }
    void write(const std::string& text) const {
        write(std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Reads until count bytes have come or nothing arrived for quietMs.
    std::vector<uint8_t> read(size_t count, int quietMs = 3000) const {
        std::vector<uint8_t> out;
        uint8_t chunk[4096];
        while (out.size() < count) {
            // The time limit starts anew with each poll, so quietMs bounds the silence between
            // arrivals and not the whole read.
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0)
                break;
            // Asking for no more than is missing leaves later bytes in the pty for the next call.
            // With count 5000 the first read asks for 4096 and, if it gets them all, the second
            // for 904.
            const size_t want =
                count - out.size() < sizeof chunk ? count - out.size() : sizeof chunk;
            const ssize_t n = ::read(master, chunk, want);
            if (n <= 0)
                break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }
    // Whatever arrives until the line has been quiet for quietMs.
    std::vector<uint8_t> drain(int quietMs = 300) const { return read(1u << 20, quietMs); }
};

// Records every report; on Received it keeps the bytes and, unless told not to,
// asks for the next read as the serial link does.
class Recorder {
  public:
    // The bytes and the time are filled in for Received; other codes leave them empty and 0.
    struct Report {
        int code;
        std::vector<uint8_t> bytes;
        int64_t at;
    };

    // The bytes are copied before the next read is asked for, because that read may refill the
    // engine's buffer. The report is stored and announced before onReport runs, so a test can see
    // it while the hook is still blocking the I/O thread.
    static void callback(SerialPortEngine* engine, int code, void* context) {
        auto* self = static_cast<Recorder*>(context);
        Report r{code, {}, 0};
        if (code == Received) {
            r.bytes.assign(engine->receiveBuffer(),
                           engine->receiveBuffer() + engine->receivedCount());
            r.at = engine->receivedAt();
        }
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->reports_.push_back(r);
        }
        self->arrived_.notify_all();
        // Runs with lock_ released, so a hook that blocks or stops the engine does not keep the
        // test thread from reading the reports.
        if (self->onReport)
            self->onReport(engine, code);
        if (code == Received && self->rearm)
            engine->requestRead();
    }

    // Hands out a copy, so callers can walk through it while the I/O thread adds more. codes,
    // bytes and count build on it and each see one moment's state.
    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    std::vector<int> codes() const {
        std::vector<int> out;
        for (const Report& r : reports())
            out.push_back(r.code);
        return out;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        for (const Report& r : reports())
            out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        return out;
    }
    // The condition runs with lock_ already held, so it goes through reports_ directly; calling
    // bytes() here would lock the same mutex twice. The total covers all bytes since the recorder
    // was made, not just new ones.
    bool waitBytes(size_t n, int timeoutMs = 5000) const {
        std::unique_lock<std::mutex> hold(lock_);
        return arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t seen = 0;
            for (const Report& r : reports_)
                seen += r.bytes.size();
            return seen >= n;
        });
    }
    int count(int code) const {
        int n = 0;
        for (const Report& r : reports())
            n += r.code == code;
        return n;
    }
    // Counts from the recorder's beginning and accepts more than n, so a test that opens the
    // device again has to ask for a higher number each time.
    bool waitCount(int code, int n, int timeoutMs = 5000) const {
        std::unique_lock<std::mutex> hold(lock_);
        return arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            int seen = 0;
            for (const Report& r : reports_)
                seen += r.code == code;
            return seen >= n;
        });
    }

    // Atomic because the test thread changes it while the I/O thread reads it after a report.
    std::atomic<bool> rearm{true};
    // Has no lock of its own, so the tests set it before they open the device and the I/O thread
    // starts calling.
    std::function<void(SerialPortEngine*, int)> onReport;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Report> reports_;
};

// Adds up the CPU time of all threads in the process, so a spinning I/O thread shows even while
// the test thread sleeps. One second and 500000000 ns give 1500.0.
double processCpuMs() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// CPU the whole process spends over the next interval, with the test thread asleep.
double cpuMsOver(std::chrono::milliseconds interval) {
    const double before = processCpuMs();
    std::this_thread::sleep_for(interval);
    return processCpuMs() - before;
}

// Tries the same exclusive flock that the busy test uses to hold a device. Closing the descriptor
// gives the lock back, so the check itself does not keep the device.
bool deviceIsFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Multiplying by the odd number 131 gives 256 different values per block, and i >> 8 shifts each
// block so that a lost or repeated one shows. With seed 1, index 0 gives 7, index 1 gives 138 and
// index 256 gives 8.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return out;
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "openpty: " << std::strerror(errno);
        engine.setCallback(Recorder::callback, &rec);
    }
    // Ends the I/O thread while the recorder it reports to still exists, also when an assertion
    // left the test early.
    void TearDown() override { engine.stop(); }

    void openPty(Pty& p) {
        ASSERT_EQ(engine.open(p.path.c_str()), OpenOk) << engine.lastError();
        // Each finished run has left one Started and one Closed, so the new run's Started is one
        // more than the Closed count. After one stop that means waiting for the second Started,
        // which the first cannot satisfy.
        ASSERT_TRUE(rec.waitCount(Started, rec.count(Closed) + 1));
    }
    // One byte each way proves the device is served.
    void exchange(Pty& p, const std::string& tag) {
        // Earlier exchanges stay in the recorder, so the wait is for the bytes beyond these and
        // the comparison below looks only at the tail.
        const size_t before = rec.bytes().size();
        p.write(tag);
        ASSERT_TRUE(rec.waitBytes(before + tag.size()));
        const std::vector<uint8_t> got = rec.bytes();
        EXPECT_EQ(std::string(got.end() - static_cast<long>(tag.size()), got.end()), tag);
        const std::string reply = "re:" + tag;
        engine.send(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<int>(reply.size()));
        const std::vector<uint8_t> out = p.read(reply.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), reply);
    }

    Pty pty;
    Recorder rec;
    // Declared last and so destroyed first, before the recorder its callback points to.
    SerialPortEngine engine;
};

TEST_F(EngineTest, StartedComesFirstThenEveryByteInOrderStampedByItsRead) {
    openPty(pty);
    EXPECT_TRUE(engine.isOpen());
    // Every byte value twice, including CR, XON/XOFF, ^C and DEL that a cooked
    // line would translate, swallow or echo.
    std::vector<uint8_t> all;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b)
            all.push_back(static_cast<uint8_t>(b));
    // Taken before the write and again after the last byte was seen, so the two times enclose
    // every valid read stamp.
    const int64_t written = lineClockNs();
    pty.write(all);
    ASSERT_TRUE(rec.waitBytes(all.size()));
    const int64_t seen = lineClockNs();

    const std::vector<Recorder::Report> reports = rec.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().code, Started);
    EXPECT_EQ(rec.count(Started), 1);
    // Starts at the time of writing and moves up with each read, so the stamps may be equal but
    // never go back.
    int64_t last = written;
    for (const Recorder::Report& r : reports) {
        if (r.code == Received) {
            EXPECT_GE(r.bytes.size(), 1u);
            EXPECT_LE(r.bytes.size(), static_cast<size_t>(EngineRxBufferSize));
            // Each read is stamped when it returned, on the line's clock, in order.
            EXPECT_GE(r.at, last);
            EXPECT_LE(r.at, seen);
            last = r.at;
        }
    }
    EXPECT_EQ(rec.bytes(), all);
    EXPECT_TRUE(pty.drain(200).empty()) << "the line echoed what it received";
}

TEST_F(EngineTest, LineIsRawNineSixHundredEightBitsWithoutFlowControl) {
    openPty(pty);
    struct termios line;
    // Termios calls on a pty master act on its slave.
    ASSERT_EQ(tcgetattr(pty.master, &line), 0);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    // CSIZE is a mask over several bits, so the size is compared as a whole; testing for a nonzero
    // result would let other sizes pass.
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (CSTOPB | PARODD), 0u);
    // CLOCAL makes the line ignore modem control signals, and without CREAD nothing would be
    // received.
    EXPECT_NE(line.c_cflag & CLOCAL, 0u);
    EXPECT_NE(line.c_cflag & CREAD, 0u);
#ifdef CRTSCTS
    EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
#endif
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
    EXPECT_EQ(line.c_cc[VMIN], 1);
}

TEST_F(EngineTest, SendsUpToTheBufferSizeGoOutWholeAndLargerOrNullOnesNotAtAll) {
    openPty(pty);
    // One byte less than the buffer is the largest send that is accepted; the full buffer size,
    // tried below, is dropped whole and not cut.
    const std::vector<uint8_t> largest = pattern(EngineTxBufferSize - 1, 1);
    engine.send(largest.data(), static_cast<int>(largest.size()));
    EXPECT_EQ(pty.read(largest.size()), largest);
    // The bytes can be on the line before the I/O thread reports them, so the count is waited for
    // and not read at once.
    ASSERT_TRUE(rec.waitCount(Sent, 1));

    const std::vector<uint8_t> tooLarge = pattern(EngineTxBufferSize, 2);
    engine.send(tooLarge.data(), static_cast<int>(tooLarge.size()));
    engine.send(nullptr, 5);
    EXPECT_TRUE(pty.drain().empty());
    EXPECT_EQ(rec.count(Sent), 1);

    // The engine is still serving, and nothing of the dropped sends went out.
    const uint8_t after[] = {0x2B, 0xAA};
    engine.send(after, 2);
    EXPECT_EQ(pty.drain(), std::vector<uint8_t>(after, after + 2));
    EXPECT_TRUE(rec.waitCount(Sent, 2));
}

// Frame on the wire for this test: A5, tag, seq (2 bytes), length (2 bytes), body.
std::vector<uint8_t> taggedFrame(uint8_t tag, int seq) {
    // The length follows from seq alone and lies between 1 and 3000, so the checker can rebuild a
    // frame from its header. Sequence 1 gives 390 and sequence 8 gives 3112 % 3000 + 1 = 113.
    const int length = (seq * 389) % 3000 + 1;
    std::vector<uint8_t> f = {0xA5,
                              tag,
                              static_cast<uint8_t>(seq & 0xFF),
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(length & 0xFF),
                              static_cast<uint8_t>(length >> 8)};
    for (int i = 0; i < length; ++i)
        f.push_back(static_cast<uint8_t>(tag ^ seq ^ i));
    return f;
}

TEST_F(EngineTest, SendsFromTwoThreadsInterleaveOnlyAsWholeFramesInCallOrder) {
    openPty(pty);
    constexpr int PerThread = 150;
    // Worked out beforehand so that the read below ends as soon as the last byte is in, without
    // waiting for a quiet line.
    size_t total = 0;
    for (uint8_t tag : {uint8_t{'A'}, uint8_t{'B'}})
        for (int seq = 0; seq < PerThread; ++seq)
            total += taggedFrame(tag, seq).size();

    auto sender = [this](uint8_t tag) {
        for (int seq = 0; seq < PerThread; ++seq) {
            const std::vector<uint8_t> f = taggedFrame(tag, seq);
            engine.send(f.data(), static_cast<int>(f.size()));
        }
    };
    std::thread a(sender, uint8_t{'A'});
    std::thread b(sender, uint8_t{'B'});
    // Reading has to go on while the senders run. A send can wait when the queue is full, so
    // joining first could leave both threads waiting for a pty that nobody empties.
    const std::vector<uint8_t> wire = pty.read(total);
    a.join();
    b.join();
    ASSERT_EQ(wire.size(), total);

    // The next sequence expected from each sender, at index 0 for A and 1 for B. Frames of the two
    // may alternate in any way, but each sender's own numbers must rise by one.
    int next[2] = {0, 0};
    size_t at = 0;
    while (at < wire.size()) {
        ASSERT_EQ(wire[at], 0xA5) << "frame torn at offset " << at;
        const uint8_t tag = wire[at + 1];
        ASSERT_TRUE(tag == 'A' || tag == 'B');
        // The low byte comes first, as taggedFrame wrote it: 0x95 then 0x00 is 149.
        const int seq = wire[at + 2] | wire[at + 3] << 8;
        ASSERT_EQ(seq, next[tag - 'A']) << "frames of one sender out of order";
        const std::vector<uint8_t> expected = taggedFrame(tag, seq);
        ASSERT_LE(at + expected.size(), wire.size());
        ASSERT_TRUE(
            std::equal(expected.begin(), expected.end(), wire.begin() + static_cast<long>(at)))
            << "frame " << tag << seq << " mixed with another";
        ++next[tag - 'A'];
        at += expected.size();
    }
    EXPECT_EQ(next[0], PerThread);
    EXPECT_EQ(next[1], PerThread);
    EXPECT_TRUE(rec.waitCount(Sent, 2 * PerThread));
}

TEST_F(EngineTest, ClosesAndReopensTheSameAndAnotherDevice) {
    Pty other;
    ASSERT_TRUE(other.ok());
    openPty(pty);
    exchange(pty, "one");
    engine.stop();
    EXPECT_FALSE(engine.isOpen());
    // stop waits for the I/O thread here, so Closed is already recorded when it returns and no
    // further wait is needed.
    ASSERT_EQ(rec.codes().back(), Closed);
    EXPECT_TRUE(deviceIsFree(pty.path));

    // The same pty again: its termios survived the close, so this open has to set
    // the line up over settings it made itself.
    openPty(pty);
    exchange(pty, "two");
    struct termios line;
    ASSERT_EQ(tcgetattr(pty.master, &line), 0);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);
    engine.stop();

    openPty(other);
    exchange(other, "three");
    pty.write("x"); // the old device is no longer read
    std::this_thread::sleep_for(200ms);
    // The last byte is still the end of "three", so the "x" written to the first pty was not
    // picked up.
    EXPECT_EQ(rec.bytes().back(), 'e');
    engine.stop();

    EXPECT_EQ(rec.count(Started), 3);
    EXPECT_EQ(rec.count(Closed), 3);
    EXPECT_EQ(rec.count(Lost), 0);
}

TEST_F(EngineTest, ASecondOpenOfAHeldDeviceFailsAsBusy) {
    openPty(pty);
    const std::string busy = "opening " + pty.path + ": Device or resource busy";

    // Has no callback, so its refusal is seen in the result and lastError alone.
    SerialPortEngine second;
    EXPECT_EQ(second.open(pty.path.c_str()), OpenDeviceError);
    EXPECT_STREQ(second.lastError(), busy.c_str());
    EXPECT_FALSE(second.isOpen());
    exchange(pty, "held"); // the refused opener left the holder alone
    engine.stop();

    // Another program holding the device the same way.
    const int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file and not to the process, so this descriptor conflicts with
    // the engine's although both live in the same program.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(engine.open(pty.path.c_str()), OpenDeviceError);
    EXPECT_STREQ(engine.lastError(), busy.c_str());
    ::close(holder);
    openPty(pty);
    exchange(pty, "free");
}

TEST_F(EngineTest, OpenFailuresSayWhatWasDoneAndStartNothing) {
    char dir[] = "/tmp/posix-engine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/ttyNone";
    const std::string plainFile = std::string(dir) + "/image.img";
    FILE* f = std::fopen(plainFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string longName = "/dev/" + std::string(2000, 'x');

    // The error is a part to be found in the engine's text, not the whole of it. The row for the
    // long name therefore checks just the reason at the end.
    struct Case {
        const char* name;
        int result;
        std::string error;
    };
    const Case cases[] = {
        {nullptr, OpenNoDevice, "opening: no device name given"},
        {missing.c_str(), OpenDeviceError, "opening " + missing + ": No such file or directory"},
        {plainFile.c_str(), OpenDeviceError, "opening " + plainFile + ": not a serial device"},
        {longName.c_str(), OpenDeviceError, ": File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(engine.open(c.name), c.result);
        const std::string error = engine.lastError();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(engine.isOpen());
    }
    // Leaves time for a wrongly started thread to report something before the recorder is checked
    // for silence.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rec.reports().empty());
    std::remove(plainFile.c_str());
    rmdir(dir);
}

TEST_F(EngineTest, ReadsWaitForRequestReadAndThenTakeAllThatCame) {
    // Keeps the recorder from asking for the next read, so each one after the first has to come
    // from a requestRead in the test.
    rec.rearm = false;
    openPty(pty);
    pty.write("a");
    ASSERT_TRUE(rec.waitCount(Received, 1));
    pty.write("bcd");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.count(Received), 1) << "read again without being asked";
    engine.requestRead(); // from another thread than the I/O thread
    ASSERT_TRUE(rec.waitCount(Received, 2));
    // What came while no read was asked for is one read's bytes.
    EXPECT_EQ(rec.reports().back().bytes, (std::vector<uint8_t>{'b', 'c', 'd'}));
    pty.write("e");
    std::this_thread::sleep_for(100ms);
    engine.requestRead();
    ASSERT_TRUE(rec.waitCount(Received, 3));
    EXPECT_EQ(rec.bytes(), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
}

// The acknowledge and the reply leave from the thread that sends them: with nothing queued,
// they are on the line when send returns, even while the I/O thread is busy elsewhere.
TEST_F(EngineTest, ASendWithNothingQueuedIsWrittenByTheSendersThread) {
    std::mutex lock;
    std::condition_variable released;
    bool free = false;
    std::atomic<bool> holdOnce{true};
    // Holds the I/O thread in its callback at the first received byte; exchange lets later ones
    // pass. The limit of 5 s ends the hold even if the test never sets free.
    rec.onReport = [&](SerialPortEngine*, int code) {
        if (code != Received || !holdOnce.exchange(false))
            return;
        std::unique_lock<std::mutex> hold(lock);
        released.wait_for(hold, 5s, [&] { return free; });
    };
    openPty(pty);
    pty.write("h");
    ASSERT_TRUE(rec.waitCount(Received, 1)); // the I/O thread is in its callback from here
    const std::vector<uint8_t> reply = replyFrame(ReadBlock, {'O', 'K'});
    engine.send(&AckByte, 1);
    engine.send(reply.data(), static_cast<int>(reply.size()));
    std::vector<uint8_t> expected{AckByte};
    expected.insert(expected.end(), reply.begin(), reply.end());
    // The read gives up after 1 s of silence while the hold lasts up to 5 s, so bytes that needed
    // the I/O thread would come too late to count.
    EXPECT_EQ(hexString(pty.read(expected.size(), 1000)), hexString(expected))
        << "the bytes waited for the I/O thread";
    // The bytes are out, but their reports come from the I/O thread, which is still held.
    EXPECT_EQ(rec.count(Sent), 0);
    {
        std::lock_guard<std::mutex> hold(lock);
        free = true;
    }
    released.notify_all();
    // Reported by the I/O thread once it is free, one per send.
    EXPECT_TRUE(rec.waitCount(Sent, 2));
    // Allows a surplus report to arrive, since waitCount would also be content with more than two.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.count(Sent), 2);
}

// How the peer goes away: while the engine waits for a byte, while it has been
// told not to read, and while its writes are stuck behind a peer that stopped reading.
enum class PeerGone { WhileReading, WhileReadPaused, WhileWriteBlocked };

class PeerGoneTest : public EngineTest, public ::testing::WithParamInterface<PeerGone> {};

TEST_P(PeerGoneTest, EndsTheThreadWithLostThenClosedAndCostsNoCpu) {
    // Set before the device opens, so that after the first byte no read is outstanding when the
    // peer goes.
    if (GetParam() == PeerGone::WhileReadPaused)
        rec.rearm = false;
    openPty(pty);
    pty.write("z");
    ASSERT_TRUE(rec.waitCount(Received, 1));
    if (GetParam() == PeerGone::WhileWriteBlocked) {
        const std::vector<uint8_t> big = pattern(9000, 3);
        // Six fit the engine's queue whatever the pty takes, so no send waits here.
        for (int i = 0; i < 6; ++i)
            engine.send(big.data(), static_cast<int>(big.size()));
        std::this_thread::sleep_for(300ms);
        // The case means something only if some of the 54000 bytes are still waiting, so a pty
        // that took them all fails the test here.
        ASSERT_LT(rec.count(Sent), 6) << "the pty took everything; nothing is blocked";
        EXPECT_LT(cpuMsOver(500ms), 50.0) << "spinning while the device is full";
    }
    pty.closeMaster();
    ASSERT_TRUE(rec.waitCount(Closed, 1, 5000));
    const std::vector<int> codes = rec.codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[codes.size() - 2], Lost);
    EXPECT_EQ(codes.back(), Closed);
    EXPECT_EQ(rec.count(Lost), 1);
    EXPECT_FALSE(engine.isOpen());
    // The text has to name the lost device, and it must still be readable after the thread has
    // closed it.
    EXPECT_NE(std::string(engine.lastError()).find(pty.path), std::string::npos)
        << engine.lastError();
    EXPECT_LT(cpuMsOver(1000ms), 50.0);

    // Still usable: a send now is dropped, and another device opens.
    rec.rearm = true;
    engine.send(reinterpret_cast<const uint8_t*>("x"), 1);
    Pty fresh;
    ASSERT_TRUE(fresh.ok());
    openPty(fresh);
    // The "x" sent while closed must not have been kept and written to the new device.
    EXPECT_TRUE(fresh.drain(200).empty());
    exchange(fresh, "again");
}

INSTANTIATE_TEST_SUITE_P(Ways, PeerGoneTest,
                         ::testing::Values(PeerGone::WhileReading, PeerGone::WhileReadPaused,
                                           PeerGone::WhileWriteBlocked));

TEST_F(EngineTest, SendWhileClosedIsDroppedNotDeliveredOnNextOpen) {
    const uint8_t early[] = {'e', 'a', 'r', 'l', 'y'};
    // Sent before the first open, and once more below after a stop, so both ways of being closed
    // are covered.
    engine.send(early, 5);
    openPty(pty);
    EXPECT_TRUE(pty.drain().empty());
    engine.stop();
    engine.send(early, 5);
    openPty(pty);
    const uint8_t now[] = {'n', 'o', 'w'};
    engine.send(now, 3);
    EXPECT_EQ(pty.drain(), std::vector<uint8_t>(now, now + 3));
}

TEST_F(EngineTest, AStaleStopDoesNotEndTheNextThread) {
    // No thread is running for these two calls. If a request to stop were kept, the thread started
    // next would find it and end at once, which the 200 ms pause below gives it time to do.
    engine.stop();
    engine.stop();
    openPty(pty);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(engine.isOpen());
    EXPECT_EQ(rec.count(Closed), 0);
    exchange(pty, "live");
}

TEST_F(EngineTest, StopFromInsideTheCallbackEndsTheThreadWithoutDeadlock) {
    std::atomic<bool> stopOnByte{true};
    // Here stop is called on the I/O thread itself, which cannot wait for its own end. The flag is
    // cleared by the first byte, so the exchange after the second open is not cut short.
    rec.onReport = [&stopOnByte](SerialPortEngine* e, int code) {
        if (code == Received && stopOnByte.exchange(false))
            e->stop();
    };
    openPty(pty);
    pty.write("q");
    ASSERT_TRUE(rec.waitCount(Closed, 1));
    EXPECT_EQ(rec.count(Lost), 0);
    openPty(pty); // joins the thread that stopped itself
    exchange(pty, "ok");
    engine.stop(); // before stopOnByte goes
}

TEST_F(EngineTest, AStopThatOutlastsItsTimeLimitLeavesTheThreadForTheNextOpenToJoin) {
    // The callback sleeps 3500 ms, longer than the 3000 ms allowed for stop below, so a stop that
    // waited for the callback would fail the check.
    std::atomic<bool> slowOnce{true};
    rec.onReport = [&slowOnce](SerialPortEngine*, int code) {
        if (code == Received && slowOnce.exchange(false))
            std::this_thread::sleep_for(3500ms);
    };
    openPty(pty);
    pty.write("s");
    ASSERT_TRUE(rec.waitCount(Received, 1));
    const auto before = Clock::now();
    engine.stop();
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 3000ms) << "stop waited for the callback instead of its time limit";
    EXPECT_EQ(rec.count(Closed), 0);

    openPty(pty); // waits for the late thread to end, then opens
    // Closed is there as soon as the device is open again, so the late thread finished its run
    // before the new one began and the two did not overlap.
    EXPECT_EQ(rec.count(Closed), 1);
    exchange(pty, "late");
    engine.stop();
}

TEST_F(EngineTest, NoWakeUpPipeMeansNoEventsAndTheNextOpenMakesIt) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number, and a limit of that number allows only descriptors below
    // it, which are all taken. If 7 is free, a limit of 7 leaves no room.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    // No descriptor can be made while the limit is the lowest free number.
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto starved = std::make_unique<SerialPortEngine>();
    const int result = starved->open(pty.path.c_str());
    const std::string error = starved->lastError();
    // The limit goes back before the checks, because deviceIsFree needs a descriptor of its own.
    // The error was copied first, so later calls cannot change it.
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(result, OpenNoEvents);
    EXPECT_EQ(error.rfind("making the wake-up pipe: ", 0), 0u) << error;
    EXPECT_FALSE(starved->isOpen());
    EXPECT_TRUE(deviceIsFree(pty.path));
    // The same engine is used again, so a failed attempt must leave it able to make its pipe
    // later.
    ASSERT_EQ(starved->open(pty.path.c_str()), OpenOk) << starved->lastError();
    starved->stop();
}

#ifdef __GLIBC__
TEST_F(EngineTest, AThreadThatCannotStartClosesTheDeviceAndFails) {
    pthread_attr_t saved;
    pthread_attr_t huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    // A stack larger than the address space: thread creation must fail.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 50), 0);
    // Changes the default for the whole process, which is why the saved attributes return straight
    // after the open and before any check can leave the test.
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    const int result = engine.open(pty.path.c_str());
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    EXPECT_EQ(result, OpenNoThread);
    // A search from position 0 that returns 0 means the text begins this way; the system's reason
    // after it is left open.
    EXPECT_EQ(std::string(engine.lastError()).rfind("starting the I/O thread for " + pty.path, 0),
              0u)
        << engine.lastError();
    EXPECT_FALSE(engine.isOpen());
    EXPECT_TRUE(deviceIsFree(pty.path));
    openPty(pty);
    exchange(pty, "ok");
}
#endif

TEST(SerialLinkOverEngine, ARequestFrameWakesTheWorkerAndRepliesReachThePeer) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Request request{};
    std::mutex requestLock;
    AutoResetEvent wakeEvent;
    // The receiver fills request under requestLock and sets wakeEvent; the test plays the worker
    // that waits for the event and then reads the request under the same lock.
    FrameReceiver receiver(RequestTarget{&request, &requestLock, &wakeEvent});
    SerialLink link(&receiver);
    std::atomic<int> lost{0};
    link.setLostHandler([](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &lost);

    ASSERT_EQ(link.openDevice(pty.path.c_str()), OpenOk) << link.engine->lastError();
    // Line noise first, then a good frame.
    pty.write(std::vector<uint8_t>{0x00, 0xAA, 0x13});
    // Must be recognised although stray bytes precede it, so the receiver has to find the start of
    // the frame by itself.
    pty.write(requestFrame(ReadBlock, {0x00, 0x07}));
    ASSERT_TRUE(wakeEvent.waitFor(3000));
    {
        std::lock_guard<std::mutex> hold(requestLock);
        EXPECT_EQ(request.command, ReadBlock);
        EXPECT_EQ(request.dataLength, 2);
        EXPECT_EQ(request.data[1], 0x07);
    }

    link.sendRaw(&AckByte, 1);
    const std::vector<uint8_t> payload = {'O', 'K', 0x00, 0xFF};
    link.sendFrame(payload.data(), static_cast<int>(payload.size()), ReadBlock);
    std::vector<uint8_t> expected = {AckByte};
    const std::vector<uint8_t> reply = replyFrame(ReadBlock, payload);
    expected.insert(expected.end(), reply.begin(), reply.end());
    // The acknowledge has to come first and the reply frame directly after it, in the order of the
    // two calls.
    EXPECT_EQ(hexString(pty.read(expected.size())), hexString(expected));

    pty.closeMaster();
    // Waits up to 50 times 100 ms for both signs of the loss, since the handler's call and the end
    // of isOpen need not come at the same moment.
    for (int i = 0; i < 50 && (lost.load() == 0 || link.engine->isOpen()); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lost.load(), 1);
    EXPECT_FALSE(link.engine->isOpen());
    // Closing after the loss must work as well, and it comes before the counter given to the lost
    // handler goes out of scope.
    link.close();
}

} // namespace
