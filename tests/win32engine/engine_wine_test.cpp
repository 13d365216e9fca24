// The Windows serial engine on a real COM port: COM3 under Wine, the far end played by
// run_engine_wine.py.
//
// The driver runs this program once per suite and plays its part of the line:
//   LineSettings, LinkOpen, EngineOpen  no traffic on the line
//   WirePeer                            see the peer script in run_engine_wine.py
//   PeerGone                            the driver kills the pty pair after "READY\n"
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_receiver.h"
#include "link/serial_link.h"
#include "platform/serial_port_engine.h"
#include "platform/win32/line_settings.h"

namespace {
const char* const Com3 = "\\\\.\\COM3";
const char* const Unmapped = "\\\\.\\COM7"; // the driver makes sure nothing is behind it

struct Report {
    int code;
    std::vector<uint8_t> bytes; // of a Received report
};

// Records every engine report; on Received it echoes (when asked) and requests the next read
// (unless told not to).
class EventLog {
  public:
    static void callback(SerialPortEngine* engine, int code, void* context) {
        static_cast<EventLog*>(context)->onEvent(engine, code);
    }

    void attach(SerialPortEngine& engine) { engine.setCallback(callback, this); }

    bool echo = false;
    std::vector<uint8_t> reply; // sent from the callback for every byte received, when set
    std::atomic<bool> rearm{true};
    std::atomic<int> holdMs{0}; // the next Received report holds the I/O thread this long

    std::vector<Report> reports() const {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    size_t count(int code) const {
        std::lock_guard<std::mutex> hold(lock_);
        size_t n = 0;
        for (const Report& r : reports_)
            n += r.code == code ? 1 : 0;
        return n;
    }
    bool waitCount(int code, size_t n, int timeoutMs = 20000) const {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t seen = 0;
            for (const Report& r : reports_)
                seen += r.code == code ? 1 : 0;
            return seen >= n;
        });
    }
    std::vector<uint8_t> receivedBytes() const {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<uint8_t> bytes;
        for (const Report& r : reports_)
            bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
        return bytes;
    }
    bool waitBytes(size_t n, int timeoutMs = 20000) const {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            size_t seen = 0;
            for (const Report& r : reports_)
                seen += r.bytes.size();
            return seen >= n;
        });
    }

  private:
    void onEvent(SerialPortEngine* engine, int code) {
        Report r{code, {}};
        if (code == Received) {
            r.bytes.assign(engine->receiveBuffer(),
                           engine->receiveBuffer() + engine->receivedCount());
            // Echo before the report is visible, so that a waiter who has seen
            // the byte knows its echo is already handed to the engine.
            if (echo)
                engine->send(engine->receiveBuffer(), engine->receivedCount());
            for (size_t i = 0; i < r.bytes.size() && !reply.empty(); ++i)
                engine->send(reply.data(), static_cast<int>(reply.size()));
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            reports_.push_back(r);
        }
        changed_.notify_all();
        if (code == Received) {
            const int hold = holdMs.exchange(0);
            if (hold > 0)
                Sleep(static_cast<DWORD>(hold));
            if (rearm)
                engine->requestRead();
        }
    }

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Report> reports_;
};

void sendText(SerialPortEngine& engine, const char* text) {
    engine.send(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)));
}

int threadsOfThisProcess() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        n += entry.th32OwnerProcessID == self ? 1 : 0;
    CloseHandle(snap);
    return n;
}

// User plus kernel time of this process, in milliseconds.
double processCpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
               10000.0;
    };
    return ms(kernel) + ms(user);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// 0..255 repeated, stepped so that a lost or doubled byte shows.
uint8_t patternByte(int i) {
    return static_cast<uint8_t>(i * 7 + 3);
}
} // namespace

// ---------------------------------------------------------------- no traffic

// The whole DCB as built, with the platform's own parser. The pty under Wine has
// no parity, no modem lines and fixed Xon/Xoff limits, so these values can only
// be checked here; WirePeer.EchoSizesAndOrder reads back what the line keeps.
TEST(LineSettings, DcbBuiltFromModeString) {
    DCB parsed;
    std::memset(&parsed, 0, sizeof parsed);
    parsed.DCBlength = sizeof parsed;
    ASSERT_TRUE(BuildCommDCBA("baud=9600 parity=E data=8 stop=1", &parsed));

    DCB dcb;
    ASSERT_TRUE(fillLineSettings(&dcb));
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, EVENPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, parsed.fParity);
    EXPECT_EQ(dcb.fTXContinueOnXoff, parsed.fTXContinueOnXoff);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fErrorChar, 0u);
    EXPECT_EQ(dcb.fNull, 0u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fAbortOnError, 0u);
    EXPECT_EQ(dcb.wReserved, 0);
    EXPECT_EQ(dcb.XonLim, 2);
    EXPECT_EQ(dcb.XoffLim, 4);
    EXPECT_EQ(dcb.XonChar, 0x13);
    EXPECT_EQ(dcb.XoffChar, 0x19);
    EXPECT_EQ(dcb.EvtChar, 0);
    EXPECT_EQ(dcb.ErrorChar, parsed.ErrorChar);
    EXPECT_EQ(dcb.EofChar, parsed.EofChar);

    // The flag word as a whole: the parser's word with only 0xFFFF8083 kept, plus fBinary.
    uint32_t built, fromParser;
    std::memcpy(&built, reinterpret_cast<const char*>(&dcb) + 8, 4);
    std::memcpy(&fromParser, reinterpret_cast<const char*>(&parsed) + 8, 4);
    EXPECT_EQ(built, (fromParser & 0xFFFF8083u) | 1u);
}

// Leaves a known failure text in the engine, so that a later open that touched
// the engine would show in lastError.
class LinkOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(link.engine, nullptr);
        ASSERT_EQ(link.engine->open(Unmapped), OpenDeviceError);
        marker = link.engine->lastError();
        ASSERT_TRUE(startsWith(marker, "opening \\\\.\\COM7: ")) << marker;
    }
    FrameReceiver receiver;
    SerialLink link{&receiver};
    std::string marker;
};

TEST_F(LinkOpen, RefusesPortsOutsideOneToNinetyEight) {
    for (int port : {0, -1, 99, 100, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(link.open(port)) << port;
        EXPECT_EQ(marker, link.engine->lastError()) << "engine touched for port " << port;
        EXPECT_FALSE(link.engine->isOpen());
    }
}

TEST_F(LinkOpen, Port98FormsItsDeviceName) {
    EXPECT_FALSE(link.open(98)); // nothing is mapped there
    EXPECT_TRUE(startsWith(link.engine->lastError(), "opening \\\\.\\COM98: "))
        << link.engine->lastError();
    EXPECT_FALSE(link.engine->isOpen());
}

TEST(EngineOpen, NullNameIsNoDevice) {
    SerialPortEngine engine;
    EXPECT_EQ(engine.open(nullptr), OpenNoDevice);
    EXPECT_FALSE(engine.isOpen());
}

TEST(EngineOpen, UnmappedPortFailsWithSystemTextAndNoThread) {
    SerialPortEngine engine;
    EventLog log;
    log.attach(engine);
    const int threadsBefore = threadsOfThisProcess();
    ASSERT_GT(threadsBefore, 0);
    EXPECT_EQ(engine.open(Unmapped), OpenDeviceError);
    EXPECT_FALSE(engine.isOpen());
    const std::string text = engine.lastError();
    EXPECT_TRUE(startsWith(text, "opening \\\\.\\COM7: ")) << text;
    EXPECT_GT(text.size(), std::strlen("opening \\\\.\\COM7: ")) << "no system text";
    Sleep(200);
    EXPECT_EQ(threadsOfThisProcess(), threadsBefore);
    EXPECT_TRUE(log.reports().empty());
    engine.send(reinterpret_cast<const uint8_t*>("x"), 1); // dropped, and must not block
}

TEST(EngineOpen, StaleStopIsClearedByOpen) {
    SerialPortEngine engine;
    EventLog log;
    log.attach(engine);
    engine.stop(); // no thread: the stop request would end the next thread at once
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));
    Sleep(300);
    EXPECT_TRUE(engine.isOpen());
    EXPECT_EQ(log.count(Closed), 0u);
    engine.stop();
    EXPECT_EQ(log.count(Closed), 1u);
    EXPECT_FALSE(engine.isOpen());
}

// Nobody reads the far end yet, so the line fills and a send waits for the
// write before it; a stop must end that wait, not leave the sender hanging.
// The driver drains the 0x5A bytes afterwards.
TEST(EngineOpen, StopReleasesASenderWaitingForTheLine) {
    SerialPortEngine engine;
    EventLog log;
    log.attach(engine);
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));
    std::atomic<int> sends{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const std::vector<uint8_t> block(EngineTxBufferSize - 1, 0x5A);
        for (int i = 0; i < 400; ++i) {
            engine.send(block.data(), static_cast<int>(block.size()));
            ++sends;
        }
        done = true;
    });
    int last = -1;
    for (int i = 0; i < 40 && sends.load() != last; ++i) {
        last = sends.load();
        Sleep(500);
    }
    EXPECT_FALSE(done.load()) << "the line never filled";
    std::printf("line full after %d sends of %d bytes\n", sends.load(), EngineTxBufferSize - 1);
    const DWORD start = GetTickCount();
    engine.stop();
    sender.join(); // the rest of its sends are dropped
    const DWORD took = GetTickCount() - start;
    EXPECT_LT(took, 3000u);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(log.count(Closed), 1u);
    EXPECT_EQ(log.count(Lost), 0u);
    EXPECT_FALSE(engine.isOpen());
}

// ---------------------------------------------------------------- with the peer

// Peer: waits for "HELLO\n"; sends 0..255 and expects them echoed; expects
// 10239 pattern bytes, then "END1\n"; then 80 tagged frames from two threads,
// then "END2\n".
TEST(WirePeer, EchoSizesAndOrder) {
    SerialPortEngine engine;
    EventLog log;
    log.attach(engine);
    sendText(engine, "DROPPED"); // no port: must never reach the line

    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));

    {
        // What the line keeps of the settings, read back through a second handle
        // (Wine shares the device): speed, size, stop bits, no software flow
        // control, and the flow characters set through the DCB.
        HANDLE h = CreateFileA(Com3, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DCB d;
        std::memset(&d, 0, sizeof d);
        d.DCBlength = sizeof d;
        EXPECT_TRUE(GetCommState(h, &d));
        CloseHandle(h);
        EXPECT_EQ(d.BaudRate, 9600u);
        EXPECT_EQ(d.ByteSize, 8);
        EXPECT_EQ(d.StopBits, ONESTOPBIT);
        EXPECT_EQ(d.fOutX, 0u);
        EXPECT_EQ(d.fInX, 0u);
        EXPECT_EQ(d.fOutxCtsFlow, 0u);
        EXPECT_EQ(d.XonChar, 0x13);
        EXPECT_EQ(d.XoffChar, 0x19);
        EXPECT_EQ(d.EvtChar, 0);
    }

    log.echo = true;
    sendText(engine, "HELLO\n");
    ASSERT_TRUE(log.waitBytes(256)) << "got " << log.receivedBytes().size();
    log.echo = false;
    const size_t echoes = log.count(Received); // one echo per read
    {
        const std::vector<Report> reports = log.reports();
        ASSERT_EQ(reports.front().code, Started);
        std::vector<uint8_t> expected(256);
        for (int i = 0; i < 256; ++i)
            expected[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(log.receivedBytes(), expected);
        for (const Report& r : reports) {
            if (r.code == Received) {
                EXPECT_GE(r.bytes.size(), 1u);
            }
        }
    }

    std::vector<uint8_t> big(EngineTxBufferSize);
    for (int i = 0; i < EngineTxBufferSize; ++i)
        big[i] = patternByte(i);
    engine.send(big.data(), EngineTxBufferSize - 1);
    for (int i = 0; i < EngineTxBufferSize; ++i)
        big[i] = 0xEE;
    engine.send(big.data(), EngineTxBufferSize); // one too many: dropped whole
    engine.send(nullptr, 5);
    sendText(engine, "END1\n");

    // Frames: tag, sequence number, length (2 bytes, low first), length bytes of tag ^ seq.
    auto sender = [&engine](uint8_t tag) {
        std::vector<uint8_t> frame;
        for (int seq = 0; seq < 40; ++seq) {
            const int length = 1 + (seq * 797 + tag) % 4000;
            frame.assign(4 + length, static_cast<uint8_t>(tag ^ seq));
            frame[0] = tag;
            frame[1] = static_cast<uint8_t>(seq);
            frame[2] = static_cast<uint8_t>(length & 0xFF);
            frame[3] = static_cast<uint8_t>(length >> 8);
            engine.send(frame.data(), static_cast<int>(frame.size()));
        }
    };
    std::thread a(sender, 'A');
    std::thread b(sender, 'B');
    a.join();
    b.join();
    sendText(engine, "END2\n");

    // HELLO, the echoes, 10239 bytes, END1, 80 frames, END2: each its own write.
    EXPECT_TRUE(log.waitCount(Sent, 1 + echoes + 1 + 1 + 80 + 1)) << "sent " << log.count(Sent);
    Sleep(100);
    EXPECT_EQ(log.count(Sent), 1u + echoes + 1 + 1 + 80 + 1);
    engine.stop();
    EXPECT_EQ(log.reports().back().code, Closed);
    EXPECT_EQ(log.count(Lost), 0u);
    EXPECT_FALSE(engine.isOpen());
}

// Peer: waits for "FIRST\n", then "AGAIN\n", and answers the latter with "Z".
TEST(WirePeer, CloseThenReopen) {
    SerialPortEngine engine;
    EventLog log;
    log.attach(engine);
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));
    sendText(engine, "FIRST\n");
    ASSERT_TRUE(log.waitCount(Sent, 1));
    engine.stop();
    ASSERT_EQ(log.count(Closed), 1u);
    EXPECT_FALSE(engine.isOpen());
    Sleep(200);

    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 2));
    EXPECT_TRUE(engine.isOpen());
    sendText(engine, "AGAIN\n");
    ASSERT_TRUE(log.waitCount(Received, 1));
    EXPECT_EQ(log.receivedBytes(), std::vector<uint8_t>{'Z'});
    engine.stop();
    EXPECT_EQ(log.count(Closed), 2u);
    EXPECT_EQ(log.count(Lost), 0u);
}

// Peer: waits for "LINK\n".
TEST(WirePeer, LinkOpensComPortByNumber) {
    FrameReceiver receiver;
    SerialLink link(&receiver);
    ASSERT_NE(link.engine, nullptr);
    ASSERT_TRUE(link.open(3)) << link.engine->lastError();
    EXPECT_TRUE(link.engine->isOpen());
    const uint8_t text[] = {'L', 'I', 'N', 'K', '\n'};
    link.sendRaw(text, sizeof text);
    Sleep(300);
    link.close();
    EXPECT_FALSE(link.engine->isOpen());
}

// Peer: waits for "FILL\n", sends 20 bytes and reads nothing for 8 s, then
// reads 0x5A blocks up to "REOPENED\n" and answers it with "Y". Each byte's answer is a 10239-byte
// block sent from the callback, however many bytes a read brings; once the line is full the
// callback waits in send, and stop must still end the thread in time.
TEST(WirePeer, StopWhileTheCallbackWaitsForTheLine) {
    SerialPortEngine engine;
    EventLog log;
    log.reply.assign(EngineTxBufferSize - 1, 0x5A);
    log.attach(engine);
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));
    sendText(engine, "FILL\n");
    ASSERT_TRUE(log.waitCount(Received, 1));
    size_t last = 0;
    for (int i = 0; i < 10 && log.count(Sent) != last; ++i) {
        last = log.count(Sent);
        Sleep(500);
    }
    // FILL and an answer for each of the 20 bytes, had the line taken them all.
    EXPECT_LT(log.count(Sent), 1u + 20) << "the line never filled";
    const DWORD start = GetTickCount();
    engine.stop();
    const DWORD took = GetTickCount() - start;
    std::printf("stop with the callback waiting for a full line took %lu ms\n",
                static_cast<unsigned long>(took));
    EXPECT_LT(took, 2000u);
    EXPECT_EQ(log.count(Closed), 1u);
    EXPECT_FALSE(engine.isOpen());
    EXPECT_EQ(log.count(Lost), 0u);

    // The stop cancelled a write into the full line. The next open must start from records
    // that operation no longer writes into: the new write and read are the only ones reported.
    log.reply.clear();
    const size_t sentBefore = log.count(Sent);
    const size_t receivedBefore = log.receivedBytes().size();
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 2));
    sendText(engine, "REOPENED\n");
    ASSERT_TRUE(log.waitBytes(receivedBefore + 1, 30000)) << "no byte after reopening";
    const std::vector<uint8_t> bytes = log.receivedBytes();
    ASSERT_EQ(bytes.size(), receivedBefore + 1);
    EXPECT_EQ(bytes.back(), 'Y');
    EXPECT_EQ(log.count(Sent), sentBefore + 1);
    engine.stop();
    EXPECT_EQ(log.count(Closed), 2u);
    EXPECT_EQ(log.count(Lost), 0u);
}

// Peer: waits for "BURST\n" and sends "a"; waits for "NEXT\n" and sends "bcd"; waits for "DONE\n".
// A read asks for all that is queued: what came while no read was asked for is one read.
TEST(WirePeer, AReadTakesAllThatHasCome) {
    SerialPortEngine engine;
    EventLog log;
    log.rearm = false;
    log.attach(engine);
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));
    sendText(engine, "BURST\n");
    ASSERT_TRUE(log.waitCount(Received, 1));
    sendText(engine, "NEXT\n");
    Sleep(1000); // the peer's three bytes are queued in the port by now
    EXPECT_EQ(log.count(Received), 1u) << "read again without being asked";
    engine.requestRead();
    ASSERT_TRUE(log.waitCount(Received, 2));
    const std::vector<Report> reports = log.reports();
    EXPECT_EQ(reports.back().bytes, (std::vector<uint8_t>{'b', 'c', 'd'}));
    EXPECT_EQ(log.receivedBytes(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    sendText(engine, "DONE\n");
    ASSERT_TRUE(log.waitCount(Sent, 3));
    engine.stop();
    EXPECT_EQ(log.count(Lost), 0u);
}

// Peer: waits for "HOLD\n", half a second, and sends "h"; expects "DIRECT\n" within 1.5 s, while
// this program's I/O thread is held for 4 s in its callback.
// A send with nothing in flight leaves from the sending thread, not through the I/O thread.
TEST(WirePeer, ASendLeavesWhileTheIoThreadIsBusy) {
    SerialPortEngine engine;
    EventLog log;
    log.attach(engine);
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));
    sendText(engine, "HOLD\n");
    // Collected before the peer answers: a write still in flight would hold the next send
    // until the I/O thread is back, which is not what is looked at here.
    ASSERT_TRUE(log.waitCount(Sent, 1));
    log.holdMs = 4000; // the peer's answer holds the I/O thread
    ASSERT_TRUE(log.waitCount(Received, 1));
    sendText(engine, "DIRECT\n"); // the peer sees it long before the hold ends
    ASSERT_TRUE(log.waitCount(Sent, 2, 20000));
    engine.stop();
    EXPECT_EQ(log.count(Lost), 0u);
}

// Peer: waits for "READY\n", then the driver kills the pty pair.
TEST(PeerGone, EndsTheThreadWithLostThenClosedAndGoesQuiet) {
    SerialPortEngine engine;
    EventLog log;
    log.attach(engine);
    ASSERT_EQ(engine.open(Com3), OpenOk) << engine.lastError();
    ASSERT_TRUE(log.waitCount(Started, 1));
    sendText(engine, "READY\n");

    ASSERT_TRUE(log.waitCount(Closed, 1, 30000)) << "the thread did not end";
    const std::vector<Report> atEnd = log.reports();
    ASSERT_GE(atEnd.size(), 3u);
    EXPECT_EQ(atEnd[atEnd.size() - 2].code, Lost);
    EXPECT_EQ(atEnd.back().code, Closed);
    EXPECT_EQ(log.count(Lost), 1u);
    EXPECT_FALSE(engine.isOpen());
    const std::string text = engine.lastError();
    EXPECT_TRUE(startsWith(text, "reading from \\\\.\\COM3: ")) << text;
    std::printf("lost with: %s\n", text.c_str());

    const double cpuBefore = processCpuMs();
    const DWORD wallBefore = GetTickCount();
    sendText(engine, "late"); // dropped: the port is gone
    Sleep(1000);
    const double cpuMs = processCpuMs() - cpuBefore;
    std::printf("CPU over %lu ms after the loss: %.1f ms\n",
                static_cast<unsigned long>(GetTickCount() - wallBefore), cpuMs);
    EXPECT_LT(cpuMs, 250.0) << "the engine spins after the loss";
    EXPECT_EQ(log.reports().size(), atEnd.size()) << "reports after Closed";

    const DWORD stopStart = GetTickCount();
    engine.stop(); // the thread has ended already
    EXPECT_LT(GetTickCount() - stopStart, 1000u);
    EXPECT_EQ(log.count(Closed), 1u);

    // The device is gone with its pty: a new open fails and starts nothing.
    EXPECT_EQ(engine.open(Com3), OpenDeviceError);
    EXPECT_FALSE(engine.isOpen());
    Sleep(200);
    EXPECT_EQ(log.count(Started), 1u);
}
