// The protocol trace as the receiver and the sender write it: frames with CRC verdicts, noise,
// acknowledges.
#include <gtest/gtest.h>

#include <string>

#include "link/frame_receiver.h"
#include "link/protocol_trace.h"
#include "link/serial_link.h"
#include "support/test_support.h"
#include "zorvex/test_files.h"

using zorvextest::TempDir;

namespace {
// Runs hand-made bytes through a FrameReceiver and payloads through a SerialLink, each with a
// ProtocolTrace attached, then closes the trace and compares the lines of its file with the
// expected ones. Received traffic is marked > and sent traffic <. The order matters: open the
// trace, attach it, move the bytes, close it, read the file. Time is passed in where a stall is
// needed, so nothing waits.
class NullSink : public ByteSink {
  public:
    void send(const uint8_t*, int) override {}
};

std::string tracePath(TempDir& dir) {
    return (dir.path() / "trace.txt").string();
}

// A receiver whose trace goes to a file of its own.
struct TracedReceiver {
    // Only records whether the open worked, because a fatal gtest assertion cannot be used in a
    // constructor; each test asserts opened itself.
    TracedReceiver() {
        opened = trace.open(tracePath(dir).c_str(), false, error, sizeof error) == 0;
        receiver.setTrace(&trace);
    }
    std::vector<std::string> lines() {
        // Closed before reading so that all lines are in the file. Nothing fed after this call can
        // be expected in the trace.
        trace.close();
        return traceLines(tracePath(dir));
    }

    // The order of the members matters: they are destroyed in reverse, so the receiver goes before
    // the trace, request, lock and wake it points to, and the folder goes last.
    TempDir dir{"trace-test"};
    ProtocolTrace trace;
    char error[256] = {};
    bool opened = false;
    Request request{};
    std::mutex lock;
    AutoResetEvent wake;
    FrameReceiver receiver{RequestTarget{&request, &lock, &wake}};
};
} // namespace

TEST(ProtocolTrace, ReceiverReportsNoiseAndEachFrameWithItsCrcVerdict) {
    TracedReceiver t;
    ASSERT_TRUE(t.opened) << t.error;
    // Three stray bytes, then a frame: AA 55 AA 55 3E, command 41, the digits 0011, data 31 32 33
    // and the CRC 87 8D. The length counts 8 more than the data, so 3 bytes give 11.
    std::vector<uint8_t> bytes = hexBytes("00 13 55 AA 55 AA 55 3E 41 30 30 31 31 31 32 33 87 8D");
    // The same frame with its last CRC byte raised by one, so only the verdict may differ.
    const std::vector<uint8_t> bad = hexBytes("AA 55 AA 55 3E 41 30 30 31 31 31 32 33 87 8E");
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    t.receiver.feed(static_cast<int>(bytes.size()), bytes.data());

    EXPECT_EQ(t.lines(), (std::vector<std::string>{
                             "> noise 3 bytes skipped: 00 13 55",
                             "> request unknown 0x41 len 0011 crc good data(3): 31 32 33",
                             "> request unknown 0x41 len 0011 crc bad data(3): 31 32 33",
                         }));
    // The first wait uses up the signal, so the second must find none; a time of 0 asks without
    // blocking.
    EXPECT_TRUE(t.wake.waitFor(0));
    EXPECT_FALSE(t.wake.waitFor(0));
}

// A frame broken in its length field is noted; the bytes of one that never
// began (its first sync byte doubled) count as noise before the next; what
// was skipped before a stall still counts.
TEST(ProtocolTrace, ReceiverNotesAbandonedFramesAndCountsNoiseAcrossAStall) {
    TracedReceiver t;
    ASSERT_TRUE(t.opened) << t.error;
    // The first frame breaks at 20, where a length digit belongs. The doubled AA then spoils the
    // next one, making 13 bytes of noise. A good frame follows, then 07 and the start of a frame,
    // AA 55, that stalls.
    const std::vector<uint8_t> first =
        hexBytes("AA 55 AA 55 3E 41 30 20 AA AA 55 AA 55 3E 64 30 30 30 38 6B 15 "
                 "AA 55 AA 55 3E 41 30 30 31 31 31 32 33 87 8D 07 AA 55");
    const std::vector<uint8_t> second = hexBytes("AA 55 AA 55 3E 64 30 30 30 38 6B 15");
    t.receiver.feedAt(static_cast<int>(first.size()), first.data(), 0);
    // A gap of exactly FrameStallMs already counts as a stall: the pending AA 55 becomes noise
    // with the 07, and this frame starts afresh.
    t.receiver.feedAt(static_cast<int>(second.size()), second.data(), FrameStallMs);

    EXPECT_EQ(t.lines(), (std::vector<std::string>{
                             "! > request frame abandoned at byte 0x20",
                             "> noise 13 bytes skipped: AA AA 55 AA 55 3E 64 30 30 30 38 6B 15",
                             "> request unknown 0x41 len 0011 crc good data(3): 31 32 33",
                             "> noise 3 bytes skipped: 07 AA 55",
                             "> request ReadEntries 0x64 len 0008 crc good data(0)",
                         }));
}

TEST(ProtocolTrace, SenderReportsAcknowledgeAndRepliesCutAfter64BytesUnlessFull) {
    for (const bool full : {false, true}) {
        TempDir dir("trace-test");
        ProtocolTrace trace;
        char error[256];
        ASSERT_EQ(trace.open(tracePath(dir).c_str(), full, error, sizeof error), 0) << error;
        NullSink sink;
        SerialLink link(&sink);
        link.setTrace(&trace);
        const uint8_t ack = AckByte;
        link.sendRaw(&ack, 1);
        std::vector<uint8_t> payload(100, 0xAB);
        link.sendFrame(payload.data(), 100, ReadEntries);
        const uint8_t notFound = ErrorNotFound;
        // A failed reply carries the command with FailureBit set and one byte of error code, hence
        // length 9 (8 + 1).
        link.sendFrame(&notFound, 1, ReadProgram | FailureBit);
        trace.close();

        std::string data;
        // Without full the data is cut at 64 bytes and marked with dots, but the length and the
        // count in brackets still tell of all 100.
        for (int i = 0; i < (full ? 100 : 64); ++i)
            data += " AB";
        EXPECT_EQ(traceLines(tracePath(dir)),
                  (std::vector<std::string>{
                      "< ack 0x2B",
                      "< reply ReadEntries 0x64 len 0108 crc good data(100):" + data +
                          (full ? "" : " ..."),
                      "< reply ReadProgram failed 0xF2 len 0009 crc good data(1): 37",
                  }))
            << "full " << full;
    }
}
