// The write journal on real files: durable before the reply, replay after a crash, torn and foreign
// journals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/journal.h"
#include "support/unit_fixture.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

std::vector<uint8_t> diskBytes(const DiskImage& disk) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&disk);
    return std::vector<uint8_t>(bytes, bytes + sizeof disk);
}

// Only what a saved image keeps: each block's bytes at its length, and the length.
std::vector<uint8_t> served(const DiskImage& disk) {
    std::vector<uint8_t> out;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* b = blockAt(disk, n);
        out.push_back(b->longBlock ? 1 : 0);
        out.insert(out.end(), b->data, b->data + blockLength(b));
    }
    return out;
}

std::unique_ptr<DiskImage> formattedDisk() {
    std::unique_ptr<DiskImage> disk(new DiskImage());
    for (int n = 0; n < BlockCount; ++n)
        formatBlock(*disk, n);
    return disk;
}

// The service's hook: the journal takes the change; what the line held then is noted.
struct Hooked {
    Journal journal;
    RecordingSink* sink = nullptr;
    std::vector<size_t> bytesOnLineAtAppend;
    static int durable(void* context, uint32_t generation, uint32_t sequence,
                       const BlockChange* blocks, int count) {
        auto* self = static_cast<Hooked*>(context);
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
        t.loadFormatted();
        ASSERT_EQ(hooked.journal.bind(image.c_str(), t.unit.diskGeneration), 0);
        ASSERT_EQ(hooked.journal.start(error, sizeof error), 0) << error;
        hooked.sink = &t.sink;
        t.unit.durable = Hooked::durable;
        t.unit.durableContext = &hooked;
    }

    // Replays the journal file as a fresh start would, onto a formatted disk.
    Recovery replay(DiskImage& disk, const char* imagePath = nullptr) {
        Journal fresh;
        EXPECT_EQ(fresh.bind(imagePath != nullptr ? imagePath : image.c_str(), 0), 0);
        Recovery out;
        EXPECT_EQ(fresh.recover(disk, out, error, sizeof error), 0) << error;
        if (out.status == RecoveryOtherImage || out.status == RecoveryDamaged) {
            EXPECT_EQ(fresh.setAside(error, sizeof error), 0) << error;
        }
        return out;
    }

    void someChanges() {
        ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
        ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("BETA", 2, 20))[6], WriteProgram);
        std::vector<uint8_t> longWrite = blockDesignation("120");
        const std::vector<uint8_t> content = patterned(LongBlockLength, 5);
        longWrite.insert(longWrite.end(), content.begin(), content.end());
        ASSERT_EQ(t.exchange(WriteBlock, longWrite)[6], WriteBlock);
        std::vector<uint8_t> rename = name15("ALPHA");
        const std::vector<uint8_t> to = name15("GAMMA");
        rename.insert(rename.end(), to.begin(), to.end());
        ASSERT_EQ(t.exchange(RenameProgram, rename)[6], RenameProgram);
        ASSERT_EQ(t.exchange(DeleteProgram, name15("BETA"))[6], DeleteProgram);
    }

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

    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.status, RecoveryApplied);
    EXPECT_EQ(out.changes, 5);
    EXPECT_EQ(out.ignoredBytes, 0u);
    std::lock_guard<std::mutex> hold(t.unit.diskLock);
    EXPECT_EQ(served(*disk), served(*t.unit.disk));
}

TEST_F(JournalTest, RequestsThatChangeNothingWriteNothing) {
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
    const size_t size = readBytes(journalPath).size();
    std::vector<uint8_t> shortWrite = blockDesignation("012");
    shortWrite.resize(100); // a length WriteBlock does not take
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
    EXPECT_EQ(hooked.bytesOnLineAtAppend.size(), 1u);
    EXPECT_EQ(readBytes(journalPath).size(), size);
}

TEST_F(JournalTest, FormatMakesEachBlockDurableBeforeItsReply) {
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
    t.exchange(Format, {});
    ASSERT_EQ(hooked.bytesOnLineAtAppend.size(), 1u + BlockCount);
    std::unique_ptr<DiskImage> disk = formattedDisk();
    std::memset(blockAt(*disk, 4)->data, 0x55, 100); // replay must wipe it again
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.changes, 1 + BlockCount);
    EXPECT_EQ(diskBytes(*disk), diskBytes(*formattedDisk()));
}

TEST_F(JournalTest, ATornOrDamagedLastRecordIsIgnoredAndTheOthersApplied) {
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
    std::unique_ptr<DiskImage> afterFirst = formattedDisk();
    replay(*afterFirst);
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("BETA", 2, 20))[6], WriteProgram);
    ASSERT_EQ(hooked.journal.stop(false, error, sizeof error), 0); // as a crash leaves it
    const std::vector<uint8_t> whole = readBytes(journalPath);
    // WriteProgram's record: 14 fixed bytes, two blocks of 4 + 2560.
    const size_t recordSize = 14 + 2 * (4 + 2560);
    struct Case {
        const char* what;
        size_t cut;  // bytes cut off the end
        long flipAt; // counted back from the end; -1 none
    };
    const Case cases[] = {
        {"one byte short", 1, -1},
        {"cut in the second block", 2000, -1},
        {"only its first byte", recordSize - 1, -1},
        {"a flipped bit in its data", 0, 3000},
        {"a flipped bit in its CRC", 0, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> damaged(whole.begin(), whole.end() - static_cast<long>(c.cut));
        if (c.flipAt >= 0)
            damaged[damaged.size() - static_cast<size_t>(c.flipAt)] ^= 0x10;
        ASSERT_TRUE(writeBytes(journalPath, damaged));
        std::unique_ptr<DiskImage> disk = formattedDisk();
        const Recovery out = replay(*disk);
        EXPECT_EQ(out.status, RecoveryApplied) << c.what;
        EXPECT_EQ(out.changes, 1) << c.what;
        EXPECT_EQ(out.ignoredBytes, recordSize - c.cut) << c.what;
        EXPECT_EQ(diskBytes(*disk), diskBytes(*afterFirst)) << c.what;
    }
}

TEST_F(JournalTest, AJournalOfAnotherImageOrNoJournalAtAllIsSetAsideUnapplied) {
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
    const std::vector<uint8_t> written = readBytes(journalPath);
    const std::string other = dir.file("other.img");
    const std::string aside = other + JournalAsideSuffix;
    ASSERT_TRUE(writeBytes(other + JournalSuffix, written));

    std::unique_ptr<DiskImage> disk = formattedDisk();
    Recovery out = replay(*disk, other.c_str());
    EXPECT_EQ(out.status, RecoveryOtherImage);
    EXPECT_STREQ(out.otherImage, "disk.img");
    EXPECT_EQ(diskBytes(*disk), diskBytes(*formattedDisk()));
    EXPECT_EQ(readBytes(aside), written) << "the other image's journal is kept";
    EXPECT_FALSE(fs::exists(other + JournalSuffix));

    std::vector<uint8_t> garbage = written;
    garbage[3] ^= 1;
    ASSERT_TRUE(writeBytes(other + JournalSuffix, garbage));
    out = replay(*disk, other.c_str());
    EXPECT_EQ(out.status, RecoveryDamaged);
    EXPECT_EQ(readBytes(aside), garbage);
    EXPECT_EQ(diskBytes(*disk), diskBytes(*formattedDisk()));

    // No journal, and an empty one (cut before its header was written): nothing to do.
    fs::remove(other + JournalSuffix);
    EXPECT_EQ(replay(*disk, other.c_str()).status, RecoveryNothing);
    ASSERT_TRUE(writeBytes(other + JournalSuffix, {}));
    EXPECT_EQ(replay(*disk, other.c_str()).status, RecoveryNothing);
}

TEST_F(JournalTest, ASaveDropsOnlyTheChangesItsCopyHeld) {
    const auto writeBlock = [&](const char* digits, uint8_t seed) {
        std::vector<uint8_t> data = blockDesignation(digits);
        const std::vector<uint8_t> content = patterned(ShortBlockLength, seed);
        data.insert(data.end(), content.begin(), content.end());
        ASSERT_EQ(t.exchange(WriteBlock, data)[6], WriteBlock);
    };
    writeBlock("020", 1);
    writeBlock("021", 2);
    uint32_t copied;
    {
        std::lock_guard<std::mutex> hold(t.unit.diskLock); // where a save takes its copy
        copied = t.unit.changeSequence;
    }
    writeBlock("020", 3); // after the copy: the save does not hold it
    ASSERT_EQ(hooked.journal.saved(copied, error, sizeof error), 0) << error;
    EXPECT_TRUE(hooked.journal.holdsUnsaved());

    std::unique_ptr<DiskImage> disk = formattedDisk();
    const Recovery out = replay(*disk);
    EXPECT_EQ(out.changes, 1);
    EXPECT_EQ(std::vector<uint8_t>(blockAt(*disk, 20)->data, blockAt(*disk, 20)->data + 2560),
              patterned(ShortBlockLength, 3));
    EXPECT_EQ(blockAt(*disk, 21)->data[0], 0) << "a saved change came back";

    // Appends after the rewrite still land, and a save of everything leaves none.
    writeBlock("022", 4);
    disk = formattedDisk();
    EXPECT_EQ(replay(*disk).changes, 2);
    {
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        copied = t.unit.changeSequence;
    }
    ASSERT_EQ(hooked.journal.saved(copied, error, sizeof error), 0) << error;
    EXPECT_FALSE(hooked.journal.holdsUnsaved());
    EXPECT_EQ(replay(*disk).status, RecoveryNothing);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"disk.img.journal"})) << "a leftover";
}

TEST_F(JournalTest, RecoveredChangesStayInTheJournalUntilSaved) {
    someChanges();
    ASSERT_EQ(hooked.journal.stop(false, error, sizeof error), 0); // as a crash leaves it
    Journal next;
    ASSERT_EQ(next.bind(image.c_str(), 7), 0);
    std::unique_ptr<DiskImage> disk = formattedDisk();
    Recovery out;
    ASSERT_EQ(next.recover(*disk, out, error, sizeof error), 0) << error;
    ASSERT_EQ(out.changes, 5);
    // A start whose save failed: the journal is rewritten with what was recovered.
    ASSERT_EQ(next.start(error, sizeof error), 0) << error;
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
    ASSERT_EQ(next.append(6, 1, &change, 1, error, sizeof error), 0);
    EXPECT_FALSE(next.holdsUnsaved());
    ASSERT_EQ(next.stop(true, error, sizeof error), 0) << error;
    EXPECT_FALSE(fs::exists(journalPath));
}

// Faults of the journal as it was, each shown first by its test.

TEST_F(JournalTest, F4ABackupCopiedOverTheImageDoesNotTakeTheOldJournal) {
    ASSERT_TRUE(writeBytes(image, std::vector<uint8_t>(RawShortImageSize, 0)));
    ASSERT_EQ(t.exchange(WriteProgram, writeProgramData("ALPHA", 1, 10))[6], WriteProgram);
    ASSERT_EQ(hooked.journal.stop(false, error, sizeof error), 0);
    // An older backup, or a fresh blank image of the other layout, now has the name.
    for (long size : {RawShortImageSize, RawLongImageSize}) {
        ASSERT_TRUE(writeBytes(image, patterned(static_cast<size_t>(size), 3)));
        std::unique_ptr<DiskImage> disk = formattedDisk();
        Journal fresh;
        ASSERT_EQ(fresh.bind(image.c_str(), 0), 0);
        Recovery out;
        ASSERT_EQ(fresh.recover(*disk, out, error, sizeof error), 0) << error;
        EXPECT_NE(out.status, RecoveryApplied) << size << ": another disk took the journal";
        EXPECT_EQ(diskBytes(*disk), diskBytes(*formattedDisk())) << size;
    }
}

TEST_F(JournalTest, F5IntactRecordsAfterADamagedOneAreKeptAndNotCalledACutLastRecord) {
    for (uint8_t seed : {1, 2, 3}) {
        std::vector<uint8_t> data = blockDesignation("020");
        const std::vector<uint8_t> content = patterned(ShortBlockLength, seed);
        data.insert(data.end(), content.begin(), content.end());
        ASSERT_EQ(t.exchange(WriteBlock, data)[6], WriteBlock);
    }
    ASSERT_EQ(hooked.journal.stop(false, error, sizeof error), 0);
    std::vector<uint8_t> original = readBytes(journalPath);
    const size_t record = 14 + 4 + ShortBlockLength;
    original[original.size() - record - 100] ^= 0x01; // in the second record
    ASSERT_TRUE(writeBytes(journalPath, original));
    Journal next;
    ASSERT_EQ(next.bind(image.c_str(), 0), 0);
    std::unique_ptr<DiskImage> disk = formattedDisk();
    Recovery out;
    ASSERT_EQ(next.recover(*disk, out, error, sizeof error), 0) << error;
    EXPECT_EQ(out.changes, 1);
    ASSERT_EQ(next.start(error, sizeof error), 0) << error;
    bool kept = false;
    for (const std::string& name : dir.names())
        kept = kept || readBytes(dir.file(name.c_str())) == original;
    EXPECT_TRUE(kept) << "the replied third change is gone from every file";
}

TEST_F(JournalTest, F5ASecondJournalSetAsideKeepsTheFirst) {
    const std::string other = dir.file("other.img");
    std::vector<std::vector<uint8_t>> journals;
    for (uint8_t seed : {1, 2}) {
        std::vector<uint8_t> foreign = {'V', 'V', 'J', 'R', 'N', 'L', '0', '1', 1, 0, 'x'};
        foreign.push_back(seed);
        journals.push_back(foreign);
        ASSERT_TRUE(writeBytes(other + JournalSuffix, foreign));
        std::unique_ptr<DiskImage> disk = formattedDisk();
        replay(*disk, other.c_str());
    }
    std::vector<std::vector<uint8_t>> kept;
    for (const std::string& name : dir.names())
        if (name.rfind("other.img.journal.not-applied", 0) == 0)
            kept.push_back(readBytes(dir.file(name.c_str())));
    EXPECT_EQ(kept.size(), 2u);
}

TEST_F(JournalTest, F8AppendsWithoutASaveKeepTheJournalBounded) {
    const uint8_t bytes[ShortBlockLength] = {7};
    for (uint32_t sequence = 1; sequence <= 10000; ++sequence) {
        const BlockChange change{static_cast<int>(20 + sequence % 30), ShortBlockLength, bytes};
        ASSERT_EQ(
            hooked.journal.append(t.unit.diskGeneration, sequence, &change, 1, error, sizeof error),
            0)
            << error;
    }
    EXPECT_LT(readBytes(journalPath).size(), size_t(5) << 20);
}

} // namespace
