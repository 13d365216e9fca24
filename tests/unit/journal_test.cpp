// The write journal on real files: durable before the reply, replay after a crash, the disk it
// names, damage, kept-aside journals and a bounded size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/crc32.h"
#include "image/journal.h"
#include "platform/durable_file.h"
#include "support/peak_memory.h"
#include "support/unit_fixture.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

// Sizes in the journal file, which the damage tests cut and flip.
constexpr size_t RecordFixedBytes = 14;
// 14 + 4 + 2560 = 2578 bytes. The damage tests count back from the end of the file in these units
// to find where a record starts, so a change of the record format has to be followed here.
constexpr size_t BlockRecordBytes = RecordFixedBytes + 4 + ShortBlockLength; // one short block
constexpr size_t ProgramRecordBytes = RecordFixedBytes + 2 * (4 + ShortBlockLength);

// Copies the struct byte for byte, including what lies in a slot behind a short block. It suits
// the tests where the disk must not have been touched at all; served is the looser comparison.
std::vector<uint8_t> diskBytes(const DiskImage& disk) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&disk);
    return std::vector<uint8_t>(bytes, bytes + sizeof disk);
}

// Only what a saved image keeps: each block's bytes at its length, and the length.
std::vector<uint8_t> served(const DiskImage& disk) {
    std::vector<uint8_t> out;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* b = blockAt(disk, n);
        // The length goes in front of the data, so two disks that differ in where their blocks
        // begin cannot compare equal by accident. Writing 1 or 0 keeps the flag's stored value out
        // of the comparison.
        out.push_back(b->longBlock ? 1 : 0);
        out.insert(out.end(), b->data, b->data + blockLength(b));
    }
    return out;
}

// The disk that the fixture's unit starts from as well, so replaying a complete journal onto it
// should give what the unit now serves. The parentheses zero the struct first, which makes two
// such disks equal byte for byte.
std::unique_ptr<DiskImage> formattedDisk() {
    std::unique_ptr<DiskImage> disk(new DiskImage());
    for (int n = 0; n < BlockCount; ++n)
        formatBlock(*disk, n);
    return disk;
}

// Identifies the file as it is at the time of the call. Tests that replace the image have to ask
// again, or keep the earlier result on purpose.
DiskIdentity identityOf(const std::string& path) {
    DiskIdentity identity;
    char error[JournalErrorSize] = "";
    EXPECT_EQ(identityOfFile(path.c_str(), identity, error, sizeof error), 0) << error;
    return identity;
}

// The service's hook: the journal takes the change; what the line held then is noted.
struct Hooked {
    Journal journal;
    RecordingSink* sink = nullptr;
    std::vector<size_t> bytesOnLineAtAppend;
    // A static function, because the unit calls it through a plain pointer and hands back
    // durableContext as its first argument. The value returned by append goes back unchanged, so
    // the unit sees a failed write as a failure.
    static int durable(void* context, uint32_t generation, uint32_t sequence,
                       const BlockChange* blocks, int count) {
        auto* self = static_cast<Hooked*>(context);
        // Noted before the append, so the number shows what had already been sent when the journal
        // was asked to store the change.
        self->bytesOnLineAtAppend.push_back(self->sink->bytes().size());
        char error[JournalErrorSize];
        return self->journal.append(generation, sequence, blocks, count, error, sizeof error);
    }
};

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(hooked.journal.usable());
        image = dir.file("disk.img");
        journalPath = image + JournalSuffix;
        // The image's bytes have nothing to do with the formatted disk in the unit. That does no
        // harm, as the journal uses the file for its identity alone.
        ASSERT_TRUE(writeBytes(image, patterned(RawShortImageSize, 1)));
        t.loadFormatted();
        // The order matters: bind ties the journal to the path, the generation and the file's
        // identity, start makes it ready to take records, and the hook goes in last, once the sink
        // pointer it follows is set.
        ASSERT_EQ(hooked.journal.bind(image.c_str(), t.unit.diskGeneration, identityOf(image)), 0);
        ASSERT_EQ(hooked.journal.start(error, sizeof error), 0) << error;
        hooked.sink = &t.sink;
        t.unit.durable = Hooked::durable;
        t.unit.durableContext = &hooked;
    }

    // Replays the journal file as a fresh start would, onto disk, for the image
    // at imagePath as that file is now.
    Recovery replay(DiskImage& disk, const char* imagePath = nullptr,
                    RecoverFiles files = RecoverSetsAside) {
        const std::string path = imagePath != nullptr ? imagePath : image;
        const DiskIdentity found = identityOf(path);
        // A new Journal, so nothing remembered by the running one can help. All that is recovered
        // comes from the file.
        Journal fresh;
        EXPECT_EQ(fresh.bind(path.c_str(), 0, found), 0);
        Recovery out;
        EXPECT_EQ(fresh.recover(disk, found, out, error, sizeof error, files), 0) << error;
        return out;
    }

    void writeBlock(int number, uint8_t seed, int length = ShortBlockLength) {
        char digits[4];
        // Three digits and the closing zero fill the buffer exactly, so number has to stay below
        // 1000. Block 7 becomes "007".
        std::snprintf(digits, sizeof digits, "%03d", number);
        std::vector<uint8_t> data = blockDesignation(digits);
        const std::vector<uint8_t> content = patterned(static_cast<size_t>(length), seed);
        data.insert(data.end(), content.begin(), content.end());
        // Byte 6 of what was sent carries the request's code when the command was accepted. A
        // fatal failure in this helper leaves the helper but not the test that called it.
        ASSERT_EQ(t.exchange(WriteBlock, data)[6], WriteBlock);
    }

    // Makes five changes in five requests, which the tests count on: two programs written, block
    // 120 written long, ALPHA renamed to GAMMA, and BETA deleted. The rename and the delete both
    // touch the directory, which matters when a rewrite merges records.
    void someChanges() {
        ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
        ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("BETA", 2, 20))[6], WriteProgram);
        writeBlock(120, 5, LongBlockLength);
        std::vector<uint8_t> rename = name15("ALPHA");
        const std::vector<uint8_t> to = name15("GAMMA");
        rename.insert(rename.end(), to.begin(), to.end());
        ASSERT_EQ(t.exchange(RenameProgram, rename)[6], RenameProgram);
        ASSERT_EQ(t.exchange(DeleteProgram, name15("BETA"))[6], DeleteProgram);
    }

    // The served disk as it stands.
    std::vector<uint8_t> servedNow() {
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        return served(*t.unit.disk);
    }

    // Stops appending as a crash would, leaving the file as it is.
    void crash() { ASSERT_EQ(hooked.journal.stop(false, error, sizeof error), 0) << error; }

    // The names in the folder that start with prefix.
    std::vector<std::string> namesStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& name : dir.names())
            if (name.rfind(prefix, 0) == 0)
                out.push_back(name);
        return out;
    }

    // Declared first and so destroyed last, after the journal that works on a file in this folder.
    TempDir dir{"journal"};
    TestUnit t;
    Hooked hooked;
    std::string image;
    std::string journalPath;
    char error[JournalErrorSize] = "";
};

TEST_F(JournalTest, EveryReplyOfAChangeWaitsForItsRecordAndTheJournalRebuildsTheDisk) {
    someChanges();
    ASSERT_EQ(hooked.bytesOnLineAtAppend.size(), 5u);
    // Each change reached the journal after its acknowledge and before any byte of its reply.
    for (size_t at : hooked.bytesOnLineAtAppend)
        EXPECT_EQ(at, 1u) << "the journal was written with " << at << " bytes on the line";

    // The baseline is a formatted disk and not the image file's bytes, because that is what the
    // unit held when the journal started.
    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.status, RecoveryApplied);
    EXPECT_EQ(out.changes, 5);
    EXPECT_EQ(out.ignoredBytes, 0);
    EXPECT_EQ(out.damagedAt, -1);
    EXPECT_STREQ(out.keptAs, "");
    EXPECT_EQ(served(*disk), servedNow());
}

TEST_F(JournalTest, RequestsThatChangeNothingWriteNothing) {
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
    // Taken after one real change, so the file already holds a header and a record, and a later
    // append could not go unnoticed.
    const size_t size = readBytes(journalPath).size();
    std::vector<uint8_t> shortWrite = blockDesignation("012");
    shortWrite.resize(100); // a length WriteBlock does not take
    // Covers reads, a repair that finds nothing, and requests that are turned down: a wrong
    // length, block 160 where 159 is the last, an unknown program and an unknown code.
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> requests = {
        {ReadEntries, {}},
        {ReadProgram, name15("ALPHA")},
        {ReadBlock, blockDesignation("010")},
        {Repair, {}},
        {WriteBlock, shortWrite},
        {WriteBlock, blockDesignation("160")},
        {DeleteProgram, name15("NOBODY")},
        {'a', {1, 2, 3}},
    };
    for (const auto& request : requests)
        t.exchange(request.first, request.second);
    // The count is still the one from the first program, so the hook was not even called; an
    // append of zero blocks would show here though it might not grow the file.
    EXPECT_EQ(hooked.bytesOnLineAtAppend.size(), 1u);
    EXPECT_EQ(readBytes(journalPath).size(), size);
}

TEST_F(JournalTest, FormatMakesEachBlockDurableBeforeItsReply) {
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
    t.exchange(Format, {});
    // One append for the program and one for each of the 160 blocks, 161 in all. Format does not
    // gather its blocks into one large record.
    ASSERT_EQ(hooked.bytesOnLineAtAppend.size(), 1u + BlockCount);
    std::unique_ptr<DiskImage> disk = formattedDisk();
    std::memset(blockAt(*disk, 4)->data, 0x55, 100); // replay must wipe it again
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.changes, 1 + BlockCount);
    EXPECT_EQ(diskBytes(*disk), diskBytes(*formattedDisk()));
}

// Whose journal it is: the image file's size and CRC decide, not its name.
TEST_F(JournalTest, AJournalIsAppliedOnlyToTheDiskItWasWrittenFor) {
    someChanges();
    const std::vector<uint8_t> changed = servedNow();
    crash();
    const std::vector<uint8_t> written = readBytes(journalPath);
    const std::vector<uint8_t> imageBytes = readBytes(image);
    const std::string other = dir.file("other.img");
    // The same records behind a header of the first format, naming name.
    const auto firstFormat = [&](const char* name) {
        // Builds the older header: eight letters, the name's length in two bytes with the low one
        // first, the name, then a CRC over all of it, also low byte first. For "disk.img" that is
        // 8 + 2 + 8 + 4 = 22 bytes.
        const size_t n = std::strlen(name);
        const std::string head =
            std::string("VVJRNL01") + static_cast<char>(n) + static_cast<char>(n >> 8) + name;
        std::vector<uint8_t> out(head.begin(), head.end());
        const uint32_t crc = crc32(out.data(), out.size());
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<uint8_t>(crc >> shift));
        // The present header is 26 bytes plus the image's name, 34 for "disk.img". The records are
        // copied from there on, so both formats carry the very same ones.
        const size_t header = 26 + std::strlen("disk.img");
        out.insert(out.end(), written.begin() + static_cast<long>(header), written.end());
        return out;
    };
    struct Case {
        const char* what;
        // Lays out the files; returns the image that is started with.
        std::function<std::string()> arrange;
        int status;
    };
    const std::vector<Case> cases = {
        {"the image it was written for", [&] { return image; }, RecoveryApplied},
        {"a backup copied over the image",
         [&] {
             EXPECT_TRUE(writeBytes(image, patterned(RawShortImageSize, 2)));
             return image;
         },
         RecoveryOtherDisk},
        {"a blank image of the other layout made in its place",
         [&] {
             // Differs from the original image in size as well as in content.
             EXPECT_TRUE(writeBytes(image, std::vector<uint8_t>(RawLongImageSize, 0)));
             return image;
         },
         RecoveryOtherDisk},
        {"the image renamed together with its journal",
         [&] {
             // Both files move together, so the header still holds the old name while the identity
             // matches. The journal has to be applied all the same.
             fs::rename(image, other);
             fs::rename(journalPath, other + JournalSuffix);
             return other;
         },
         RecoveryApplied},
        {"another image's journal moved beside this one",
         [&] {
             EXPECT_TRUE(writeBytes(other, patterned(RawShortImageSize, 3)));
             fs::rename(journalPath, other + JournalSuffix);
             return other;
         },
         RecoveryOtherDisk},
        {"a first-format journal of the image's name",
         [&] {
             // The older header holds a name and no identity, so here the name decides: this one
             // is applied, while the next row's "press2.img" makes it another disk's journal.
             EXPECT_TRUE(writeBytes(journalPath, firstFormat("disk.img")));
             return image;
         },
         RecoveryApplied},
        {"a first-format journal of another name",
         [&] {
             EXPECT_TRUE(writeBytes(journalPath, firstFormat("press2.img")));
             return image;
         },
         RecoveryOtherDisk},
        {"not a journal",
         [&] {
             // One flipped bit near the start makes the header unrecognisable, so the result is
             // damage and not another disk.
             std::vector<uint8_t> garbage = written;
             garbage[3] ^= 1;
             EXPECT_TRUE(writeBytes(journalPath, garbage));
             return image;
         },
         RecoveryDamaged},
    };
    for (const Case& c : cases) {
        // names() returns a list of its own, so files can be removed while it is walked. Each case
        // starts from an empty folder, which keeps the first set-aside name free.
        for (const std::string& name : dir.names())
            fs::remove(dir.path() / name);
        ASSERT_TRUE(writeBytes(image, imageBytes));
        ASSERT_TRUE(writeBytes(journalPath, written));
        const std::string started = c.arrange();
        // Read after arrange, because the case may have replaced or moved the journal. These are
        // the bytes that must survive, either in place or set aside.
        const std::vector<uint8_t> found = readBytes(started + JournalSuffix);
        std::unique_ptr<DiskImage> disk = formattedDisk();
        const Recovery out = replay(*disk, started.c_str());
        EXPECT_EQ(out.status, c.status) << c.what;
        if (c.status == RecoveryApplied) {
            EXPECT_EQ(out.changes, 5) << c.what;
            EXPECT_EQ(served(*disk), changed) << c.what;
            EXPECT_STREQ(out.keptAs, "") << c.what;
            EXPECT_EQ(readBytes(started + JournalSuffix), found) << c.what << ": left as it was";
            continue;
        }
        // In all refused cases the disk is untouched and the journal moved under its new name with
        // its contents unchanged, so nothing is lost by starting with this image.
        EXPECT_EQ(diskBytes(*disk), diskBytes(*formattedDisk())) << c.what << ": applied";
        EXPECT_EQ(out.changes, 0) << c.what;
        EXPECT_EQ(std::string(out.keptAs), started + JournalAsideSuffix) << c.what;
        EXPECT_EQ(readBytes(out.keptAs), found) << c.what << ": not kept byte for byte";
        EXPECT_FALSE(fs::exists(started + JournalSuffix)) << c.what;
        // The other image's name can be reported only if the header was readable, so the damaged
        // case is left out.
        if (c.status == RecoveryOtherDisk) {
            EXPECT_STRNE(out.otherImage, "") << c.what;
        }
    }
}

TEST_F(JournalTest, ATornLastRecordIsIgnoredTheOthersAppliedAndNothingKeptAside) {
    writeBlock(20, 1);
    // Taken by replaying while the journal holds one record. It is the state that all the cases
    // below must fall back to, whatever happened to the second record.
    std::unique_ptr<DiskImage> afterFirst = formattedDisk();
    replay(*afterFirst);
    writeBlock(21, 2);
    crash();
    const std::vector<uint8_t> whole = readBytes(journalPath);
    struct Case {
        const char* what;
        size_t cut;  // bytes cut off the end
        long flipAt; // counted back from the end; -1 none
        std::vector<uint8_t> added;
    };
    const Case cases[] = {
        {"one byte short", 1, -1, {}},
        {"cut in its block", 2000, -1, {}},
        {"only its first byte", BlockRecordBytes - 1, -1, {}},
        {"a flipped bit in its data", 0, 1000, {}},
        {"a flipped bit in its CRC", 0, 1, {}},
        {"zeros after it, as a file system may leave", BlockRecordBytes, -1,
         std::vector<uint8_t>(BlockRecordBytes + 512, 0)},
    };
    for (const Case& c : cases) {
        // The steps combine: cut from the end, then flip a bit counted back from the new end, then
        // append. A flipAt of 1 hits the last byte of the file, which belongs to the record's CRC.
        std::vector<uint8_t> damaged(whole.begin(), whole.end() - static_cast<long>(c.cut));
        if (c.flipAt >= 0)
            damaged[damaged.size() - static_cast<size_t>(c.flipAt)] ^= 0x10;
        damaged.insert(damaged.end(), c.added.begin(), c.added.end());
        ASSERT_TRUE(writeBytes(journalPath, damaged));
        std::unique_ptr<DiskImage> disk = formattedDisk();
        const Recovery out = replay(*disk);
        EXPECT_EQ(out.status, RecoveryApplied) << c.what;
        EXPECT_EQ(out.changes, 1) << c.what;
        EXPECT_EQ(out.leftOut, 0) << c.what;
        // The damage is placed at the start of the second record and not at the byte that is
        // wrong, because a record counts as a whole or not at all.
        EXPECT_EQ(out.damagedAt, static_cast<int64_t>(whole.size() - BlockRecordBytes)) << c.what;
        // Everything from there to the end is ignored: 2577 bytes when one was cut, a single byte
        // when just the first was left, and 2578 + 512 = 3090 for the zeros.
        EXPECT_EQ(out.ignoredBytes, static_cast<int64_t>(damaged.size() - out.damagedAt)) << c.what;
        EXPECT_EQ(diskBytes(*disk), diskBytes(*afterFirst)) << c.what;
        EXPECT_STREQ(out.keptAs, "") << c.what;
        EXPECT_EQ(readBytes(journalPath), damaged) << c.what;
    }
}

TEST_F(JournalTest, AfterADamagedRecordTheIntactOnesAreCountedNotAppliedAndTheOriginalKept) {
    for (uint8_t seed = 1; seed <= 5; ++seed)
        writeBlock(20 + seed, seed);
    crash();
    const std::vector<uint8_t> whole = readBytes(journalPath);
    // Worked out from the end, as the five records have the same size. The damage below can then
    // be aimed at the second record without knowing the header's length.
    const size_t header = whole.size() - 5 * BlockRecordBytes;
    const size_t second = header + BlockRecordBytes;
    // Block 21 with the first pattern, built by hand and not by a replay, so the expected disk
    // does not depend on the code under test.
    std::unique_ptr<DiskImage> afterFirst = formattedDisk();
    std::memcpy(blockAt(*afterFirst, 21)->data, patterned(ShortBlockLength, 1).data(),
                ShortBlockLength);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        int leftOut;
    };
    const Case cases[] = {
        {"a flipped bit in the second record",
         [&](std::vector<uint8_t>& j) { j[second + 300] ^= 0x04; }, 3},
        {"bytes lost in the middle of the second record",
         [&](std::vector<uint8_t>& j) {
             j.erase(j.begin() + static_cast<long>(second + 100),
                     j.begin() + static_cast<long>(second + 1100));
         },
         3},
        {"garbage between the first and second records",
         [&](std::vector<uint8_t>& j) {
             // The second record itself stays whole and is merely pushed back by eight bytes. It
             // is therefore counted among the intact ones, which gives four and not three.
             const std::vector<uint8_t> junk = {'C', 'H', 'G', '1', 0xFF, 0, 'C', 'H'};
             j.insert(j.begin() + static_cast<long>(second), junk.begin(), junk.end());
         },
         4},
        {"the second record's magic broken, the last one torn",
         [&](std::vector<uint8_t>& j) {
             // Record two cannot be recognised and record five is cut short, so just three and
             // four are left to count.
             j[second] = 'X';
             j.resize(j.size() - 7);
         },
         2},
    };
    for (const Case& c : cases) {
        // Clears the journal and the ones set aside by the case before, but not the image.
        // Otherwise the next journal would be set aside under a numbered name and the check on
        // keptAs would fail.
        for (const std::string& name : namesStarting("disk.img.journal"))
            fs::remove(dir.path() / name);
        std::vector<uint8_t> damaged = whole;
        c.damage(damaged);
        ASSERT_TRUE(writeBytes(journalPath, damaged));
        std::unique_ptr<DiskImage> disk = formattedDisk();
        const DiskIdentity found = identityOf(image);
        Journal next;
        ASSERT_EQ(next.bind(image.c_str(), 0, found), 0);
        Recovery out;
        ASSERT_EQ(next.recover(*disk, found, out, error, sizeof error), 0) << error;
        EXPECT_EQ(out.status, RecoveryApplied) << c.what;
        EXPECT_EQ(out.changes, 1) << c.what;
        EXPECT_EQ(out.damagedAt, static_cast<int64_t>(second)) << c.what;
        // Intact records after the damage are counted but not applied: a later change may rest on
        // the one that was lost, and applying it alone would give a disk that never existed.
        EXPECT_EQ(out.leftOut, c.leftOut) << c.what;
        // ignoredBytes is for a torn end with nothing intact behind it. Here intact records
        // follow, so it is zero and the journal is set aside, unlike in the test before.
        EXPECT_EQ(out.ignoredBytes, 0) << c.what << ": called a cut last record";
        EXPECT_EQ(diskBytes(*disk), diskBytes(*afterFirst)) << c.what;
        EXPECT_EQ(std::string(out.keptAs), image + JournalAsideSuffix) << c.what;
        EXPECT_EQ(readBytes(out.keptAs), damaged) << c.what << ": not kept byte for byte";
        // The start that follows writes the journal anew with what was applied.
        ASSERT_EQ(next.start(error, sizeof error), 0) << error;
        std::unique_ptr<DiskImage> again = formattedDisk();
        EXPECT_EQ(replay(*again).changes, 1) << c.what;
        EXPECT_EQ(readBytes(out.keptAs), damaged) << c.what;
        // Stopped before the next case removes and rewrites the file, which Windows may not allow
        // while it is open.
        ASSERT_EQ(next.stop(false, error, sizeof error), 0);
    }
    // A reader that writes nothing leaves the damaged journal where it is.
    for (const std::string& name : namesStarting("disk.img.journal"))
        fs::remove(dir.path() / name);
    std::vector<uint8_t> damaged = whole;
    damaged[second + 300] ^= 0x04;
    ASSERT_TRUE(writeBytes(journalPath, damaged));
    std::unique_ptr<DiskImage> disk = formattedDisk();
    // The same damage as in the first case, with the same count of records left out, but this mode
    // must not rename or create anything.
    const Recovery out = replay(*disk, nullptr, RecoverLeavesFiles);
    EXPECT_EQ(out.leftOut, 3);
    EXPECT_STREQ(out.keptAs, "");
    EXPECT_EQ(readBytes(journalPath), damaged);
    EXPECT_EQ(namesStarting("disk.img.journal"), std::vector<std::string>{"disk.img.journal"});
}

TEST_F(JournalTest, EveryJournalSetAsideGetsANameOfItsOwn) {
    writeBlock(20, 1);
    crash();
    const std::vector<uint8_t> written = readBytes(journalPath);
    // Someone's own file of the first name is as safe as a journal kept there.
    const std::vector<uint8_t> theirs = {'m', 'i', 'n', 'e'};
    ASSERT_TRUE(writeBytes(image + JournalAsideSuffix, theirs));
    std::vector<std::vector<uint8_t>> found;
    // The seed doubles as the expected number in the name. The plain name is taken by the file
    // above, so the three journals go to -2, -3 and -4.
    for (uint8_t seed = 2; seed <= 4; ++seed) {
        ASSERT_TRUE(
            writeBytes(image, patterned(RawShortImageSize, seed))); // another disk each time
        std::vector<uint8_t> journal = written;
        // Each journal differs from the others in its last byte, so a file that had been
        // overwritten by a later one would be noticed. The header is left intact, and it is what
        // marks the journal as another disk's.
        journal.back() ^= seed; // a journal of its own bytes, its last record torn
        ASSERT_TRUE(writeBytes(journalPath, journal));
        found.push_back(journal);
        std::unique_ptr<DiskImage> disk = formattedDisk();
        const Recovery out = replay(*disk);
        EXPECT_EQ(out.status, RecoveryOtherDisk);
        EXPECT_EQ(std::string(out.keptAs), image + JournalAsideSuffix + "-" + std::to_string(seed));
    }
    EXPECT_EQ(readBytes(image + JournalAsideSuffix), theirs);
    for (uint8_t seed = 2; seed <= 4; ++seed)
        EXPECT_EQ(readBytes(image + JournalAsideSuffix + "-" + std::to_string(seed)),
                  found[seed - 2u]);
    EXPECT_FALSE(fs::exists(journalPath));
}

TEST_F(JournalTest, AppendsWithoutASaveStayBoundedAndTheJournalStillRebuildsTheDisk) {
    // The largest the file can be: the threshold and the one record that passed it.
    const int64_t bound = JournalCompactSize + RecordFixedBytes + 2 * (4 + LongBlockLength);
    std::unique_ptr<DiskImage> expected = formattedDisk();
    int64_t largest = 0;
    bool compactedOnce = false;
    int64_t previous = 0;
    // Kept outside the inner loop because a BlockChange just points at its bytes, which must still
    // be there when append reads them.
    std::vector<uint8_t> bytes[2];
    for (uint32_t sequence = 1; sequence <= 10000; ++sequence) {
        // Changes of one and two blocks, short and long, spread over the disk.
        const int count = sequence % 3 == 0 ? 2 : 1;
        BlockChange change[2];
        for (int i = 0; i < count; ++i) {
            // Sequence 1 goes to block 7, and sequence 3 to blocks 21 and 74. As 7 and 160 share
            // no factor, the whole disk is visited, and the offset of 53 keeps the two blocks of
            // one change apart.
            const int number = static_cast<int>((sequence * 7 + i * 53) % BlockCount);
            // One change can mix lengths: for sequence 9 the first block is short (9 % 5 = 4) and
            // the second long (10 % 5 = 0).
            const int length = (sequence + i) % 5 == 0 ? LongBlockLength : ShortBlockLength;
            bytes[i] = patterned(static_cast<size_t>(length), static_cast<uint8_t>(sequence));
            change[i] = {number, length, bytes[i].data()};
            BlockSlot* slot = blockAt(*expected, number);
            // Keeps the expected disk in step with the journal. A short write leaves the tail of
            // an earlier long one in the slot, which is why the final comparison uses served and
            // not diskBytes.
            std::memcpy(slot->data, bytes[i].data(), static_cast<size_t>(length));
            slot->longBlock = length == LongBlockLength ? 255 : 0;
        }
        ASSERT_EQ(hooked.journal.append(t.unit.diskGeneration, sequence, change, count, error,
                                        sizeof error),
                  0)
            << error;
        const int64_t size = static_cast<int64_t>(fs::file_size(journalPath));
        largest = std::max(largest, size);
        // The file can get smaller between two appends only by being rewritten, so a single drop
        // proves that compaction took place and that the bound was not met by luck.
        compactedOnce = compactedOnce || size < previous;
        previous = size;
    }
    EXPECT_TRUE(compactedOnce);
    EXPECT_LE(largest, bound);
    crash();
    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.status, RecoveryApplied);
    EXPECT_EQ(out.damagedAt, -1);
    EXPECT_EQ(served(*disk), served(*expected));
}

// A limit below what the unsaved blocks take once compacted: the file is
// rewritten when it has doubled since the last rewrite, not at every change.
TEST_F(JournalTest, ASmallLimitIsKeptWithoutARewriteAtEveryChange) {
    crash(); // one journal per image: Windows renames no file over one held open
    // 16384 bytes, while 100 blocks need 257800 bytes of records alone. The limit is thus exceeded
    // even straight after a rewrite, and a rule that looked at the limit alone would rewrite at
    // each append.
    constexpr int64_t limit = 16 << 10;
    constexpr int distinct = 100; // 100 short blocks compact to about 258 KB
    Journal journal;
    // Set before start, so the limit holds from the first record on.
    journal.setCompactSize(limit);
    ASSERT_EQ(journal.bind(image.c_str(), 0, identityOf(image)), 0);
    ASSERT_EQ(journal.start(error, sizeof error), 0) << error;
    std::unique_ptr<DiskImage> expected = formattedDisk();
    uint32_t sequence = 0;
    // Appends one short block under the next sequence number and makes the same change to the
    // expected disk. The seed is the sequence number, so writing a block again gives it new
    // contents.
    const auto change = [&](int number) {
        const std::vector<uint8_t> bytes =
            patterned(ShortBlockLength, static_cast<uint8_t>(++sequence));
        const BlockChange block{number, ShortBlockLength, bytes.data()};
        std::memcpy(blockAt(*expected, number)->data, bytes.data(), ShortBlockLength);
        return journal.append(0, sequence, &block, 1, error, sizeof error);
    };
    int before = durableCallsMade();
    ASSERT_EQ(change(0), 0) << error;
    // The cost of one append that causes no rewrite. Measuring it keeps the limit below valid if
    // the number of calls per append changes.
    const int plain = durableCallsMade() - before; // one record written and synced
    for (int number = 1; number < distinct; ++number)
        ASSERT_EQ(change(number), 0) << error;
    // The header naming disk.img, and a record per block.
    const int64_t compacted = 26 + 8 + distinct * static_cast<int64_t>(BlockRecordBytes);
    int64_t largest = 0;
    before = durableCallsMade();
    constexpr int later = 400;
    // 400 appends go round the 100 blocks four times and add about 1 MB. The compacted size stays
    // near 258 KB, so the file doubles roughly once per round and only a few rewrites are due.
    for (int i = 0; i < later; ++i) {
        ASSERT_EQ(change(i % distinct), 0) << error;
        largest = std::max(largest, static_cast<int64_t>(fs::file_size(journalPath)));
    }
    const int calls = durableCallsMade() - before;
    // A rewrite costs a handful of calls; at most one per doubling keeps the
    // average near a plain append's.
    EXPECT_LE(calls, later * plain * 2) << "rewritten at nearly every change";
    // The file may reach twice its compacted size, 2 x 257834, plus the one record that went over
    // it: 518246 bytes.
    EXPECT_LE(largest, 2 * compacted + static_cast<int64_t>(BlockRecordBytes));
    EXPECT_EQ(journal.stop(false, error, sizeof error), 0) << error;
    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.status, RecoveryApplied);
    EXPECT_EQ(served(*disk), served(*expected));
}

TEST_F(JournalTest, ASaveDropsOnlyTheChangesItsCopyHeldAndNamesTheSavedFile) {
    writeBlock(20, 1);
    writeBlock(21, 2);
    uint32_t copied;
    {
        std::lock_guard<std::mutex> hold(t.unit.diskLock); // where a save takes its copy
        // Everything up to this number is in the save's copy. Number and copy have to be read
        // under the same lock, or a change in between would be dropped though the file lacks it.
        copied = t.unit.changeSequence;
    }
    writeBlock(20, 3); // after the copy: the save does not hold it
    // The save wrote a new image file; the journal now belongs to that one.
    const DiskIdentity before = identityOf(image);
    ASSERT_TRUE(writeBytes(image, patterned(RawShortImageSize, 9)));
    // Drops the records up to the copied number and puts the new file's identity in the header.
    // The second write of block 20 has a higher number and stays, although an earlier write of
    // that block was saved.
    ASSERT_EQ(hooked.journal.saved(copied, identityOf(image), error, sizeof error), 0) << error;
    EXPECT_TRUE(hooked.journal.holdsUnsaved());

    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.status, RecoveryApplied);
    EXPECT_EQ(out.changes, 1);
    EXPECT_EQ(std::vector<uint8_t>(blockAt(*disk, 20)->data, blockAt(*disk, 20)->data + 2560),
              patterned(ShortBlockLength, 3));
    EXPECT_EQ(blockAt(*disk, 21)->data[0], 0) << "a saved change came back";
    // The file as it was before the save is another disk now.
    {
        Journal old;
        ASSERT_EQ(old.bind(image.c_str(), 0, before), 0);
        Recovery stale;
        // Leaves the files alone because the running journal still uses this one; setting it aside
        // would pull it away from the appends below.
        ASSERT_EQ(old.recover(*disk, before, stale, error, sizeof error, RecoverLeavesFiles), 0);
        EXPECT_EQ(stale.status, RecoveryOtherDisk);
    }

    // Appends after the rewrite still land, and a save of everything leaves none.
    writeBlock(22, 4);
    disk = formattedDisk();
    // The second write of block 20, left over from the save, and block 22.
    EXPECT_EQ(replay(*disk).changes, 2);
    {
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        copied = t.unit.changeSequence;
    }
    ASSERT_EQ(hooked.journal.saved(copied, identityOf(image), error, sizeof error), 0) << error;
    EXPECT_FALSE(hooked.journal.holdsUnsaved());
    EXPECT_EQ(replay(*disk).status, RecoveryNothing);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"disk.img", "disk.img.journal"}))
        << "a leftover";
}

// The save has written the image file; the program dies before the journal
// hears of it, so the journal's header still names the file before the save.
TEST_F(JournalTest, ACrashBetweenASaveAndTheJournalsRewriteStillRecovers) {
    someChanges();
    // Filled under the lock together with the sequence number, so the two describe the same
    // moment.
    std::unique_ptr<DiskImage> copy(new DiskImage());
    uint32_t copied;
    {
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        *copy = *t.unit.disk;
        copied = t.unit.changeSequence;
    }
    // Has to come before the image is written. It marks the journal with the disk about to be
    // saved, so the new file can be recognised even if saved is not called.
    ASSERT_EQ(hooked.journal.saving(copied, *copy, error, sizeof error), 0) << error;
    writeBlock(30, 7); // answered while the save writes
    // A rewrite meanwhile (a compaction) keeps the mark.
    ASSERT_EQ(hooked.journal.start(error, sizeof error), 0) << error;
    // Stands for the file a save would write: the blocks one after another, each at its own
    // length. With block 120 long it has 409600 + 1280 = 410880 bytes, which is no raw layout, but
    // recovery looks at the identity alone.
    std::vector<uint8_t> saved;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* b = blockAt(*copy, n);
        saved.insert(saved.end(), b->data, b->data + blockLength(b));
    }
    const std::vector<uint8_t> before = readBytes(image);
    ASSERT_TRUE(writeBytes(image, saved));
    crash();
    const std::vector<uint8_t> written = readBytes(journalPath);

    // Starts from the copy, as a load of the saved file would. The block written during the save
    // is then what replay has to add.
    std::unique_ptr<DiskImage> loaded(new DiskImage(*copy));
    const Recovery out = replay(*loaded);
    EXPECT_EQ(out.status, RecoveryApplied);
    EXPECT_EQ(served(*loaded), servedNow());

    // The image as it was before the save takes the journal as ever; any
    // other disk does not.
    ASSERT_TRUE(writeBytes(journalPath, written));
    ASSERT_TRUE(writeBytes(image, before));
    // The image from before the save has none of the changes, so this replay starts from the
    // formatted disk and has to bring back all of them.
    std::unique_ptr<DiskImage> disk = formattedDisk();
    EXPECT_EQ(replay(*disk).status, RecoveryApplied);
    EXPECT_EQ(served(*disk), servedNow());
    ASSERT_TRUE(writeBytes(journalPath, written));
    ASSERT_TRUE(writeBytes(image, patterned(RawShortImageSize, 8)));
    disk = formattedDisk();
    EXPECT_EQ(replay(*disk).status, RecoveryOtherDisk);
}

TEST_F(JournalTest, ASaveToAnotherFileMovesTheJournalThere) {
    writeBlock(20, 1);
    uint32_t copied;
    {
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        copied = t.unit.changeSequence;
    }
    writeBlock(21, 2);
    const std::string other = dir.file("other.img");
    ASSERT_TRUE(writeBytes(other, patterned(RawLongImageSize, 4)));
    // Moves the journal to the new image's name, with that file's identity, and drops the changes
    // the copy already held. The old journal file must be gone afterwards, or it could be applied
    // to the old image later.
    ASSERT_EQ(
        hooked.journal.retarget(other.c_str(), copied, identityOf(other), error, sizeof error), 0)
        << error;
    EXPECT_FALSE(fs::exists(journalPath));
    // Goes through the unit's hook, so it also shows that appends follow the journal to its new
    // place.
    writeBlock(22, 3);
    crash();
    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery out = replay(*disk, other.c_str());
    EXPECT_EQ(out.status, RecoveryApplied);
    // Blocks 21 and 22. Block 20 was in the copy and therefore belongs to the file, not to the
    // journal.
    EXPECT_EQ(out.changes, 2);
    EXPECT_EQ(blockAt(*disk, 20)->data[0], 0) << "saved with the file";
    EXPECT_EQ(blockAt(*disk, 21)->data[0], patterned(ShortBlockLength, 2)[0]);
    EXPECT_EQ(blockAt(*disk, 22)->data[0], patterned(ShortBlockLength, 3)[0]);
}

TEST_F(JournalTest, RecoveredChangesStayInTheJournalUntilSaved) {
    someChanges();
    crash();
    const DiskIdentity found = identityOf(image);
    Journal next;
    // Bound to generation 7, which the append with generation 6 at the end of this test is
    // measured against.
    ASSERT_EQ(next.bind(image.c_str(), 7, found), 0);
    std::unique_ptr<DiskImage> disk = formattedDisk();
    Recovery out;
    ASSERT_EQ(next.recover(*disk, found, out, error, sizeof error), 0) << error;
    ASSERT_EQ(out.changes, 5);
    // A start whose save failed: the journal is rewritten with what was recovered.
    ASSERT_EQ(next.start(error, sizeof error), 0) << error;
    // Recovered changes count as unsaved until a save is reported. If start dropped them, a second
    // crash before the save would lose them.
    EXPECT_TRUE(next.holdsUnsaved());
    std::unique_ptr<DiskImage> again = formattedDisk();
    // A change whose blocks all changed again later is no longer a change of its own: the
    // rename's directory block was changed again by the delete.
    EXPECT_EQ(replay(*again).changes, 4);
    EXPECT_EQ(served(*again), served(*disk));
    // Declined or saved: nothing is kept.
    next.forgetRecovered();
    ASSERT_EQ(next.start(error, sizeof error), 0) << error;
    EXPECT_EQ(replay(*again).status, RecoveryNothing);
    // A change of a disk replaced since (another generation) is not journaled.
    const uint8_t bytes[ShortBlockLength] = {1};
    const BlockChange change{30, ShortBlockLength, bytes};
    // Reports success although nothing is stored, since the change belongs to a disk that is no
    // longer served. The next check tells the two apart.
    ASSERT_EQ(next.append(6, 1, &change, 1, error, sizeof error), 0);
    EXPECT_FALSE(next.holdsUnsaved());
    // With true the file is removed as well; the crash helper passes false to keep it.
    ASSERT_EQ(next.stop(true, error, sizeof error), 0) << error;
    EXPECT_FALSE(fs::exists(journalPath));
}

TEST_F(JournalTest, NoJournalOrOneWithoutChangesIsNothingToDoWhicheverDiskItNames) {
    std::unique_ptr<DiskImage> copy = formattedDisk();
    blockAt(*copy, 5)->data[0] = 1; // a save of some other disk than the one found below
    // Adds a save's mark without any change, so the file is more than a bare header and still
    // holds nothing to recover.
    ASSERT_EQ(hooked.journal.saving(0, *copy, error, sizeof error), 0) << error;
    crash();
    const std::vector<uint8_t> unchanged = readBytes(journalPath); // a header and a save's mark
    std::unique_ptr<DiskImage> disk = formattedDisk();
    EXPECT_EQ(replay(*disk).status, RecoveryNothing);
    // Another disk in the image's place: nothing to lose, so nothing kept aside.
    ASSERT_TRUE(writeBytes(image, patterned(RawShortImageSize, 6)));
    const Recovery out = replay(*disk);
    // Nothing to do wins over another disk: with no changes inside there is no reason to set the
    // journal aside.
    EXPECT_EQ(out.status, RecoveryNothing);
    EXPECT_STREQ(out.keptAs, "");
    EXPECT_EQ(readBytes(journalPath), unchanged);
    fs::remove(journalPath);
    EXPECT_EQ(replay(*disk).status, RecoveryNothing);
    ASSERT_TRUE(writeBytes(journalPath, {})); // cut before its header was written
    EXPECT_EQ(replay(*disk).status, RecoveryNothing);
    EXPECT_EQ(diskBytes(*disk), diskBytes(*formattedDisk()));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"disk.img", "disk.img.journal"}));
}

TEST_F(JournalTest, AJournalKeptAsideIsAppliedByHandToAnyImageByTheSameRule) {
    someChanges();
    const std::vector<uint8_t> changed = servedNow();
    crash();
    ASSERT_TRUE(writeBytes(image, patterned(RawShortImageSize, 5))); // another disk now
    // The refused recovery leaves this disk formatted, so it can serve as the baseline for
    // applying the journal by hand.
    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery set = replay(*disk);
    ASSERT_EQ(set.status, RecoveryOtherDisk);
    const std::vector<uint8_t> kept = readBytes(set.keptAs);

    Recovery out;
    // Takes a path and a disk but no identity, so the refusal above does not stand in the way;
    // picking the right image is up to the caller.
    ASSERT_EQ(applyJournal(set.keptAs, *disk, out, error, sizeof error), 0) << error;
    EXPECT_EQ(out.status, RecoveryApplied);
    EXPECT_EQ(out.changes, 5);
    EXPECT_EQ(served(*disk), changed);
    EXPECT_EQ(readBytes(set.keptAs), kept) << "the journal is left as it is";
    EXPECT_EQ(namesStarting("disk.img.journal"),
              std::vector<std::string>{"disk.img.journal.not-applied"});

    // Damage stops it where recovery stops; no journal at all is a failure with the path.
    std::vector<uint8_t> damaged = kept;
    damaged[kept.size() - 100] ^= 1; // the last record: DeleteProgram's directory block
    const std::string copy = dir.file("copy.journal");
    ASSERT_TRUE(writeBytes(copy, damaged));
    disk = formattedDisk();
    ASSERT_EQ(applyJournal(copy.c_str(), *disk, out, error, sizeof error), 0) << error;
    // The first four of the five changes. The damaged one was the last, so nothing intact follows
    // it and it counts as ignored bytes.
    EXPECT_EQ(out.changes, 4);
    EXPECT_GT(out.ignoredBytes, 0);
    EXPECT_STREQ(out.keptAs, "");
    EXPECT_EQ(readBytes(copy), damaged);
    EXPECT_NE(applyJournal(dir.file("none.journal").c_str(), *disk, out, error, sizeof error), 0);
    EXPECT_NE(std::string(error).find("none.journal"), std::string::npos) << error;
}

// Every file-system call of the journal failing in turn: each append that
// reported success is recovered, and each failure says why.
TEST_F(JournalTest, NoReportedAppendIsLostWhicheverCallFails) {
    crash(); // one journal per image: Windows renames no file over one held open
    // Makes six appends with the durable call numbered failAt failing, or none for 0. It collects
    // the blocks whose append reported success and returns the number of calls made.
    const auto run = [&](int failAt, std::vector<int>& replied, int& failures) {
        Journal journal;
        EXPECT_EQ(journal.bind(image.c_str(), 0, identityOf(image)), 0);
        EXPECT_EQ(journal.start(error, sizeof error), 0) << error;
        // Counting starts after bind and start, so failAt points at a call made by an append and
        // not at one that sets the journal up.
        const int before = durableCallsMade();
        durableFailAt(failAt);
        std::vector<uint8_t> bytes[6];
        for (int i = 0; i < 6; ++i) {
            bytes[i] = patterned(ShortBlockLength, static_cast<uint8_t>(40 + i));
            const BlockChange change{40 + i, ShortBlockLength, bytes[i].data()};
            char why[JournalErrorSize] = "";
            if (journal.append(0, static_cast<uint32_t>(i + 1), &change, 1, why, sizeof why) == 0) {
                // The block's number is also its pattern's seed, so the check after the replay
                // needs nothing but the number.
                replied.push_back(40 + i);
            } else {
                ++failures;
                EXPECT_STRNE(why, "") << "call " << failAt;
            }
        }
        // Switched off before the stop, and in time for the replay, so that an unused failure
        // cannot strike there.
        durableFailAt(0);
        const int calls = durableCallsMade() - before;
        EXPECT_EQ(journal.stop(false, error, sizeof error), 0) << error;
        return calls;
    };
    std::vector<int> replied;
    int failures = 0;
    // A run without failures gives the number of calls, which then sets the range of the loop
    // below.
    const int calls = run(0, replied, failures);
    ASSERT_EQ(failures, 0);
    ASSERT_GT(calls, 0);
    int everyFailure = 0;
    for (int failAt = 1; failAt <= calls; ++failAt) {
        replied.clear();
        failures = 0;
        run(failAt, replied, failures);
        everyFailure += failures;
        std::unique_ptr<DiskImage> disk = formattedDisk();
        replay(*disk);
        // Checks one direction only: a block that was reported as stored must be there. A block
        // whose append failed may have reached the file or not, and neither is an error.
        for (int number : replied)
            EXPECT_EQ(std::vector<uint8_t>(blockAt(*disk, number)->data,
                                           blockAt(*disk, number)->data + ShortBlockLength),
                      patterned(ShortBlockLength, static_cast<uint8_t>(number)))
                << "call " << failAt << ": block " << number << " replied but lost";
    }
    // Keeps the test from passing emptily: if the forced failures were not felt, all appends would
    // succeed and the loop above would prove nothing.
    EXPECT_GE(everyFailure, calls / 2) << "the failures did not reach the journal";
}

TEST_F(JournalTest, ALargeJournalIsReadInPieces) {
    writeBlock(20, 1);
    crash();
    const std::vector<uint8_t> one = readBytes(journalPath);
    // What is left in front of the single record, so the record can be copied from there.
    const size_t header = one.size() - BlockRecordBytes;
    {
        // 64 MiB of the same record, written a record at a time.
        std::ofstream out(journalPath, std::ios::binary | std::ios::app);
        for (size_t size = one.size(); size < (size_t(64) << 20); size += BlockRecordBytes)
            out.write(reinterpret_cast<const char*>(one.data() + header), BlockRecordBytes);
        // Makes sure the data was written, and the end of the block closes the file before it is
        // read back.
        ASSERT_TRUE(out.flush());
    }
    std::unique_ptr<DiskImage> disk = formattedDisk();
    // Asked for after the disk is allocated, so that the difference below covers the replay and
    // not the setup. A negative figure means the system gives none.
    const long before = peakMemoryKiB(true);
    if (before < 0)
        GTEST_SKIP() << "no peak memory figure on this system";
    const Recovery out = replay(*disk);
    const long rise = peakMemoryKiB(false) - before;
    EXPECT_EQ(out.status, RecoveryApplied);
    // The file holds 26032 copies: 34 + 26032 x 2578 is the first size to reach 64 MiB. Repeats of
    // one record count as separate changes.
    EXPECT_GT(out.changes, 26000);
    // The allowance of 16 MiB is a quarter of the file, so reading it in one go would exceed it
    // while reading piece by piece stays well below.
    EXPECT_LT(rise, 16 * 1024) << "recovering 64 MiB raised the peak by " << rise << " KiB";
}

} // namespace
