// Image load and save through the image library, on real files in a working directory of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "service/image_file.h"
#include "support/unit_fixture.h"
#include "zorvex.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

// 160 short blocks of 2560 bytes: 160 * 2560 = 409600.
constexpr size_t ShortImage = 409600;
// Blocks 0 to 9 are short and the other 150 long: 10 * 2560 + 150 * 3840 = 25600 + 576000 =
// 601600.
constexpr size_t LongImage = 601600;

// Asks the library for the id by name instead of fixing a number here. The context is released
// before the return, so only the plain number outlives it.
int arburgId() {
    const ZvContext context = createContext();
    const int id = loaderIdByName(context, "ARBURG");
    releaseContext(context);
    return id;
}

// Takes diskLock itself, so a caller that already holds it must not call this: std::mutex is not
// recursive.
std::vector<int> lengthsOf(Unit& unit) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    std::vector<int> out;
    for (int n = 0; n < BlockCount; ++n)
        out.push_back(blockLength(blockAt(*unit.disk, n)));
    return out;
}

// Copies the whole DiskImage, length marks and unused tails of short blocks included. That makes
// it a stricter comparison than rawOf, whose size follows the blocks' lengths. It locks diskLock,
// so the caller must not hold it.
std::vector<uint8_t> snapshot(Unit& unit) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(unit.disk);
    return std::vector<uint8_t>(bytes, bytes + sizeof(DiskImage));
}

// Gives a test its own directory, made the working directory because TemporaryImageName is used as
// a relative name and has to land beside image.img. The order of the members matters: dir comes
// before cwd, which depends on its path, and t before the reference into it.
class ImageFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its directory.
        ASSERT_TRUE(dir.ok());
        cwd.reset(new WorkingDirectory(dir.path()));
        image = dir.file("image.img");
    }
    // Gives up the working directory while dir still exists; dir itself goes only when the fixture
    // is destroyed.
    void TearDown() override { cwd.reset(); }

    // Writes the image file and loads it as a drop would; imageLoaded as the dialog sets it.
    std::vector<uint8_t> loadNew(size_t size, uint8_t seed) {
        // The checks below are EXPECT because an ASSERT cannot be used in a function that returns
        // a value. A failed load is therefore reported, but the test goes on.
        std::vector<uint8_t> bytes = patterned(size, seed);
        EXPECT_TRUE(writeBytes(image, bytes));
        EXPECT_GE(loadImage(unit, image.c_str()), 0);
        unit.imageLoaded = FlagSet;
        return bytes;
    }

    TempDir dir{"image-file-test"};
    std::unique_ptr<WorkingDirectory> cwd;
    std::string image;
    TestUnit t;
    Unit& unit = t.unit;
};

} // namespace

TEST_F(ImageFile, LoadsBothLayoutsAndSavesThemBackInPlace) {
    for (size_t size : {ShortImage, LongImage}) {
        SCOPED_TRACE(size);
        // The seed differs per layout, so the second round cannot pass on the first one's bytes:
        // 409600 >> 10 is 400, cut to 144, and 601600 >> 10 is 587, cut to 75.
        std::vector<uint8_t> bytes = patterned(size, static_cast<uint8_t>(size >> 10));
        ASSERT_TRUE(writeBytes(image, bytes));
        // Flag and loader id start at values a good load must replace, so the checks after it show
        // that the load really set them.
        unit.imageModified = FlagSet;
        unit.sourceLoaderId = -50;
        const uint32_t generation = unit.diskGeneration;

        ASSERT_GE(loadImage(unit, image.c_str()), 0);
        EXPECT_EQ(unit.imageModified, FlagClear);
        EXPECT_EQ(unit.sourceLoaderId, arburgId());
        EXPECT_EQ(unit.diskGeneration, generation + 1);
        // Running offset of block n in the raw file, advanced by each block's own length. In the
        // long layout block 10 starts at 25600 and block 11 at 29440.
        size_t at = 0;
        for (int n = 0; n < BlockCount; ++n) {
            const BlockSlot* b = blockAt(*unit.disk, n);
            const bool isLong = size == LongImage && n >= 10;
            ASSERT_EQ(b->longBlock, isLong ? 255 : 0) << "block " << n;
            ASSERT_EQ(std::memcmp(b->data, bytes.data() + at, blockLength(b)), 0) << "block " << n;
            at += static_cast<size_t>(blockLength(b));
        }
        // A load leaves its raw conversion in the temporary file; for a raw image that is the same
        // bytes as the source.
        EXPECT_TRUE(readBytes(TemporaryImageName) == bytes);

        // Both blocks keep their lengths, which is why the changed disk must still have exactly
        // the layout's size. In the long layout both are long, in the short one both short.
        changeBlock(unit, 12, 0xA5);
        changeBlock(unit, 150, 0x5A);
        const std::vector<uint8_t> changed = rawOf(unit);
        ASSERT_EQ(changed.size(), size);
        // Without a real difference from the loaded bytes, the file comparisons below would pass
        // even if the save wrote nothing.
        ASSERT_FALSE(changed == bytes);
        EXPECT_EQ(saveImage(unit, image.c_str()), 0);
        EXPECT_EQ(unit.imageModified, FlagClear);
        EXPECT_TRUE(readBytes(image) == changed);
        EXPECT_TRUE(readBytes(TemporaryImageName) == changed);
        // The complete list of names also proves that the save left no further working file
        // behind.
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"image.img", TemporaryImageName}));
    }
}

TEST_F(ImageFile, AnUnrecognisedDropChangesNeitherDiskNorFormatNorTemporaryFile) {
    loadNew(LongImage, 3);
    const std::vector<uint8_t> disk = snapshot(unit);
    const std::vector<uint8_t> temporary = readBytes(TemporaryImageName);
    const uint32_t generation = unit.diskGeneration;
    struct Drop {
        const char* what;
        long size; // -1 a directory, -2 nothing there
    };
    // The sizes include near misses: 409601 is one byte over the short layout, and 600320 is
    // 601600 - 1280, the size of a long image with one long block made short.
    const Drop drops[] = {
        {"text", 120},       {"empty", 0},   {"409601 bytes", 409601}, {"600320 bytes", 600320},
        {"a directory", -1}, {"missing", -2}};
    for (const Drop& drop : drops) {
        SCOPED_TRACE(drop.what);
        const std::string path = dir.file("dropped");
        if (drop.size >= 0)
            ASSERT_TRUE(writeBytes(path, patterned(static_cast<size_t>(drop.size), 9)));
        else if (drop.size == -1)
            fs::create_directory(path);
        // Set beforehand because a refused load still clears the flag, although the disk stays as
        // it was. The loader id, by contrast, must keep its 77.
        unit.imageModified = FlagSet;
        unit.sourceLoaderId = 77;
        EXPECT_EQ(loadImage(unit, path.c_str()), -1);
        EXPECT_EQ(unit.imageModified, FlagClear);
        EXPECT_EQ(unit.sourceLoaderId, 77);
        EXPECT_EQ(unit.diskGeneration, generation);
        EXPECT_TRUE(snapshot(unit) == disk);
        EXPECT_TRUE(readBytes(TemporaryImageName) == temporary);
        // The same path serves every case, so it must be gone before the next one. The overload
        // with an error code does not throw, which also suits the case where nothing was there.
        std::error_code error;
        fs::remove_all(path, error);
    }
}

// Format turns the long blocks into short ones, so a disk loaded with 601600 bytes is saved with
// 160 * 2560 = 409600, under the same loader.
TEST_F(ImageFile, FormatThenSaveOfALongImageWritesTheShortLayout) {
    loadNew(LongImage, 4);
    const std::vector<uint8_t> sent = t.exchange(Format, {});
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(unit.imageModified, FlagSet);
    // The expected file is zero except in block 0: seven bytes of 0xB0 at its start and D0 04 in
    // its last two, 2558 and 2559.
    std::vector<uint8_t> formatted(ShortImage, 0);
    std::memset(formatted.data(), 0xB0, 7);
    formatted[2558] = 0xD0;
    formatted[2559] = 0x04;

    EXPECT_EQ(saveImage(unit, image.c_str()), 0);
    EXPECT_TRUE(readBytes(image) == formatted);
    EXPECT_EQ(fs::file_size(TemporaryImageName), ShortImage);
}

TEST_F(ImageFile, ALongBlockMadeShortCannotBeSavedAndStaysOnOffer) {
    const std::vector<uint8_t> original = loadNew(LongImage, 5);
    // A write request is the block's designation followed by its contents. The 2560 bytes sent
    // here turn block 30, long in this layout, into a short one.
    std::vector<uint8_t> request = blockDesignation("030");
    const std::vector<uint8_t> contents = patterned(ShortBlockLength, 6);
    request.insert(request.end(), contents.begin(), contents.end());
    const std::vector<uint8_t> sent = t.exchange(WriteBlock, request);
    ASSERT_EQ(hexString(sent), hexString(ackThen(WriteBlock, blockDesignation("030"))));
    ASSERT_EQ(blockAt(*unit.disk, 30)->longBlock, 0);
    ASSERT_EQ(unit.imageModified, FlagSet);

    // The disk now takes 601600 - 3840 + 2560 = 600320 bytes, which is neither raw size. The save
    // must refuse, keep the flag set and leave the image file untouched.
    EXPECT_LT(saveImage(unit, image.c_str()), 0);
    EXPECT_EQ(unit.imageModified, FlagSet);
    EXPECT_TRUE(readBytes(image) == original);
    EXPECT_STREQ(unit.saveFailure, "the disk's blocks now take 600320 bytes, a mix of lengths that "
                                   "the image's format cannot hold (a raw image has 409600 or "
                                   "601600 bytes)");
    EXPECT_EQ(unit.saveFailurePlace, SaveFailedBefore);
    // The temporary file keeps every block's length, in the lossless format.
    EXPECT_EQ(fs::file_size(TemporaryImageName), 652u + 600320u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"image.img", TemporaryImageName}));
}

TEST_F(ImageFile, ADiskOfMixedBlockLengthsIsKeptWholeInTheLosslessFormatAndServedFromIt) {
    const std::vector<uint8_t> original = loadNew(ShortImage, 12);
    // A long block in the short layout: no raw file holds this disk.
    std::vector<uint8_t> request = blockDesignation("020");
    const std::vector<uint8_t> contents = patterned(LongBlockLength, 13);
    request.insert(request.end(), contents.begin(), contents.end());
    // 15 bytes of designation and 3840 of contents.
    ASSERT_EQ(request.size(), 3855u);
    ASSERT_EQ(hexString(t.exchange(WriteBlock, request)),
              hexString(ackThen(WriteBlock, blockDesignation("020"))));
    const std::vector<uint8_t> before = rawOf(unit);
    const std::vector<int> lengths = lengthsOf(unit);
    // An ordinary save keeps to the loaded file's format, and 159 short blocks and one long one
    // fit neither raw layout. Only the save under a named format below can succeed.
    EXPECT_LT(saveImage(unit, image.c_str()), 0);
    EXPECT_TRUE(readBytes(image) == original);

    const std::string kept = dir.file("kept.zvb");
    // Starts at a value that is no expected id, so the comparison below shows that the save filled
    // it in.
    int32_t id = -1;
    ASSERT_EQ(saveImageAs(unit, kept.c_str(), LosslessFormatName, &id), 0);
    EXPECT_EQ(unit.imageModified, FlagClear);
    {
        const ZvContext context = createContext();
        EXPECT_EQ(id, loaderIdByName(context, LosslessFormatName));
        releaseContext(context);
    }
    // Header, lengths (block 20 is 3840 = 00 0F 00 00, little endian), blocks.
    const std::vector<uint8_t> file = readBytes(kept);
    ASSERT_EQ(file.size(), 652u + 159u * 2560u + 3840u);
    // The explicit count of 12 is needed because the text contains zero bytes; without it the
    // string would end after \x01. A0 00 is 160, the number of blocks, little endian.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 12),
              std::string("ZVBLOCKS\x01\x00\xA0\x00", 12));
    // The length of block n lies at 12 + 4 * n, so block 20 has bytes 92 to 95.
    EXPECT_EQ(hexString({file.begin() + 12 + 4 * 20, file.begin() + 12 + 4 * 21}), "00 0F 00 00");
    // The neighbour is still short: 2560 is 0x0A00, stored as 00 0A 00 00.
    EXPECT_EQ(hexString({file.begin() + 12 + 4 * 21, file.begin() + 12 + 4 * 22}), "00 0A 00 00");
    // Blocks 0 to 19 are short, so block 20 begins at 652 + 20 * 2560 = 51852.
    EXPECT_EQ(0, std::memcmp(file.data() + 652 + 20 * 2560, contents.data(), contents.size()));

    // Another disk, then the kept file again: every block at its length.
    loadNew(LongImage, 14);
    ASSERT_GE(loadImage(unit, kept.c_str()), 0);
    // The load takes over the file's own format, which is what lets the plain save below write the
    // mixed lengths that failed before.
    EXPECT_EQ(unit.sourceLoaderId, id);
    EXPECT_TRUE(lengthsOf(unit) == lengths);
    EXPECT_TRUE(rawOf(unit) == before);
    // Served from it, the disk saves back into it.
    changeBlock(unit, 20, 0x77);
    ASSERT_EQ(saveImage(unit, kept.c_str()), 0);
    EXPECT_EQ(0, std::memcmp(readBytes(kept).data() + 652 + 20 * 2560,
                             blockAt(*unit.disk, 20)->data, LongBlockLength));
    // An unknown format name saves nothing.
    changeBlock(unit, 21, 0x78);
    // The flag must stay set after this failure, or the change to block 21 would no longer be
    // offered for saving.
    EXPECT_LT(saveImageAs(unit, dir.file("x.img").c_str(), "NO-SUCH-FORMAT", &id), 0);
    EXPECT_EQ(unit.imageModified, FlagSet);
    EXPECT_FALSE(fs::exists(dir.file("x.img")));
}

TEST_F(ImageFile, ASaveWithoutAKnownFormatFailsAndLeavesTheFile) {
    const std::vector<uint8_t> original = loadNew(ShortImage, 7);
    changeBlock(unit, 20, 1);
    unit.sourceLoaderId = 0; // as at start-up, before any file was identified
    EXPECT_LT(saveImage(unit, image.c_str()), 0);
    EXPECT_EQ(unit.imageModified, FlagSet);
    EXPECT_TRUE(readBytes(image) == original);
    EXPECT_STREQ(unit.saveFailure, "the image library knows no format of the loaded file");
    EXPECT_EQ(unit.saveFailurePlace, SaveFailedBefore);
}

TEST_F(ImageFile, ATemporaryFileThatIsADirectoryFailsLoadAndSaveCleanly) {
    // Load: the library cannot write its conversion, so nothing is read.
    const std::vector<uint8_t> first = loadNew(ShortImage, 8);
    const std::vector<uint8_t> disk = snapshot(unit);
    const uint32_t generation = unit.diskGeneration;
    // A directory under the temporary file's name blocks any writing there, for the load's
    // conversion and for the save alike.
    fs::remove(TemporaryImageName);
    fs::create_directory(TemporaryImageName);
    const std::string other = dir.file("other.img");
    ASSERT_TRUE(writeBytes(other, patterned(LongImage, 9)));
    // As with an unrecognised file, the failed load clears the flag but leaves disk and generation
    // alone.
    unit.imageModified = FlagSet;
    EXPECT_EQ(loadImage(unit, other.c_str()), -1);
    EXPECT_EQ(unit.imageModified, FlagClear);
    EXPECT_TRUE(snapshot(unit) == disk);
    EXPECT_EQ(unit.diskGeneration, generation);

    // Save: stopped before the library is asked for anything.
    changeBlock(unit, 40, 2);
    EXPECT_LT(saveImage(unit, image.c_str()), 0);
    EXPECT_EQ(unit.imageModified, FlagSet);
    EXPECT_TRUE(readBytes(image) == first);
    EXPECT_TRUE(fs::is_directory(TemporaryImageName));
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"image.img", "other.img", TemporaryImageName}));
    // The reason names the temporary file and carries the system's text.
    const std::string why = unit.saveFailure;
    const std::string named =
        std::string("writing the temporary file ") + TemporaryImageName + ": ";
    // A search that may match only at position 0 is a starts-with test. The system's text differs
    // between platforms, so the next check asks only that something follows the prefix.
    EXPECT_EQ(why.rfind(named, 0), 0u) << why;
    EXPECT_GT(why.size(), named.size()) << why;
    EXPECT_EQ(unit.saveFailurePlace, SaveFailedBefore);

    // Once the way is clear again the changes save, and the reason is gone.
    fs::remove(TemporaryImageName);
    // The change to block 40 survived the failed save on the disk, so this save needs no new
    // change to write it.
    EXPECT_EQ(saveImage(unit, image.c_str()), 0);
    EXPECT_TRUE(readBytes(image) == rawOf(unit));
    EXPECT_STREQ(unit.saveFailure, "");
    EXPECT_EQ(unit.saveFailurePlace, SaveFailedNowhere);

    // The image itself cannot be replaced: the writer names the step, the path and the reason.
    changeBlock(unit, 41, 3);
    // Now the temporary file can be written and only the target is blocked, so the failure's place
    // changes from SaveFailedBefore to SaveFailedAtTarget.
    fs::remove(image);
    fs::create_directory(image);
    EXPECT_LT(saveImage(unit, image.c_str()), 0);
    EXPECT_EQ(std::string(unit.saveFailure), "replacing " + image + ": not a regular file");
    EXPECT_EQ(unit.saveFailurePlace, SaveFailedAtTarget);
}

TEST_F(ImageFile, LoadAndSaveWaitForTheDiskExclusion) {
    loadNew(ShortImage, 10);
    changeBlock(unit, 11, 3);
    // The load runs first and reads the file again, which drops the change to block 11; the save
    // in the second round writes the reloaded disk.
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save ? "save" : "load");
        std::atomic<bool> done{false};
        int result = -99;
        // Taken before the thread starts, so the load or save cannot get to the disk first.
        std::unique_lock<std::mutex> hold(unit.diskLock);
        std::thread other([&] {
            result = save ? saveImage(unit, image.c_str()) : loadImage(unit, image.c_str());
            done = true;
        });
        // Time enough for a load or save that ignored the lock to finish and be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // This must not be an ASSERT: returning here would destroy a thread that is still
        // joinable, which ends the process.
        EXPECT_FALSE(done) << "ran while a command held the disk";
        // The unlock has to come before the join, since the thread is waiting for this mutex.
        // After the join, result can be read without a lock.
        hold.unlock();
        other.join();
        EXPECT_TRUE(done);
        EXPECT_GE(result, 0);
    }
}

TEST_F(ImageFile, CommandsAreAnsweredDuringASaveAndTheirChangesStayMarked) {
    loadNew(ShortImage, 15);
    changeBlock(unit, 11, 4);
    const std::vector<uint8_t> copied = rawOf(unit);
    // The save is held once it has its copy, as a slow disk would hold its
    // write; a controller's WriteBlock comes in meanwhile.
    std::vector<uint8_t> request = blockDesignation("030");
    const std::vector<uint8_t> contents = patterned(ShortBlockLength, 16);
    request.insert(request.end(), contents.begin(), contents.end());
    // The hook's lambda captures nothing, so this carries the test and the request to it through
    // saveCopiedContext and brings the answer back.
    struct During {
        TestUnit* test;
        const std::vector<uint8_t>* request;
        std::string sent;
    } during{&t, &request, ""};
    unit.saveCopiedContext = &during;
    // The exchange completes inside the hook, so the controller has its answer before the save
    // goes on. A save that kept the disk locked while writing could not allow that.
    unit.saveCopied = [](void* context, const DiskImage&, uint32_t) {
        During& d = *static_cast<During*>(context);
        d.sent = hexString(d.test->exchange(WriteBlock, *d.request));
    };
    EXPECT_EQ(saveImage(unit, image.c_str()), 0);
    // Left in place, the hook would write block 30 again during the second save and set the flag
    // that is expected clear at the end.
    unit.saveCopied = nullptr;
    EXPECT_EQ(during.sent, hexString(ackThen(WriteBlock, blockDesignation("030"))));
    // The copy is what was saved; the block written meanwhile is on offer.
    EXPECT_TRUE(readBytes(image) == copied);
    EXPECT_FALSE(rawOf(unit) == copied);
    // The save succeeded but may not clear the flag, because its copy is older than block 30. The
    // second save takes the new contents and clears it.
    EXPECT_EQ(unit.imageModified, FlagSet);
    ASSERT_EQ(saveImage(unit, image.c_str()), 0);
    EXPECT_TRUE(readBytes(image) == rawOf(unit));
    EXPECT_EQ(unit.imageModified, FlagClear);
}

TEST_F(ImageFile, ALosslessFileWithBlocksNoUnitHasIsRefusedByNameAndTheDiskKept) {
    loadNew(ShortImage, 17);
    const std::vector<uint8_t> disk = snapshot(unit);
    const uint32_t generation = unit.diskGeneration;
    struct Case {
        const char* what;
        int block;
        uint32_t length;
    };
    // The library reads them all; the unit has no such block. The second file is exactly as long
    // as a raw image, and must not be read as one.
    const Case cases[] = {{"one block of 3000 bytes", 50, 3000},
                          {"a file of a raw image's size", 0, 2560 - 652}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> lengths(BlockCount, 2560);
        lengths[static_cast<size_t>(c.block)] = c.length;
        const std::vector<uint8_t> file = blocksFile(lengths, 0x33);
        const std::string odd = dir.file("odd.zvb");
        ASSERT_TRUE(writeBytes(odd, file));
        LoadFailure failure;
        EXPECT_LT(loadImage(unit, odd.c_str(), TemporaryImageName, &failure), 0);
        EXPECT_EQ(failure.kind, LoadFailedFormat);
        // The text must name the file, the block and its length, so that the refusal can be traced
        // to the one block at fault.
        EXPECT_EQ(std::string(failure.text),
                  odd + ": block " + std::to_string(c.block) + " is " + std::to_string(c.length) +
                      " bytes long, and a unit's blocks are 2560 or 3840 bytes");
        EXPECT_TRUE(snapshot(unit) == disk);
        EXPECT_EQ(unit.diskGeneration, generation);
    }
}

// Each load that takes nothing says why, in the library's words where it has them, and of which
// kind: what stays until somebody acts, and what may pass by itself.
TEST_F(ImageFile, AFailedLoadGivesItsReasonAndItsKind) {
    const std::string junk = dir.file("junk.img");
    ASSERT_TRUE(writeBytes(junk, patterned(1000, 1)));
    const std::string cut = dir.file("cut.img");
    ASSERT_TRUE(writeBytes(cut, patterned(ShortImage - 1, 1)));
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    struct Case {
        const char* what;
        std::string path;
        LoadFailureKind kind;
        std::string told;
    };
    // A vector rather than an array, because the case of the failing system read is added only
    // where /proc/self/mem exists.
    std::vector<Case> cases = {
        {"not an image", junk, LoadFailedFormat,
         junk + ": no format of this library recognises it (1000 bytes; a raw image has 409600 or "
                "601600 bytes)"},
        {"one byte short", cut, LoadFailedFormat,
         cut + ": no format of this library recognises it (409599 bytes; a raw image has 409600 "
               "or 601600 bytes)"},
        {"a folder", folder, LoadFailedAccess, folder + ": not a regular file but a folder"},
        {"missing", dir.file("absent.img"), LoadFailedAccess,
         dir.file("absent.img") + ": no such file"},
    };
    // Reading this process's memory at offset 0, where nothing is mapped, fails with EIO: a
    // real read that the system fails.
    if (fs::exists("/proc/self/mem"))
        cases.push_back({"the system fails the read", "/proc/self/mem", LoadFailedIo,
                         "reading /proc/self/mem: "});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so no kind or text can carry over from the one before.
        LoadFailure failure;
        EXPECT_EQ(loadImage(unit, c.path.c_str(), TemporaryImageName, &failure), -1);
        EXPECT_EQ(failure.kind, c.kind);
        // The system's own words follow where they end in ": " (each system has its own).
        const std::string text = failure.text;
        // A trailing space in the expected text marks it as a prefix only: the message must begin
        // with it and go on. Other texts must match in full.
        if (c.told.back() == ' ')
            EXPECT_TRUE(text.size() > c.told.size() && text.compare(0, c.told.size(), c.told) == 0)
                << text;
        else
            EXPECT_EQ(text, c.told);
    }
    // A good load leaves no reason behind.
    loadNew(ShortImage, 2);
    LoadFailure failure;
    // Set to a failure on purpose, so the check below proves that a good load resets the kind.
    failure.kind = LoadFailedIo;
    EXPECT_GE(loadImage(unit, image.c_str(), TemporaryImageName, &failure), 0);
    EXPECT_EQ(failure.kind, LoadFailedNot);
    EXPECT_STREQ(failure.text, "");
}
