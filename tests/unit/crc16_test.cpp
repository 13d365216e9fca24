// CRC-16/ARC check values, the nibble table and the frame encoder's byte strings.
#include <gtest/gtest.h>

#include <cstring>

#include "link/crc16.h"
#include "link/frame_codec.h"
#include "link/protocol.h"
#include "link/serial_link.h"
#include "support/reference_crc.h"
#include "support/test_support.h"

namespace {
// The register takes the highest bit first, while this CRC is defined lowest bit first. So each
// input byte is reversed on the way in, and at the end all 16 bits are reversed, which also swaps
// the halves: a register of 0xBCDD gives 0xBB3D.
uint16_t nibbleCrc(const uint8_t* data, size_t n) {
    Crc16 crc;
    crc.init(CrcPolynomial, CrcInitial);
    for (size_t i = 0; i < n; ++i)
        crc.stepByte(bitReverse[data[i]]);
    return static_cast<uint16_t>(bitReverse[crc.high] | (bitReverse[crc.low] << 8));
}

const uint8_t* text(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}
} // namespace

TEST(Crc16, CheckValues) {
    EXPECT_EQ(nibbleCrc(text("123456789"), 9), 0xBB3D);
    EXPECT_EQ(nibbleCrc(text("abc"), 3), 0x9738);
    // With a count of zero the null pointer is not read, and the result is just the initial value.
    EXPECT_EQ(nibbleCrc(nullptr, 0), 0x0000);
}

// One byte at a time reaches every pair of nibbles, and the bitwise reference shares no table with
// the code under test.
TEST(Crc16, EverySingleByteMatchesBitwiseReference) {
    for (int b = 0; b < 256; ++b) {
        const uint8_t byte = static_cast<uint8_t>(b);
        ASSERT_EQ(nibbleCrc(&byte, 1), referenceCrc(&byte, 1)) << "byte " << b;
    }
}

TEST(Crc16, NibbleTableIsSplitIntoLowAndHighHalves) {
    // clang-format off
    const uint16_t expected[16] = {0x0000, 0x8005, 0x800F, 0x000A, 0x801B, 0x001E, 0x0014, 0x8011,
                                   0x8033, 0x0036, 0x003C, 0x8039, 0x0028, 0x802D, 0x8027, 0x0022};
    // clang-format on
    Crc16 crc;
    // Filling the object with garbage first shows that init sets the whole table and the register
    // itself.
    std::memset(&crc, 0x5A, sizeof crc);
    // The two halves of the initial value differ, so swapping high and low would be noticed.
    crc.init(0x8005, 0x1234);
    for (int i = 0; i < 16; ++i) {
        // The low bytes are in entries 0 to 15 and the high bytes in 16 to 31: 0x8005 for nibble 1
        // is split into 0x05 at 1 and 0x80 at 17.
        EXPECT_EQ(crc.table[i], expected[i] & 0xFF) << i;
        EXPECT_EQ(crc.table[16 + i], expected[i] >> 8) << i;
    }
    EXPECT_EQ(crc.high, 0x12);
    EXPECT_EQ(crc.low, 0x34);
}

TEST(Crc16, BitReverseTable) {
    EXPECT_EQ(bitReverse[0x01], 0x80);
    EXPECT_EQ(bitReverse[0x03], 0xC0);
    EXPECT_EQ(bitReverse[0xF0], 0x0F);
    EXPECT_EQ(bitReverse[0x6B], 0xD6);
    // Reversing twice has to give the byte back, which also rules out duplicate entries in the
    // table.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(bitReverse[bitReverse[i]], i);
}

// Marks a case that uses its payload's real size. The value must stay clear of the lengths under
// test, which include 0 and a negative one.
constexpr int Own = 1 << 30;

struct FrameCase {
    const char* name;
    uint8_t direction;
    int code;
    const char* payload; // hex, or nullptr for a null payload
    int length;          // Own: the payload's own size
    const char* wire;
};

class FrameBytes : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameBytes, EncodesExactly) {
    const FrameCase& c = GetParam();
    std::vector<uint8_t> payload = c.payload ? hexBytes(c.payload) : std::vector<uint8_t>();
    // A length given in the case is passed on even if it contradicts the payload; a null payload
    // or a length of zero or less gives an empty frame with length 0008.
    const int length = c.length == Own ? static_cast<int>(payload.size()) : c.length;
    std::vector<uint8_t> out(Frame::MaxFrame);
    const int n =
        encodeFrame(out.data(), c.direction, c.code, c.payload ? payload.data() : nullptr, length);
    // The buffer has room for the largest frame, so it is cut to the returned size before
    // comparing.
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(hexString(out), hexString(hexBytes(c.wire)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Wire, FrameBytes, ::testing::Values(
    FrameCase{"repair_ok", 0x3C, 0x6B, "00", Own, "AA 55 AA 55 3C 6B 30 30 30 39 00 55 80"},
    FrameCase{"entries_no_image", 0x3C, 0xE4, "31", Own, "AA 55 AA 55 3C E4 30 30 30 39 31 8B 6B"},
    FrameCase{"request_41", 0x3E, 0x41, "31 32 33", Own, "AA 55 AA 55 3E 41 30 30 31 31 31 32 33 87 8D"},
    FrameCase{"null_payload", 0x3C, 0x64, nullptr, 5, "AA 55 AA 55 3C 64 30 30 30 38 6B 15"},
    FrameCase{"zero_length", 0x3C, 0x64, "01 02", 0, "AA 55 AA 55 3C 64 30 30 30 38 6B 15"},
    FrameCase{"negative_length", 0x3C, 0x64, "01 02", -5, "AA 55 AA 55 3C 64 30 30 30 38 6B 15"},
    FrameCase{"code_low_byte_only", 0x3C, 0x1E4, "31", Own, "AA 55 AA 55 3C E4 30 30 30 39 31 8B 6B"},
    FrameCase{"entries_after_format", 0x3C, 0x64, "00 00", Own, "AA 55 AA 55 3C 64 30 30 31 30 00 00 6E C1"},
    FrameCase{"format_first", 0x3C, 0x66, "00", Own, "AA 55 AA 55 3C 66 30 30 30 39 00 54 9D"},
    FrameCase{"format_last", 0x3C, 0x66, "9F", Own, "AA 55 AA 55 3C 66 30 30 30 39 9F 14 F5"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(SerialLinkSend, FrameSizesAtTheLimit) {
    RecordingSink sink;
    SerialLink link(&sink);
    std::vector<uint8_t> payload(9992, 0xAA);
    // The largest payload that fits: 9991 + 8 = 9999 in the length field, and 9991 + 12 = 10003
    // bytes on the line.
    link.sendFrame(payload.data(), 9991, 0x6C);
    ASSERT_EQ(sink.chunks().size(), 1u);
    const auto frame = sink.chunks()[0].bytes;
    ASSERT_EQ(frame.size(), 10003u);
    EXPECT_EQ(std::string(frame.begin() + 6, frame.begin() + 10), "9999");
    // The receiver's check: covered bytes and both CRC bytes leave the register at zero.
    Crc16 crc;
    crc.init(CrcPolynomial, CrcInitial);
    // The CRC starts at the code byte, index 5; the four sync bytes and the direction byte are not
    // covered.
    for (size_t i = 5; i < frame.size(); ++i)
        crc.stepByte(bitReverse[frame[i]]);
    EXPECT_EQ(crc.high, 0);
    EXPECT_EQ(crc.low, 0);

    // The first frame must be cleared away, or the check for an empty sink could not pass.
    sink.clear();
    link.sendFrame(payload.data(), 9992, 0x6C); // over the four-digit limit: refused
    EXPECT_TRUE(sink.chunks().empty());
}

// The acknowledge is sent this way: a single byte with no header, length or CRC.
TEST(SerialLinkSend, RawBytesGoOutUnframed) {
    RecordingSink sink;
    SerialLink link(&sink);
    const uint8_t ack = 0x2B;
    link.sendRaw(&ack, 1);
    EXPECT_EQ(hexString(sink.bytes()), "2B");
}
