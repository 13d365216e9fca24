// The image library through its C interface on real files: identify, load, export, bad handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loader.h"
#include "zorvex.h"
#include "zorvex_blocks.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

// 160 blocks of 2,560 bytes each: 160 * 2,560 = 409,600.
constexpr size_t ShortImage = 409600;
// Blocks 0 to 9 of 2,560 bytes, then 10 to 159 of 3,840: 25,600 + 576,000 = 601,600.
constexpr size_t LongImage = 601600;

// A context for one test, released at its end.
struct Context {
    // The destructor releases whatever handle is held here, so a copy of this struct would release
    // the same context twice. Disks a test leaves unreleased go with the context.
    ZvContext handle = createContext();
    ~Context() { releaseContext(handle); }
    // Looked up anew on each call. An unknown name would give a negative id, so a test that
    // depends on the id checks its sign or the result of the load.
    int arburg() const { return loaderIdByName(handle, "ARBURG"); }
};

// GoogleTest builds a new fixture for each test, so neither handles nor files carry over from one
// test to the next.
class Library : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so the bodies can use the directory
    // and the context without checking them again.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(ctx.handle, 0);
    }
    // Declared before ctx, so it is destroyed after it: the context and its disks are released
    // while the directory object still exists.
    TempDir dir{"zorvex-test"};
    Context ctx;
};

} // namespace

TEST_F(Library, RoundTripsBothRawLayoutsByteForByteWhateverTheFileIsCalled) {
    const int arburg = ctx.arburg();
    ASSERT_GT(arburg, 0);
    const char* names[] = {"disk.img", "tmp.arburgfd", "NO_EXTENSION"};
    for (size_t size : {ShortImage, LongImage}) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(size) + " bytes");
            // The second argument differs by layout: 409,600 >> 12 is 100 and 601,600 >> 12 is
            // 146. The file to be overwritten below uses 99, which is neither.
            const std::vector<uint8_t> image = patterned(size, static_cast<uint8_t>(size >> 12));
            const std::string in = dir.file(name);
            ASSERT_TRUE(writeBytes(in, image));
            // The same id is expected under all three names, so an extension, a wrong one or none
            // must have no say in the choice.
            EXPECT_EQ(identifyLoader(ctx.handle, in.c_str(), 0), arburg);

            int status = 1;
            const ZvDisk disk = loadDisk(ctx.handle, in.c_str(), arburg, &status);
            ASSERT_NE(disk, 0);
            EXPECT_EQ(status, ZV_OK);
            // Over an existing file of the other layout, and to a new one.
            const std::string over = dir.file("over.img");
            // The sum less this size is the other size: for 409,600 the old file has 601,600
            // bytes. The short export therefore has to leave no tail of a longer file, and the
            // long one has to grow a shorter one.
            ASSERT_TRUE(writeBytes(over, patterned(LongImage + ShortImage - size, 99)));
            const std::string fresh = dir.file("fresh.img");
            EXPECT_EQ(exportDisk(ctx.handle, disk, over.c_str(), arburg), ZV_OK);
            EXPECT_EQ(exportDisk(ctx.handle, disk, fresh.c_str(), arburg), ZV_OK);
            EXPECT_TRUE(readBytes(over) == image);
            EXPECT_TRUE(readBytes(fresh) == image);
            EXPECT_EQ(releaseDisk(ctx.handle, disk), ZV_OK);
            // The names are used again in the next round. Without the removal fresh.img would
            // already exist there, and the case of a new target would be tested once only.
            fs::remove(in);
            fs::remove(over);
            fs::remove(fresh);
        }
    }
    // The test has removed its own three files each round, so any name still here was left by the
    // library.
    EXPECT_TRUE(dir.names().empty()) << "temporary files left: " << dir.names().size();
}

TEST_F(Library, LoaderIdByNameKnowsItsTwoFormatsExactly) {
    EXPECT_GT(loaderIdByName(ctx.handle, "ARBURG"), 0);
    EXPECT_GT(loaderIdByName(ctx.handle, "ZVBLOCKS"), 0);
    EXPECT_NE(loaderIdByName(ctx.handle, "ZVBLOCKS"), loaderIdByName(ctx.handle, "ARBURG"));
    // Near misses: other case, a trailing blank, the empty name, a prefix. The lookup has to
    // compare whole names exactly, and answer a miss with a negative number rather than a default
    // loader.
    for (const char* name : {"arburg", "ARBURG ", "", "RAW", "zvblocks", "ZVB"})
        EXPECT_LT(loaderIdByName(ctx.handle, name), 0) << '"' << name << '"';
    EXPECT_LT(loaderIdByName(ctx.handle, nullptr), 0);
}

// The sizes tried are 409,601, 601,599, 600,320 and 0 bytes, none of them one of the two raw
// sizes. The third is the long image less 3,840 - 2,560 = 1,280 bytes, as if one long block had
// been stored short.
TEST_F(Library, UnrecognisedFilesGiveNegativeIdsAndFailedLoadsExportNothing) {
    const int arburg = ctx.arburg();
    struct Case {
        const char* what;
        long size; // -1: a directory; -2: no file at all
    };
    const Case cases[] = {
        {"one byte too long", static_cast<long>(ShortImage) + 1},
        {"one byte too short", static_cast<long>(LongImage) - 1},
        {"a long block made short", static_cast<long>(LongImage) - 1280},
        {"empty", 0},
        {"a directory", -1},
        {"missing", -2},
    };
    // Holds known bytes before the first case, so that an export which truncates or replaces its
    // target before noticing the failed load shows up in the comparison below.
    const std::string target = dir.file("target.img");
    const std::vector<uint8_t> old = patterned(ShortImage, 5);
    ASSERT_TRUE(writeBytes(target, old));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("candidate");
        // A size of -2 matches neither branch, so nothing is created and the path stays missing.
        if (c.size >= 0)
            ASSERT_TRUE(writeBytes(path, patterned(static_cast<size_t>(c.size), 3)));
        else if (c.size == -1)
            fs::create_directory(path);
        EXPECT_LT(identifyLoader(ctx.handle, path.c_str(), 0), 0);

        // Loaded anyway with the raw loader, as a save does with whatever it
        // was given: a handle comes back, the status says it failed, and the
        // disk it names writes nothing, neither over a file nor a new one.
        int status = 0;
        // The status starts at 0, which would not pass the check for a negative value, so the load
        // itself has to store the failure. The handle alone does not tell a failed load from a
        // good one.
        const ZvDisk disk = loadDisk(ctx.handle, path.c_str(), arburg, &status);
        EXPECT_NE(disk, 0);
        EXPECT_LT(status, 0);
        EXPECT_EQ(exportDisk(ctx.handle, disk, target.c_str(), arburg), ZV_ERROR_FAILED_LOAD);
        EXPECT_EQ(exportDisk(ctx.handle, disk, dir.file("new.img").c_str(), arburg),
                  ZV_ERROR_FAILED_LOAD);
        // The handle of a failed load is a real one: it has to be released like any other, and the
        // release succeeds.
        EXPECT_EQ(releaseDisk(ctx.handle, disk), ZV_OK);
        EXPECT_TRUE(readBytes(target) == old);
        EXPECT_FALSE(fs::exists(dir.file("new.img")));
        std::error_code error;
        // The path may be a file, a directory or nothing, and the next case uses it again. The
        // overload with an error code does not throw if the removal fails.
        fs::remove_all(path, error);
    }
    // Beyond the target itself, neither a new image nor a temporary file may remain after the
    // refused exports.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"target.img"});
}

TEST_F(Library, BadArgumentsAreRefused) {
    const std::string in = dir.file("disk.img");
    ASSERT_TRUE(writeBytes(in, patterned(ShortImage, 1)));
    const int arburg = ctx.arburg();
    // The last argument has to be 0. The path is a good image here, so the refusal can only come
    // from that argument.
    EXPECT_EQ(identifyLoader(ctx.handle, in.c_str(), 1), ZV_ERROR_ARGUMENT);
    EXPECT_EQ(identifyLoader(ctx.handle, nullptr, 0), ZV_ERROR_ARGUMENT);
    EXPECT_EQ(identifyLoader(ctx.handle, "", 0), ZV_ERROR_ARGUMENT);

    // Unknown loader ids, as a save passes on when identification failed.
    for (int id : {-3, 0, arburg + 1000}) {
        // Set again for each id, so that an error stored for the previous one cannot pass for this
        // one's.
        int status = 0;
        const ZvDisk disk = loadDisk(ctx.handle, in.c_str(), id, &status);
        EXPECT_NE(disk, 0);
        EXPECT_EQ(status, ZV_ERROR_ARGUMENT) << id;
        EXPECT_EQ(releaseDisk(ctx.handle, disk), ZV_OK);
    }
    int status = 0;
    const ZvDisk disk = loadDisk(ctx.handle, in.c_str(), arburg, nullptr); // status is optional
    ASSERT_NE(disk, 0);
    // A null path is handled like a failed load, with a handle and an error in the status, whereas
    // a bad context gives handle 0. The handle is left for the context's release.
    EXPECT_NE(loadDisk(ctx.handle, nullptr, arburg, &status), 0);
    EXPECT_EQ(status, ZV_ERROR_ARGUMENT);
    EXPECT_EQ(exportDisk(ctx.handle, disk, nullptr, arburg), ZV_ERROR_ARGUMENT);
    EXPECT_EQ(exportDisk(ctx.handle, disk, "", arburg), ZV_ERROR_ARGUMENT);
    EXPECT_EQ(exportDisk(ctx.handle, disk, dir.file("x.img").c_str(), 0), ZV_ERROR_ARGUMENT);
    // Targets that cannot be written: a missing directory, a directory.
    const std::string missing = (dir.path() / "no-such-dir" / "x.img").string();
    // The export does not create missing folders; it reports an I/O error, as it does when the
    // target is itself a directory.
    EXPECT_EQ(exportDisk(ctx.handle, disk, missing.c_str(), arburg), ZV_ERROR_IO);
    fs::create_directory(dir.file("a-dir"));
    EXPECT_EQ(exportDisk(ctx.handle, disk, dir.file("a-dir").c_str(), arburg), ZV_ERROR_IO);
    EXPECT_TRUE(fs::is_directory(dir.file("a-dir")));
    // Neither x.img nor a temporary file may appear from the refused exports, including the one
    // onto a directory.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a-dir", "disk.img"}));
}

// Handles its contexts itself instead of using the fixture, since it needs several at once and has
// to release one of them midway.
TEST(LibraryHandles, NullStaleAndMadeUpHandlesGiveErrors) {
    TempDir dir("zorvex-handles");
    ASSERT_TRUE(dir.ok());
    const std::string in = dir.file("disk.img");
    ASSERT_TRUE(writeBytes(in, patterned(LongImage, 2)));
    const std::string out = dir.file("out.img");

    const ZvContext live = createContext();
    const ZvContext other = createContext();
    const ZvContext released = createContext();
    ASSERT_NE(live, 0);
    ASSERT_NE(other, 0);
    ASSERT_NE(released, 0);
    EXPECT_NE(live, other);
    // The id obtained from live is used below with the other contexts as well, so the test relies
    // on loader ids being the same in each context.
    const int arburg = loaderIdByName(live, "ARBURG");
    const ZvDisk disk = loadDisk(live, in.c_str(), arburg, nullptr);
    // The same file loaded twice gives two disks with lives of their own: this one is released at
    // once, and disk must still export at the end.
    const ZvDisk releasedDisk = loadDisk(live, in.c_str(), arburg, nullptr);
    // Has to be loaded before its context is released below; only then is it a handle that was
    // once good and died with its owner.
    const ZvDisk orphan = loadDisk(released, in.c_str(), arburg, nullptr);
    ASSERT_NE(disk, 0);
    ASSERT_NE(releasedDisk, 0);
    ASSERT_NE(orphan, 0);
    EXPECT_EQ(releaseDisk(live, releasedDisk), ZV_OK);
    EXPECT_EQ(releaseContext(released), ZV_OK); // takes orphan with it

    // Covers zero, made-up numbers, a context already released and a disk handle. The last shows
    // that a live handle of the wrong kind must be refused too.
    const ZvContext badContexts[] = {0, 1, -1, 12345, released, disk};
    for (ZvContext bad : badContexts) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(releaseContext(bad), ZV_ERROR_HANDLE);
        EXPECT_EQ(identifyLoader(bad, in.c_str(), 0), ZV_ERROR_HANDLE);
        EXPECT_EQ(loaderIdByName(bad, "ARBURG"), ZV_ERROR_HANDLE);
        int status = 0;
        // With no context to own a disk the result is 0, so there is nothing to release. The
        // status still has to be written.
        EXPECT_EQ(loadDisk(bad, in.c_str(), arburg, &status), 0);
        EXPECT_EQ(status, ZV_ERROR_HANDLE);
        EXPECT_EQ(exportDisk(bad, disk, out.c_str(), arburg), ZV_ERROR_HANDLE);
        EXPECT_EQ(releaseDisk(bad, disk), ZV_ERROR_HANDLE);
    }
    // A disk of another context, a released one, one that died with its
    // context, a context handle and made-up numbers are no disks of live.
    const ZvDisk badDisks[] = {0, 1, -1, 12345, releasedDisk, orphan, live, disk + 1000};
    for (ZvDisk bad : badDisks) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(exportDisk(live, bad, out.c_str(), arburg), ZV_ERROR_HANDLE);
        EXPECT_EQ(releaseDisk(live, bad), ZV_ERROR_HANDLE);
    }
    // Both handles are live here, but the disk belongs to live. Ownership is checked as well as
    // existence, and the refused release must leave the disk usable for the export below.
    EXPECT_EQ(exportDisk(other, disk, out.c_str(), arburg), ZV_ERROR_HANDLE);
    EXPECT_EQ(releaseDisk(other, disk), ZV_ERROR_HANDLE);
    // The target was never created before this point, so its absence shows that none of the
    // refused exports wrote to it.
    EXPECT_FALSE(fs::exists(out));

    // The good handles still work after all that.
    EXPECT_EQ(exportDisk(live, disk, out.c_str(), arburg), ZV_OK);
    EXPECT_TRUE(readBytes(out) == readBytes(in));
    EXPECT_EQ(releaseDisk(live, disk), ZV_OK);
    // Releasing twice is answered with an error, so a handle has to be forgotten on its first
    // release, for disks and for contexts alike.
    EXPECT_EQ(releaseDisk(live, disk), ZV_ERROR_HANDLE);
    EXPECT_EQ(releaseContext(live), ZV_OK);
    EXPECT_EQ(releaseContext(live), ZV_ERROR_HANDLE);
    EXPECT_EQ(releaseContext(other), ZV_OK);
}

TEST(LibraryHandles, ThreadsLoadingExportingAndReleasingAtOnceKeepToTheirOwnHandles) {
    TempDir dir("zorvex-threads");
    ASSERT_TRUE(dir.ok());
    const std::string in = dir.file("in.img");
    const std::vector<uint8_t> image = patterned(LongImage, 11);
    ASSERT_TRUE(writeBytes(in, image));
    constexpr int Threads = 4;
    constexpr int Rounds = 25;
    std::atomic<intptr_t> lastContext{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < Threads; ++k) {
        // k is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, as they are joined before the
        // function ends.
        threads.emplace_back([&, k] {
            const std::string out = dir.file(("out" + std::to_string(k) + ".img").c_str());
            for (int round = 0; round < Rounds; ++round) {
                const ZvContext context = createContext();
                // Another thread's context: it may be live or already gone,
                // and either answer is fine as long as no call breaks.
                const ZvContext foreign = lastContext.exchange(context);
                const int arburg = loaderIdByName(context, "ARBURG");
                int status = -1;
                const ZvDisk disk = loadDisk(context, in.c_str(), arburg, &status);
                const int foreignRelease = releaseDisk(foreign, disk);
                // The chain stops at the first failure, so a round adds at most 1 to the count,
                // and the remaining calls of that round are skipped.
                if (status != ZV_OK || foreignRelease != ZV_ERROR_HANDLE ||
                    exportDisk(context, disk, out.c_str(), arburg) != ZV_OK ||
                    releaseDisk(context, disk) != ZV_OK || releaseContext(context) != ZV_OK)
                    ++wrong;
            }
        });
    }
    // The count and the output files are read only after the joins, when no thread can still be
    // writing them.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    for (int k = 0; k < Threads; ++k)
        EXPECT_TRUE(readBytes(dir.file(("out" + std::to_string(k) + ".img").c_str())) == image);
    // in.img and one output per thread: 1 + 4 = 5 names.
    EXPECT_EQ(dir.names().size(), 1u + Threads) << "temporary files left behind";
}

// The raw format's encoder on disks no raw file could have produced; the
// library's only loader cannot make them, so its model is built here.
TEST(ArburgFormat, RefusesBlockLengthsThatFitNeitherLayout) {
    // Loads and encodes in memory, without contexts or files, so that the block lengths can be
    // altered between the two steps.
    zorvex::DiskModel disk;
    const std::vector<uint8_t> image = patterned(LongImage, 4);
    ASSERT_EQ(zorvex::arburgLoader.load(image.data(), image.size(), disk), ZV_OK);
    ASSERT_EQ(disk.blocks.size(), 160u);
    // Blocks 9 and 10 lie on either side of the change of length in the long layout.
    EXPECT_EQ(disk.blocks[9].size(), 2560u);
    EXPECT_EQ(disk.blocks[10].size(), 3840u);
    std::vector<uint8_t> out;
    ASSERT_EQ(zorvex::arburgLoader.encode(disk, out), ZV_OK);
    EXPECT_TRUE(out == image);

    struct Change {
        const char* what;
        void (*apply)(zorvex::DiskModel&);
    };
    // Each entry breaks the layout in one way. The encoder has to look at the count and at each
    // block's length: an image with one wrong block in the middle would otherwise be written with
    // the later blocks shifted.
    const Change changes[] = {
        {"one long block made short", [](zorvex::DiskModel& d) { d.blocks[30].resize(2560); }},
        {"last block made short", [](zorvex::DiskModel& d) { d.blocks[159].resize(2560); }},
        {"block 10 made short", [](zorvex::DiskModel& d) { d.blocks[10].resize(2560); }},
        {"a short block made long", [](zorvex::DiskModel& d) { d.blocks[3].resize(3840); }},
        {"an odd length", [](zorvex::DiskModel& d) { d.blocks[50].resize(3000); }},
        {"a block missing", [](zorvex::DiskModel& d) { d.blocks.pop_back(); }},
        {"a block too many", [](zorvex::DiskModel& d) { d.blocks.push_back(d.blocks[20]); }},
        {"no blocks", [](zorvex::DiskModel& d) { d.blocks.clear(); }},
    };
    for (const Change& change : changes) {
        // A copy for each case, so the changes do not add up and disk stays whole for the last
        // check.
        zorvex::DiskModel changed = disk;
        change.apply(changed);
        std::vector<uint8_t> refused;
        EXPECT_EQ(zorvex::arburgLoader.encode(changed, refused), ZV_ERROR_LAYOUT) << change.what;
    }
    // All short is the other layout, not a fault.
    zorvex::DiskModel allShort = disk;
    for (std::vector<uint8_t>& block : allShort.blocks)
        block.resize(2560);
    // out still holds the 601,600 bytes of the earlier encoding, so the size expected below also
    // shows that the encoder replaces the contents instead of appending.
    ASSERT_EQ(zorvex::arburgLoader.encode(allShort, out), ZV_OK);
    EXPECT_EQ(out.size(), ShortImage);
}

namespace {
// 160 lengths: short blocks with a few others of every kind among them.
std::vector<uint32_t> mixedLengths() {
    // With the changes below, 154 blocks keep 2,560 bytes and the data comes to 394,240 + 7,680 +
    // 0 + 1 + 3,000 + 70,000 = 474,921 bytes, which is neither raw size.
    std::vector<uint32_t> lengths(160, 2560);
    lengths[0] = 3840; // a long block where the raw layouts have none
    lengths[20] = 3840;
    // An empty block is legal and still has its entry among the lengths; the block of one byte
    // after it would show an offset that went wrong.
    lengths[77] = 0;
    lengths[78] = 1;
    lengths[100] = 3000;
    lengths[159] = 70000; // longer than any raw block, and than 16 bits
    return lengths;
}
} // namespace

TEST_F(Library, TheLosslessFormatRoundTripsAnyMixOfBlockLengths) {
    const int blocks = loaderIdByName(ctx.handle, "ZVBLOCKS");
    const int arburg = ctx.arburg();
    const std::vector<uint8_t> file = blocksFile(mixedLengths(), 21);
    const std::string in = dir.file("mixed.zvb");
    ASSERT_TRUE(writeBytes(in, file));
    ASSERT_EQ(identifyLoader(ctx.handle, in.c_str(), 0), blocks);
    int status = 1;
    const ZvDisk disk = loadDisk(ctx.handle, in.c_str(), blocks, &status);
    ASSERT_EQ(status, ZV_OK);

    // The raw format cannot hold it and leaves its target whole; the lossless
    // one writes it back byte for byte, whatever the file is called.
    const std::string raw = dir.file("raw.img");
    const std::vector<uint8_t> old = patterned(ShortImage, 22);
    ASSERT_TRUE(writeBytes(raw, old));
    // The layout has to be refused before the target is opened for writing, or the old image would
    // be lost.
    EXPECT_EQ(exportDisk(ctx.handle, disk, raw.c_str(), arburg), ZV_ERROR_LAYOUT);
    EXPECT_TRUE(readBytes(raw) == old);
    const std::string out = dir.file("tmp.arburgfd");
    EXPECT_EQ(exportDisk(ctx.handle, disk, out.c_str(), blocks), ZV_OK);
    EXPECT_TRUE(readBytes(out) == file);
    EXPECT_EQ(identifyLoader(ctx.handle, out.c_str(), 0), blocks);

    // Both raw layouts go through it and come back unchanged.
    for (size_t size : {ShortImage, LongImage}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> image = patterned(size, 23);
        ASSERT_TRUE(writeBytes(raw, image));
        const ZvDisk rawDisk = loadDisk(ctx.handle, raw.c_str(), arburg, &status);
        ASSERT_EQ(status, ZV_OK);
        const std::string kept = dir.file("kept.zvb");
        ASSERT_EQ(exportDisk(ctx.handle, rawDisk, kept.c_str(), blocks), ZV_OK);
        // The header takes 12 bytes and 160 lengths of 4 bytes, 652 in all, and the blocks follow
        // without padding: 410,252 bytes for the short image and 602,252 for the long one.
        EXPECT_EQ(fs::file_size(kept), 652 + size);
        const ZvDisk back = loadDisk(ctx.handle, kept.c_str(), blocks, &status);
        ASSERT_EQ(status, ZV_OK);
        const std::string again = dir.file("again.img");
        // The block lengths kept in the lossless file are what lets the raw encoder choose the
        // right layout again.
        ASSERT_EQ(exportDisk(ctx.handle, back, again.c_str(), arburg), ZV_OK);
        EXPECT_TRUE(readBytes(again) == image);
    }
}

TEST_F(Library, DamagedAndTruncatedLosslessFilesAreRefused) {
    const int blocks = loaderIdByName(ctx.handle, "ZVBLOCKS");
    const std::vector<uint8_t> good = blocksFile(mixedLengths(), 31);
    // Returns a copy of the good file with one byte replaced; good itself stays whole for the next
    // case.
    auto changed = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The lengths begin at byte 12, so block 5 has its entry at 12 + 4 * 5 = 32. Its 2,560 is
    // 0x00000A00, lowest byte first: a 1 in byte 32 makes it 2,561, and 0xFF in byte 35 makes it
    // 4,278,192,640. Either way the lengths no longer add up to the size of the file.
    const Case cases[] = {
        {"one byte short", {good.begin(), good.end() - 1}},
        {"cut after the lengths", {good.begin(), good.begin() + 652}},
        {"cut inside the lengths", {good.begin(), good.begin() + 100}},
        {"the magic alone", {good.begin(), good.begin() + 8}},
        {"one byte too many",
         [&] {
             auto b = good;
             b.push_back(0);
             return b;
         }()},
        {"version 2", changed(8, 2)},
        {"version 0", changed(8, 0)},
        {"159 blocks", changed(10, 159)},
        {"a length one more", changed(12 + 4 * 5, 1)},
        {"a length of 4 GB", changed(12 + 4 * 5 + 3, 0xFF)},
        {"the magic damaged", changed(3, 'l')},
    };
    const std::string target = dir.file("target.zvb");
    // The target starts as a good file, so the comparison at the end shows that none of the
    // refused exports changed it.
    ASSERT_TRUE(writeBytes(target, good));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("candidate.zvb");
        ASSERT_TRUE(writeBytes(path, c.bytes));
        EXPECT_LT(identifyLoader(ctx.handle, path.c_str(), 0), 0);
        // Loaded anyway with the format's own loader: refused, nothing to export.
        int status = 0;
        const ZvDisk disk = loadDisk(ctx.handle, path.c_str(), blocks, &status);
        EXPECT_EQ(status, ZV_ERROR_FORMAT);
        EXPECT_EQ(exportDisk(ctx.handle, disk, target.c_str(), blocks), ZV_ERROR_FAILED_LOAD);
        EXPECT_EQ(releaseDisk(ctx.handle, disk), ZV_OK);
    }
    EXPECT_TRUE(readBytes(target) == good);
}

TEST_F(Library, ARawImageThatBeginsWithTheMagicStaysARawImage) {
    // Block 0 is whatever the controller wrote there, a header included.
    for (size_t size : {ShortImage, LongImage}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> image = patterned(size, 41);
        const std::vector<uint8_t> header = blocksFile(mixedLengths(), 0);
        // Only the 652 header bytes go over the start of the image, whose size stays the same. The
        // header's lengths call for 652 + 474,921 = 475,573 bytes, which neither raw size matches,
        // so the magic alone must not decide the format.
        std::copy(header.begin(), header.begin() + 652, image.begin());
        const std::string in = dir.file("raw.img");
        ASSERT_TRUE(writeBytes(in, image));
        EXPECT_EQ(identifyLoader(ctx.handle, in.c_str(), 0), ctx.arburg());
    }
}

// The one header check and writer both the library and the program use: the
// written header passes, any of magic, version or count off by one byte fails,
// and the numbers lie lowest byte first.
TEST(ZorvexBlocksHeader, WrittenHeaderPassesAndEachFieldIsChecked) {
    uint32_t lengths[ZV_BLOCKS_BLOCK_COUNT];
    for (int n = 0; n < ZV_BLOCKS_BLOCK_COUNT; ++n)
        lengths[n] = n == 20 ? 3840 : 2560;
    uint8_t header[ZV_BLOCKS_DATA_OFFSET];
    zvBlocksWriteHeader(header, lengths);
    EXPECT_TRUE(zvBlocksHeaderValid(header));
    // The explicit 12 keeps the zero bytes in the string, which would otherwise end at the first
    // of them. After the magic come version 1 and count 0xA0 = 160, two bytes each.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 12),
              std::string("ZVBLOCKS\x01\x00\xA0\x00", 12));
    // Block 20's entry lies at 12 + 4 * 20 = 92, and 3,840 is 0x0F00, stored as 00 0F 00 00.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header + 92), 4), std::string("\x00\x0F\x00\x00", 4));
    EXPECT_EQ(zvBlocksLength(header, 20), 3840u);
    // The last entry starts at 12 + 4 * 159 = 648 and ends with the header at 652.
    EXPECT_EQ(zvBlocksLength(header, 159), 2560u);
    // The first and last byte of the magic, then both bytes of the version and of the count.
    // Checking the high bytes too matters: a 1 in byte 9 means version 257, and a 1 in byte 11
    // means 416 blocks.
    for (int at : {0, 7, 8, 9, 10, 11}) {
        uint8_t bad[ZV_BLOCKS_DATA_OFFSET];
        std::memcpy(bad, header, sizeof bad);
        // Flipping the lowest bit always changes the byte, whatever it holds: version 1 becomes 0
        // and count 160 becomes 161.
        bad[at] ^= 1;
        EXPECT_FALSE(zvBlocksHeaderValid(bad)) << "byte " << at;
    }
}
