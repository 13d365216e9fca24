// CRC-32 check values, every single byte against a bitwise reference, pieces against the whole.
#include <gtest/gtest.h>

#include <vector>

#include "image/crc32.h"

namespace {

// Bit by bit, with no table: the yardstick.
uint32_t referenceCrc32(const uint8_t* data, size_t length) {
    // Starting from all ones and returning the complement makes an empty input give 0, the same
    // value CheckValues expects from crc32(nullptr, 0).
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0xEDB88320 is the CRC-32 polynomial with its bits reversed, so the register shifts right
        // and the lowest bit decides whether the polynomial is applied.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

const uint8_t* text(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

} // namespace

TEST(Crc32, CheckValues) {
    EXPECT_EQ(crc32(text("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(crc32(text("The quick brown fox jumps over the lazy dog"), 43), 0x414FA339u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    const std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(crc32(zeros.data(), zeros.size()), 0x190A55ADu);
}

TEST(Crc32, EverySingleByteMatchesBitwiseReference) {
    for (int b = 0; b < 256; ++b) {
        const uint8_t byte = static_cast<uint8_t>(b);
        ASSERT_EQ(crc32(&byte, 1), referenceCrc32(&byte, 1)) << "byte " << b;
    }
}

TEST(Crc32, PiecesGiveTheCrcOfTheWhole) {
    std::vector<uint8_t> data(5000);
    // i * 37 repeats after 256 bytes; adding i >> 8 shifts the next stretch by one, so a piece
    // taken from the wrong place shows.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    const uint32_t whole = crc32(data.data(), data.size());
    EXPECT_EQ(whole, referenceCrc32(data.data(), data.size()));
    // The cuts at 0 and at 5000 make the first or the second piece empty, and an empty piece must
    // pass the running CRC through unchanged.
    for (size_t cut : {size_t(0), size_t(1), size_t(2559), size_t(4096), data.size()}) {
        const uint32_t first = crc32(data.data(), cut);
        EXPECT_EQ(crc32(data.data() + cut, data.size() - cut, first), whole) << "cut at " << cut;
    }
    uint32_t bytewise = 0;
    for (uint8_t b : data)
        bytewise = crc32(&b, 1, bytewise);
    EXPECT_EQ(bytewise, whole);
}
