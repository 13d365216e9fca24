// The keeping layer on real files: what it opens, a save failing at each of its file-system calls,
// and a journal whose changes the operator declines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/journal.h"
#include "keeping/disk_keeper.h"
#include "platform/durable_file.h"
#include "service/image_file.h"
#include "support/unit_fixture.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

constexpr size_t ShortImage = 409600;

// What the keeper says, kept for the test; the recovery question answered as told.
struct Words : KeeperShell {
    std::vector<std::string> status, notes, warnings;
    bool answer = true;
    int questions = 0;
    std::string question;
    void showStatus(const char* text) override { status.push_back(text); }
    void note(const char* text) override { notes.push_back(text); }
    void warn(const char* text) override { warnings.push_back(text); }
    bool ask(const char* text, bool) override {
        ++questions;
        question = text;
        return answer;
    }
    bool warned(const std::string& part) const {
        for (const std::string& w : warnings)
            if (w.find(part) != std::string::npos)
                return true;
        return false;
    }
};

class DiskKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        image = dir.file("disk.img");
        ASSERT_TRUE(writeBytes(image, patterned(ShortImage, 3)));
        settings.holder = "disk_keeper_test";
        settings.makeBackups = false;
        settings.scratch = dir.file("scratch.arburgfd");
    }

    TempDir dir{"disk-keeper-test"};
    std::string image;
    KeepSettings settings;
    Unit unit;
    Words words;
};

TEST_F(DiskKeeperTest, OpensOnlyARegularFile) {
    struct Case {
        const char* what;
        std::string path;
        int result;
        const char* told;
    };
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    const std::string junk = dir.file("junk.img");
    ASSERT_TRUE(writeBytes(junk, patterned(1000, 1)));
    const std::vector<Case> cases = {
        {"missing", dir.file("absent.img"), KeepMissing, "absent.img: no such file"},
        {"a folder", folder, KeepNotRegular, "not a regular file but a folder"},
        {"not an image", junk, KeepUnreadable, "1000 bytes, and a raw image has"},
        {"an image", image, KeepOk, nullptr},
    };
    for (const Case& c : cases) {
        DiskKeeper keeper(unit, words);
        words.warnings.clear();
        EXPECT_EQ(keeper.open(c.path.c_str(), settings), c.result) << c.what;
        if (c.told != nullptr)
            EXPECT_TRUE(words.warned(c.told)) << c.what;
        EXPECT_EQ(keeper.locked(), c.result == KeepOk) << c.what;
    }
}

// A save that fails at any of its file-system calls says why and leaves the image whole, old or
// new; the changes stay pending until a save holds them.
TEST_F(DiskKeeperTest, ASaveFailingAtEachCallIsReportedAndLosesNothing) {
    DiskKeeper keeper(unit, words);
    ASSERT_EQ(keeper.open(image.c_str(), settings), KeepOk);
    ASSERT_EQ(keeper.startJournal(), KeepOk);
    serveDisk(unit);
    const std::vector<uint8_t> old = readBytes(image);

    changeBlock(unit, 30, 0x11);
    durableFailAt(0);
    const int before = durableCallsMade();
    ASSERT_TRUE(keeper.save()) << keeper.reason();
    const int calls = durableCallsMade() - before;
    ASSERT_GT(calls, 3);
    std::vector<uint8_t> saved = readBytes(image);
    EXPECT_EQ(saved, rawOf(unit));

    for (int n = 1; n <= calls; ++n) {
        changeBlock(unit, 30 + n % 50, static_cast<uint8_t>(n));
        const std::vector<uint8_t> wanted = rawOf(unit);
        durableFailAt(n);
        const bool ok = keeper.save();
        durableFailAt(0);
        const std::vector<uint8_t> now = readBytes(image);
        EXPECT_TRUE(now == saved || now == wanted) << "call " << n << ": a torn image";
        if (ok) {
            EXPECT_EQ(now, wanted) << "call " << n;
        } else {
            EXPECT_STRNE(keeper.reason(), "") << "call " << n << ": a failure without a reason";
            EXPECT_TRUE(keeper.pending()) << "call " << n;
            ASSERT_TRUE(keeper.save()) << "call " << n << ": " << keeper.reason();
            EXPECT_EQ(readBytes(image), wanted) << "call " << n;
        }
        saved = readBytes(image);
        EXPECT_FALSE(keeper.pending()) << "call " << n;
    }
    keeper.close();
    // Nothing of the saves stays beside the image, and no journal once all is saved.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"disk.img", "scratch.arburgfd"}));
    EXPECT_NE(readBytes(image), old);
}

// Declined changes are not applied and not deleted: the journal is kept aside as it was.
TEST_F(DiskKeeperTest, ADeclinedRecoveryKeepsTheJournalAside) {
    std::vector<uint8_t> journal;
    {
        DiskKeeper first(unit, words);
        ASSERT_EQ(first.open(image.c_str(), settings), KeepOk);
        ASSERT_EQ(first.startJournal(), KeepOk);
        serveDisk(unit);
        changeBlock(unit, 40, 0x44);
        uint8_t copy[ShortBlockLength];
        {
            std::lock_guard<std::mutex> hold(unit.diskLock);
            std::memcpy(copy, blockAt(*unit.disk, 40)->data, ShortBlockLength);
        }
        const BlockChange change{40, ShortBlockLength, copy};
        ASSERT_EQ(unit.durable(unit.durableContext, unit.diskGeneration, 1, &change, 1), 0);
        journal = readBytes(image + JournalSuffix);
        // The program ends without saving (a crash): the journal stays.
        unit.durable = nullptr;
    }
    ASSERT_FALSE(journal.empty());
    Unit again;
    words.answer = false;
    DiskKeeper second(again, words);
    ASSERT_EQ(second.open(image.c_str(), settings), KeepOk);
    EXPECT_EQ(words.questions, 1);
    EXPECT_EQ(second.recovered(), 0);
    EXPECT_EQ(rawOf(again), patterned(ShortImage, 3)) << "a declined change was applied";
    EXPECT_EQ(readBytes(image + JournalSuffix + ".not-applied"), journal);
    // The question came before "Loading done...", which ends the open.
    ASSERT_FALSE(words.status.empty());
    EXPECT_EQ(words.status.back(), "Loading done...");
}

} // namespace
