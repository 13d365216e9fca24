// The frame receiver: good frames in any pieces, broken frames silent, the hand-over to the worker.
#include <gtest/gtest.h>

#include <cstring>

#include "link/frame_receiver.h"
#include "support/test_support.h"

namespace {
struct Harness {
    Request request{};
    std::mutex lock;
    AutoResetEvent wake;
    FrameReceiver receiver{RequestTarget{&request, &lock, &wake}};

    // Feeds byte by byte and counts the wake-ups; a wake-up can only follow a byte.
    int feedCounting(const std::vector<uint8_t>& bytes) {
        int wakes = 0;
        for (uint8_t b : bytes) {
            receiver.feed(1, &b);
            if (wake.waitFor(0))
                ++wakes;
        }
        return wakes;
    }
};

const std::vector<uint8_t> frame41 = hexBytes("AA 55 AA 55 3E 41 30 30 31 31 31 32 33 87 8D");
const std::vector<uint8_t> frame64 = hexBytes("AA 55 AA 55 3E 64 30 30 30 38 6B 15");
} // namespace

struct StreamCase {
    const char* name;
    std::vector<uint8_t> stream;
    int wakes;
    int command; // of the last good frame
    int dataLength;
    const char* data; // hex of the first dataLength bytes
};

class ReceiverStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReceiverStream, WakesOncePerGoodFrame) {
    const StreamCase& c = GetParam();
    Harness h;
    EXPECT_EQ(h.feedCounting(c.stream), c.wakes);
    if (c.wakes > 0) {
        EXPECT_EQ(h.request.command, c.command);
        EXPECT_EQ(h.request.dataLength, c.dataLength);
        EXPECT_EQ(hexString(std::vector<uint8_t>(h.request.data, h.request.data + c.dataLength)),
                  hexString(hexBytes(c.data)));
    }
    EXPECT_EQ(h.receiver.state, WaitSync1);
}

static std::vector<uint8_t> zeroLengthFrame() {
    // Length field 0000: no data, CRC over the command and the four digits.
    std::vector<uint8_t> f = hexBytes("AA 55 AA 55 3E 6B 30 30 30 30");
    std::vector<uint8_t> covered(f.begin() + 5, f.end());
    Crc16 crc;
    crc.init(CrcPolynomial, CrcInitial);
    for (uint8_t b : covered)
        crc.stepByte(bitReverse[b]);
    f.push_back(bitReverse[crc.high]);
    f.push_back(bitReverse[crc.low]);
    return f;
}

static std::vector<uint8_t> withDataLookingLikeSync() {
    return requestFrame(0x73, hexBytes("AA 55 AA 55 3E 41 30 30 30 38"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverStream, ::testing::Values(
    StreamCase{"request_41", frame41, 1, 0x41, 3, "31 32 33"},
    StreamCase{"no_data", frame64, 1, 0x64, 0, ""},
    StreamCase{"noise_before", join({hexBytes("00 13"), frame41}), 1, 0x41, 3, "31 32 33"},
    StreamCase{"doubled_first_sync", hexBytes("AA AA 55 AA 55 3E 64 30 30 30 38 6B 15"), 0, 0, 0, ""},
    StreamCase{"reply_direction", hexBytes("AA 55 AA 55 3C 6B 30 30 30 39 00 55 80"), 0, 0, 0, ""},
    StreamCase{"length_0000", zeroLengthFrame(), 1, 0x6B, 0, ""},
    StreamCase{"blank_in_length_then_good",
               join({hexBytes("AA 55 AA 55 3E 41 30 20"), frame41}), 1, 0x41, 3, "31 32 33"},
    StreamCase{"sync_inside_data", withDataLookingLikeSync(), 1, 0x73, 10,
               "AA 55 AA 55 3E 41 30 30 30 38"},
    StreamCase{"two_frames", join({frame64, frame41}), 2, 0x41, 3, "31 32 33"},
    StreamCase{"bad_crc_then_good",
               join({hexBytes("AA 55 AA 55 3E 41 30 30 31 31 31 32 33 87 8E"), frame64}), 1, 0x64, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(FrameReceiver, GoodFrameInAnyPieces) {
    for (size_t split = 0; split <= frame41.size(); ++split) {
        Harness h;
        h.receiver.feed(static_cast<int>(split), frame41.data());
        h.receiver.feed(static_cast<int>(frame41.size() - split), frame41.data() + split);
        ASSERT_TRUE(h.wake.waitFor(0)) << "split at " << split;
        EXPECT_FALSE(h.wake.waitFor(0));
        EXPECT_EQ(h.request.command, 0x41);
        EXPECT_EQ(h.request.dataLength, 3);
    }
    Harness whole;
    whole.receiver.feed(static_cast<int>(frame41.size()), frame41.data());
    EXPECT_TRUE(whole.wake.waitFor(0));
}

TEST(FrameReceiver, AnyFlippedBitGivesNoWakeUp) {
    for (size_t i = 0; i < frame41.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> bad = frame41;
            bad[i] ^= static_cast<uint8_t>(1 << bit);
            Harness h;
            // Trailing zeros complete any frame whose length field grew, so a
            // wrong CRC is really tested rather than a frame left waiting.
            bad.insert(bad.end(), 64, 0x00);
            EXPECT_EQ(h.feedCounting(bad), 0) << "byte " << i << " bit " << bit;
        }
    }
}

TEST(FrameReceiver, LargestRequestStoresAllData) {
    std::vector<uint8_t> data(9991);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<uint8_t> frame = requestFrame(0x77, data);
    ASSERT_EQ(std::string(frame.begin() + 6, frame.begin() + 10), "9999");
    Harness h;
    h.receiver.feed(static_cast<int>(frame.size()), frame.data());
    ASSERT_TRUE(h.wake.waitFor(0));
    EXPECT_EQ(h.request.dataLength, 9991);
    EXPECT_EQ(0, std::memcmp(h.request.data, data.data(), data.size()));
}

TEST(FrameReceiver, RequestChangesOnlyWhenAGoodFrameCompletes) {
    Harness h;
    h.receiver.feed(static_cast<int>(frame41.size()), frame41.data());
    ASSERT_TRUE(h.wake.waitFor(0));
    // A longer frame that breaks off, then one with a bad CRC: the published
    // request stays the last good one.
    const std::vector<uint8_t> longer = requestFrame(0x72, hexBytes("41 42 43 44 45 46"));
    h.receiver.feed(12, longer.data());
    std::vector<uint8_t> corrupt = longer;
    corrupt.back() ^= 1;
    h.receiver.feed(static_cast<int>(corrupt.size()), corrupt.data());
    EXPECT_FALSE(h.wake.waitFor(0));
    EXPECT_EQ(h.request.command, 0x41);
    EXPECT_EQ(h.request.dataLength, 3);
    EXPECT_EQ(h.request.data[3], 0);
    // A good shorter frame leaves the bytes past its data as the earlier frame left them.
    h.receiver.feed(static_cast<int>(longer.size()), longer.data());
    ASSERT_TRUE(h.wake.waitFor(0));
    const std::vector<uint8_t> shorter = requestFrame(0x6C, hexBytes("39"));
    h.receiver.feed(static_cast<int>(shorter.size()), shorter.data());
    ASSERT_TRUE(h.wake.waitFor(0));
    EXPECT_EQ(hexString(std::vector<uint8_t>(h.request.data, h.request.data + 6)),
              "39 42 43 44 45 46");
}

// A controller waits for each answer before it sends again: frames that one read completes are a
// queue held back on the way (a network that stalled), and only the newest may still be awaited.
TEST(FrameReceiver, OfTheFramesOneReadCompletesOnlyTheNewestIsHandedOn) {
    const std::vector<uint8_t> frame6c = requestFrame(0x6C, hexBytes("42 4C 4F 43 4B"));
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> reads;
        std::vector<int> commands; // handed on, in order (one wake each)
        uint32_t superseded;
    };
    const std::vector<uint8_t> head(frame41.begin(), frame41.begin() + 7);
    const std::vector<uint8_t> tail(frame41.begin() + 7, frame41.end());
    const Case cases[] = {
        {"three_in_one_read", {join({frame64, frame6c, frame41})}, {0x41}, 2},
        {"one_per_read", {frame64, frame6c, frame41}, {0x64, 0x6C, 0x41}, 0},
        {"the_end_of_one_and_a_whole_other",
         {join({frame6c, head}), join({tail, frame64})},
         {0x6C, 0x64},
         1},
        {"a_bad_one_after_the_newest",
         {join({frame64, frame41,
                hexBytes("AA 55 AA 55 3E 41 30 "
                         "30 31 31 31 32 33 87 8E")})},
         {0x41},
         1},
    };
    for (const Case& c : cases) {
        Harness h;
        std::vector<int> handed;
        for (const std::vector<uint8_t>& read : c.reads) {
            h.receiver.feed(static_cast<int>(read.size()), read.data());
            if (h.wake.waitFor(0))
                handed.push_back(h.request.command);
        }
        EXPECT_EQ(handed, c.commands) << c.name;
        EXPECT_EQ(h.receiver.supersededFrames.load(), c.superseded) << c.name;
    }
    // The newest's data is whole, whatever the older ones carried.
    Harness h;
    const std::vector<uint8_t> both = join({frame6c, frame41});
    h.receiver.feed(static_cast<int>(both.size()), both.data());
    EXPECT_EQ(h.request.dataLength, 3);
    EXPECT_EQ(hexString(std::vector<uint8_t>(h.request.data, h.request.data + 3)), "31 32 33");
}

TEST(FrameReceiver, IgnoresEmptyAndNullInput) {
    Harness h;
    h.receiver.feed(5, nullptr);
    h.receiver.feed(0, frame41.data());
    h.receiver.feed(-3, frame41.data());
    EXPECT_EQ(h.receiver.state, WaitSync1);
}

namespace {
class FakeEngine : public ReceiveSource {
  public:
    std::vector<uint8_t> bytes;
    std::vector<std::string>* log;
    // The parser's state at each request for a read: it shows whether the
    // byte was parsed before the read was asked for.
    const FrameReceiver* receiver = nullptr;
    std::vector<int> statesAtRead;
    int64_t at = 0; // the stamp of the bytes
    const uint8_t* receiveBuffer() const override { return bytes.data(); }
    int receivedCount() const override { return static_cast<int>(bytes.size()); }
    int64_t receivedAt() const override { return at; }
    void requestRead() override {
        log->push_back("read");
        if (receiver != nullptr)
            statesAtRead.push_back(receiver->state);
    }
};
} // namespace

TEST(OnSerialEvent, FeedsReceivedBytesThenAsksForTheNextRead) {
    Harness h;
    std::vector<std::string> log;
    FakeEngine engine;
    engine.log = &log;
    engine.receiver = &h.receiver;
    for (int code : {0, 1, 2}) // Started, Closed, Sent: ignored
        onSerialEvent(&engine, code, &h.receiver);
    EXPECT_TRUE(log.empty());
    Harness reference;
    for (size_t i = 0; i < frame64.size(); ++i) {
        engine.bytes = {frame64[i]};
        onSerialEvent(&engine, 3, &h.receiver);
        ASSERT_EQ(log.size(), i + 1);
        // The read is asked for only after the byte was parsed.
        reference.receiver.feed(1, &frame64[i]);
        EXPECT_EQ(engine.statesAtRead.back(), reference.receiver.state) << "byte " << i;
    }
    EXPECT_TRUE(h.wake.waitFor(0));
    onSerialEvent(nullptr, 3, &h.receiver); // no engine: nothing
    EXPECT_EQ(log.size(), frame64.size());
}

// Reads carry several bytes; every byte of a read has its stamp, and a frame is timed by the
// read that brought its last byte (the answer's pauses count from there).
TEST(OnSerialEvent, AFrameIsStampedByTheReadThatCompletedIt) {
    struct Case {
        std::vector<size_t> cuts; // where one read ends and the next begins
        int64_t stamp;            // the frame's stamp: that of the read holding its last byte
    };
    const size_t last = frame64.size() - 1;
    const Case cases[] = {
        {{}, 1000},              // the whole frame in one read
        {{5, 9}, 3000},          // three reads
        {{last}, 2000},          // the last byte alone
        {{1, 2, 3, last}, 5000}, // the head byte by byte, the rest, the last byte
    };
    for (const Case& c : cases) {
        Harness h;
        std::vector<std::string> log;
        FakeEngine engine;
        engine.log = &log;
        std::vector<size_t> bounds = c.cuts;
        bounds.push_back(frame64.size());
        size_t from = 0;
        for (size_t i = 0; i < bounds.size(); ++i) {
            engine.bytes.assign(frame64.begin() + static_cast<long>(from),
                                frame64.begin() + static_cast<long>(bounds[i]));
            engine.at = 1000 * static_cast<int64_t>(i + 1);
            onSerialEvent(&engine, 3, &h.receiver);
            from = bounds[i];
        }
        ASSERT_TRUE(h.wake.waitFor(0)) << c.cuts.size() << " cuts";
        EXPECT_EQ(h.request.command, 0x64);
        EXPECT_EQ(h.request.lastByteNs, c.stamp) << c.cuts.size() << " cuts";
        EXPECT_EQ(log.size(), bounds.size()); // one read asked for after each
    }
}

// A frame cut off after its length field (here 0999: 991 data bytes) would
// take the following requests as its data; a pause of FrameStallMs or a
// newly opened port ends it, a shorter pause does not.
TEST(FrameReceiver, CutFrameIsAbandonedAfterAStallOrAReopen) {
    const std::vector<uint8_t> cut = hexBytes("AA 55 AA 55 3E 41 30 39 39 39 01 02");
    struct Case {
        int64_t gapMs;
        bool reopened;
        int wakes;
    };
    for (const Case c :
         {Case{FrameStallMs - 1, false, 0}, Case{FrameStallMs, false, 1}, Case{0, true, 1}}) {
        Harness h;
        h.receiver.feedAt(static_cast<int>(cut.size()), cut.data(), 1000);
        if (c.reopened) {
            FakeEngine engine;
            std::vector<std::string> log;
            engine.log = &log;
            onSerialEvent(&engine, 0, &h.receiver); // Started
        }
        int wakes = 0;
        for (size_t i = 0; i < frame64.size(); ++i) {
            h.receiver.feedAt(1, &frame64[i], 1000 + c.gapMs + static_cast<int64_t>(i));
            wakes += h.wake.waitFor(0) ? 1 : 0;
        }
        EXPECT_EQ(wakes, c.wakes) << "gap " << c.gapMs << " ms, reopened " << c.reopened;
        if (c.wakes > 0) {
            EXPECT_EQ(h.request.command, 0x64);
        }
    }
}

TEST(FrameReceiver, SlowFrameWithinTheStallLimitStillCounts) {
    Harness h;
    int64_t now = 0;
    for (uint8_t b : frame41) {
        h.receiver.feedAt(1, &b, now);
        now += FrameStallMs - 1;
    }
    ASSERT_TRUE(h.wake.waitFor(0));
    EXPECT_EQ(h.request.command, 0x41);
}
