// Block checksums and the raw image layouts, on real files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/disk_image.h"

namespace {
std::unique_ptr<DiskImage> freshDisk() {
    return std::unique_ptr<DiskImage>(new DiskImage());
}

// A temporary file the test owns; removed at the end.
struct TempFile {
    std::string path;
    // The name is built from the object's address, so two files alive at once do not collide. It
    // has no folder and lands in the working directory. If the file can't be created, nothing is
    // reported here; the test's own read then fails.
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        char name[L_tmpnam + 32];
        std::snprintf(name, sizeof name, "disk_image_test_%p.bin", static_cast<void*>(this));
        path = name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            if (!bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    ~TempFile() { std::remove(path.c_str()); }
};

// i * 31 repeats after 256 bytes, and i / 2560 adds the number of the 2560-byte stretch. Byte 0 is
// 0 and byte 2560 is 1, so blocks read in the wrong order are noticed.
std::vector<uint8_t> patterned(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>((i * 31 + i / 2560) & 0xFF);
    return v;
}

// A file that can't be opened reaches readRawImage as a null pointer, which it answers with -1.
int readFile(DiskImage& disk, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    const int r = readRawImage(disk, f);
    if (f)
        std::fclose(f);
    return r;
}

std::vector<uint8_t> writeToBytes(const DiskImage& disk) {
    TempFile out({});
    // Opened for writing and reading, so the bytes come back through the same handle. The seeks
    // are also what C requires between writing to a stream and reading from it.
    FILE* f = std::fopen(out.path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(writeRawImage(disk, f), 0);
    std::fseek(f, 0, SEEK_END);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}
} // namespace

TEST(BlockChecksum, WorkedExamples) {
    std::vector<uint8_t> block(3840, 0);
    std::memset(block.data(), 0xB0, 7);
    // The sum covers the length less its last two bytes, which hold the checksum: 7 * 0xB0 = 1232
    // = 0x04D0, stored low byte first at 2558 and 2559.
    EXPECT_EQ(blockChecksum(block.data(), 2560), 0x04D0);
    sealBlock(block.data(), 2560);
    EXPECT_EQ(block[2558], 0xD0);
    EXPECT_EQ(block[2559], 0x04);
    EXPECT_EQ(verifyBlock(block.data(), 2560), 255);

    std::vector<uint8_t> ones(3840, 0xFF);
    EXPECT_EQ(blockChecksum(ones.data(), 2560), 0xF402); // 2558 * 255 = 652290, wrapped
    sealBlock(ones.data(), 2560);
    EXPECT_EQ(ones[2558], 0x02);
    EXPECT_EQ(ones[2559], 0xF4);

    // At length 2 no bytes come before the checksum, and length 0 must give 0 as well instead of
    // counting below zero.
    EXPECT_EQ(blockChecksum(ones.data(), 2), 0);
    EXPECT_EQ(blockChecksum(ones.data(), 0), 0);
}

TEST(BlockChecksum, LengthDecidesWhichBytesAreCompared) {
    // Zeros sum to 0 and the stored checksum is 0 too, so a blank block verifies at either length.
    std::vector<uint8_t> zeros(3840, 0);
    EXPECT_EQ(verifyBlock(zeros.data(), 2560), 255);
    EXPECT_EQ(verifyBlock(zeros.data(), 3840), 255);

    std::vector<uint8_t> block(3840, 0);
    block[100] = 5;
    sealBlock(block.data(), 2560);
    EXPECT_EQ(verifyBlock(block.data(), 2560), 255);
    EXPECT_EQ(verifyBlock(block.data(), 3840), 0); // 3838/3839 are still zero
    sealBlock(block.data(), 3840);
    EXPECT_EQ(block[3838], 5 + 5); // bytes 2558 (5) and 100 (5) are now part of the sum
    EXPECT_EQ(verifyBlock(block.data(), 3840), 255);
    // Byte 3000 lies inside the sum of a long block, which ends at 3837, but past the end of a
    // short one.
    block[3000] ^= 1;
    EXPECT_EQ(verifyBlock(block.data(), 3840), 0);
    EXPECT_EQ(verifyBlock(block.data(), 2560), 255); // beyond a short block's length
}

TEST(RawImage, ShortLayoutRoundTrip) {
    // 160 blocks of 2560 bytes make 409600, the size that selects the short layout.
    const std::vector<uint8_t> bytes = patterned(409600);
    TempFile file(bytes);
    auto disk = freshDisk();
    blockAt(*disk, 3)->data[3000] = 0x77; // beyond the short block: kept
    ASSERT_EQ(readFile(*disk, file.path), 0);
    for (int n = 0; n < BlockCount; ++n)
        ASSERT_EQ(blockAt(*disk, n)->longBlock, 0) << n;
    EXPECT_EQ(0, std::memcmp(blockAt(*disk, 159)->data, bytes.data() + 159 * 2560, 2560));
    EXPECT_EQ(blockAt(*disk, 3)->data[3000], 0x77);
    EXPECT_EQ(rawImageSize(*disk), 409600);
    EXPECT_EQ(writeToBytes(*disk), bytes);
}

TEST(RawImage, LongLayoutRoundTrip) {
    // 10 blocks of 2560 bytes and 150 of 3840 make 25600 + 576000 = 601600. Block n from 10 on
    // therefore starts at 25600 + (n - 10) * 3840.
    const std::vector<uint8_t> bytes = patterned(601600);
    TempFile file(bytes);
    auto disk = freshDisk();
    ASSERT_EQ(readFile(*disk, file.path), 0);
    for (int n = 0; n < BlockCount; ++n)
        ASSERT_EQ(blockAt(*disk, n)->longBlock, n < 10 ? 0 : 255) << n;
    EXPECT_EQ(0, std::memcmp(blockAt(*disk, 10)->data, bytes.data() + 10 * 2560, 3840));
    EXPECT_EQ(0,
              std::memcmp(blockAt(*disk, 159)->data, bytes.data() + 10 * 2560 + 149 * 3840, 3840));
    EXPECT_EQ(writeToBytes(*disk), bytes);

    // A long block made short is written at its new length: 600320 bytes.
    blockAt(*disk, 50)->longBlock = 0;
    EXPECT_EQ(writeToBytes(*disk).size(), 600320u);
}

TEST(RawImage, OtherSizesChangeNothing) {
    // One byte either side of the short layout, an empty file, and 600320, which writeRawImage can
    // produce from mixed block lengths but readRawImage does not take back.
    for (size_t size : {size_t(409601), size_t(600320), size_t(0), size_t(409599)}) {
        TempFile file(patterned(size));
        auto disk = freshDisk();
        // Marks both the data and the length flag of a block, so a read that clears or fills
        // anything before refusing the size shows in the comparison.
        std::memset(blockAt(*disk, 7)->data, 0x42, 3840);
        blockAt(*disk, 7)->longBlock = 255;
        const DiskImage before = *disk;
        EXPECT_EQ(readFile(*disk, file.path), -1) << size;
        EXPECT_EQ(0, std::memcmp(&before, disk.get(), sizeof before)) << size;
    }
    auto disk = freshDisk();
    EXPECT_EQ(readRawImage(*disk, nullptr), -1);
}
