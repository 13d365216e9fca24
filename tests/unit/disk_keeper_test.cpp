// The keeping layer on real files and locks, natively and under Wine: what it opens, a save
// failing at each of its file-system calls, declined and damaged journals, an image dropped again,
// a claim refused before anything is taken away, changes given up, rescue names, Save As.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/journal.h"
#include "keeping/disk_keeper.h"
#include "platform/durable_file.h"
#include "platform/image_lock.h"
#include "service/image_file.h"
#include "support/unit_fixture.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

// The size of a raw image in which all 160 blocks are 2560 bytes long.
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
    // The second argument, the answer for a front end that can't ask, is ignored here: this shell
    // answers every question with answer. RecordingShell does use it.
    bool ask(const char* text, bool) override {
        ++questions;
        question = text;
        return answer;
    }
    // Looks for part anywhere in the warnings gathered so far, so a test that opens several images
    // clears warnings between them.
    bool warned(const std::string& part) const {
        for (const std::string& w : warnings)
            if (w.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Each test gets its own folder holding a short raw image, and a unit that no keeper has touched.
// The keepers are locals of the tests, so they end before the unit and the shell they refer to.
class DiskKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        image = dir.file("disk.img");
        ASSERT_TRUE(writeBytes(image, patterned(ShortImage, 3)));
        settings.holder = "disk_keeper_test";
        // Without backups the folder holds just the image, the scratch file and whatever the
        // keeper leaves, which lets a test compare the whole list of names.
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
        {"not an image", junk, KeepUnreadable,
         "junk.img: no format of this library recognises it (1000 bytes; a raw image has"},
        {"an image", image, KeepOk, nullptr},
    };
    for (const Case& c : cases) {
        DiskKeeper keeper(unit, words);
        words.warnings.clear();
        EXPECT_EQ(keeper.open(c.path.c_str(), settings), c.result) << c.what;
        if (c.told != nullptr) {
            EXPECT_TRUE(words.warned(c.told)) << c.what;
        }
        EXPECT_EQ(keeper.locked(), c.result == KeepOk) << c.what;
    }
}

// A journal's path that holds a folder or a FIFO can never take the journal: refused as such,
// for good, and left as it is; a read of the image that the disk fails may pass, and says so.
TEST_F(DiskKeeperTest, AJournalThatIsNoFileIsRefusedAndAnImageTheDiskFailsIsAnIoFailure) {
    const std::string journal = image + JournalSuffix;
    fs::create_directory(journal);
    {
        DiskKeeper keeper(unit, words);
        EXPECT_EQ(keeper.open(image.c_str(), settings), KeepNotRegular);
        EXPECT_TRUE(words.warned("disk.img.journal: not a regular file but a folder, so the "
                                 "journal of " +
                                 image + " cannot be kept there; move it away"));
        EXPECT_FALSE(keeper.locked());
    }
    EXPECT_TRUE(fs::is_directory(journal));
    fs::remove(journal);
    // Reading this process's memory at offset 0, where nothing is mapped, fails with EIO.
    const char* failing = "/proc/self/mem";
    if (!fs::exists(failing))
        GTEST_SKIP() << "no " << failing << " on this system";
    words.warnings.clear();
    DiskKeeper keeper(unit, words);
    settings.readOnly = true; // no lock and no journal beside a file of /proc
    EXPECT_EQ(keeper.open(failing, settings), KeepIoFailed);
    EXPECT_TRUE(words.warned("reading /proc/self/mem: ")) << words.warnings.size();
}

// A save that fails at any of its file-system calls says why and leaves the image whole, old or
// new; the changes stay pending until a save holds them.
TEST_F(DiskKeeperTest, ASaveFailingAtEachCallIsReportedAndLosesNothing) {
    DiskKeeper keeper(unit, words);
    ASSERT_EQ(keeper.open(image.c_str(), settings), KeepOk);
    ASSERT_EQ(keeper.startJournal(), KeepOk);
    serveDisk(unit);
    // Kept for the last check, which would catch saves that report success but write nothing.
    const std::vector<uint8_t> old = readBytes(image);

    changeBlock(unit, 30, 0x11);
    // 0 disarms the failure. This clean save counts the file-system calls that one save makes, and
    // that count becomes the range of the loop below.
    durableFailAt(0);
    const int before = durableCallsMade();
    ASSERT_TRUE(keeper.save()) << keeper.reason();
    const int calls = durableCallsMade() - before;
    // Keeps the loop from passing without having tested anything, should the calls no longer be
    // counted.
    ASSERT_GT(calls, 3);
    std::vector<uint8_t> saved = readBytes(image);
    EXPECT_EQ(saved, rawOf(unit));

    // Round n makes the nth call of the save fail. The block changed lies between 30 and 79, and
    // the image wanted is taken from memory before the save is tried.
    for (int n = 1; n <= calls; ++n) {
        changeBlock(unit, 30 + n % 50, static_cast<uint8_t>(n));
        const std::vector<uint8_t> wanted = rawOf(unit);
        durableFailAt(n);
        const bool ok = keeper.save();
        // Disarmed before anything else, so that the second save below runs without a planned
        // failure.
        durableFailAt(0);
        const std::vector<uint8_t> now = readBytes(image);
        EXPECT_TRUE(now == saved || now == wanted) << "call " << n << ": a torn image";
        // A save may still succeed although one of its calls failed; then the new image must be in
        // place, not the old one.
        if (ok) {
            EXPECT_EQ(now, wanted) << "call " << n;
        } else {
            EXPECT_STRNE(keeper.reason(), "") << "call " << n << ": a failure without a reason";
            EXPECT_TRUE(keeper.pending()) << "call " << n;
            // The retry is given no new change, so it can only write what the failed save left
            // pending.
            ASSERT_TRUE(keeper.save()) << "call " << n << ": " << keeper.reason();
            EXPECT_EQ(readBytes(image), wanted) << "call " << n;
        }
        // What is on disk now is the old image of the next round.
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
        // The block is copied under diskLock and the lock is given up before the journal is
        // called. change refers to copy, which therefore has to outlive the call.
        uint8_t copy[ShortBlockLength];
        {
            std::lock_guard<std::mutex> hold(unit.diskLock);
            std::memcpy(copy, blockAt(*unit.disk, 40)->data, ShortBlockLength);
        }
        const BlockChange change{40, ShortBlockLength, copy};
        // Calls the journal hook directly, in place of the command worker. Once it returns 0 the
        // change must be in the journal file, which is read on the next line.
        ASSERT_EQ(unit.durable(unit.durableContext, unit.diskGeneration, 1, &change, 1), 0);
        journal = readBytes(image + JournalSuffix);
        // The program ends without saving (a crash): the journal stays.
        unit.durable = nullptr;
    }
    ASSERT_FALSE(journal.empty());
    // A second unit has nothing of the first one's memory, so the change to block 40 can reach it
    // only through the journal.
    Unit again;
    words.answer = false;
    DiskKeeper second(again, words);
    ASSERT_EQ(second.open(image.c_str(), settings), KeepOk);
    EXPECT_EQ(words.questions, 1);
    EXPECT_EQ(second.recovered(), 0);
    // Nothing was saved, so the disk must still equal the pattern that SetUp wrote.
    EXPECT_EQ(rawOf(again), patterned(ShortImage, 3)) << "a declined change was applied";
    EXPECT_EQ(readBytes(image + JournalSuffix + ".not-applied"), journal);
    // The question came before "Loading done...", which ends the open.
    ASSERT_FALSE(words.status.empty());
    EXPECT_EQ(words.status.back(), "Loading done...");
}

// Everything the keeper says and asks, in order: "status: ", "note: ", "warn: ", "ask: ",
// "loaded: ", "alert: " (and the event's key) before the text.
class RecordingShell : public KeeperShell {
  public:
    void showStatus(const char* text) override { add("status: ", text); }
    void note(const char* text) override { add("note: ", text); }
    void warn(const char* text) override { add("warn: ", text); }
    // The question is recorded even when nobody can answer it. With asking off, the keeper gets
    // back its own fallback, otherwise.
    bool ask(const char* question, bool otherwise) override {
        add("ask: ", question);
        return asking ? answer : otherwise;
    }
    bool asks() const override { return asking; }
    void loaded(const char* path) override { add("loaded: ", path); }
    // The event's key goes in front of the text, so a test can search for "rescue-written "
    // followed by the message.
    void alert(AlertEvent event, const char* text) override {
        add("alert: ", (std::string(alertKind(event).key) + " " + text).c_str());
    }

    // Returns a copy, so callers can walk through it while the worker adds more. find, indexOf and
    // all go through here and must not take lock_ themselves: a std::mutex can't be locked twice
    // by one thread.
    std::vector<std::string> told() {
        std::lock_guard<std::mutex> hold(lock_);
        return told_;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        told_.clear();
    }
    // The first text of told that starts with kind and holds part; empty when none.
    std::string find(const char* kind, const std::string& part) {
        for (const std::string& text : told())
            if (text.rfind(kind, 0) == 0 && text.find(part) != std::string::npos)
                return text;
        return "";
    }
    // Compares the whole text, kind included, and gives the first position or -1. The tests use
    // positions to check the order in which things were told.
    int indexOf(const std::string& text) {
        const std::vector<std::string> all = told();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == text)
                return static_cast<int>(i);
        return -1;
    }
    std::string all() {
        std::string out;
        for (const std::string& text : told())
            out += text + "\n";
        return out;
    }

    // Read by ask without the lock, so a test sets both before it opens the keeper that will ask.
    bool asking = true;
    bool answer = true;

  private:
    void add(const char* kind, const char* text) {
        std::lock_guard<std::mutex> hold(lock_);
        told_.push_back(std::string(kind) + text);
    }
    std::mutex lock_; // the journal's warnings come from the command worker
    std::vector<std::string> told_;
};

// Builds the data of a WriteBlock request: the block number as three digits, 20 becoming "020",
// then length bytes of pattern. A length of 3840 makes the block a long one.
std::vector<uint8_t> writeBlockRequest(int number, uint8_t seed, size_t length = 2560) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03d", number);
    std::vector<uint8_t> data = blockDesignation(digits);
    const std::vector<uint8_t> bytes = patterned(length, seed);
    data.insert(data.end(), bytes.begin(), bytes.end());
    return data;
}

// The overload with an error code answers false where the other one would throw.
bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Unlike DiskKeeperTest, this fixture changes the disk through real requests to a running unit, so
// a change takes the same path to the journal as a client's would.
class ServedKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        image = dir.file("disk.img");
        ASSERT_TRUE(writeBytes(image, patterned(ShortImage, 1)));
        settings.holder = "keeper-test";
        settings.makeBackups = false;
        settings.scratch = dir.file("scratch.arburgfd");
    }
    // Opened and served, its journal running.
    void serve(DiskKeeper& keeper, const std::string& path) {
        // The order matters: the image is opened, then served, then journalled. A failed ASSERT
        // leaves only this helper, not the test that called it.
        ASSERT_EQ(keeper.open(path.c_str(), settings), KeepOk) << shell.all();
        serveDisk(t.unit);
        ASSERT_EQ(keeper.startJournal(), KeepOk) << shell.all();
    }
    void change(int number, uint8_t seed, size_t length = 2560) {
        const std::vector<uint8_t> sent =
            t.exchange(WriteBlock, writeBlockRequest(number, seed, length));
        // Checks just that a reply of more than one byte came back, not what it says; the tests
        // look at the effects instead.
        ASSERT_EQ(sent.size() > 1, true) << "WriteBlock of block " << number << " got no reply";
    }

    TempDir dir{"served-keeper"};
    std::string image;
    KeepSettings settings;
    char message[1024] = {};
    TestUnit t; // before the keepers, which end before it
    RecordingShell shell;
};

TEST_F(ServedKeeperTest, TheServedImageDroppedAgainTakesItsLockFromTheKeeperServingIt) {
    // Both keepers work on the same unit, as when a front end gets a new image while one is being
    // served.
    DiskKeeper served(t.unit, shell), next(t.unit, shell);
    serve(served, image);
    // This program's own lock refuses a keeper that does not know of the one serving.
    {
        DiskKeeper stranger(t.unit, shell);
        EXPECT_EQ(stranger.claim(image.c_str(), settings), KeepInUse) << shell.all();
    }
    // Naming the serving keeper lets the claim through although its lock is held; the stranger
    // above was refused for want of it.
    ASSERT_EQ(next.claim(image.c_str(), settings, &served), KeepOk) << shell.all();
    // The lock is still the served keeper's: loading now would serve one file twice.
    EXPECT_EQ(next.load(), KeepFailed);
    EXPECT_TRUE(served.locked());
    // A drop given up leaves the lock where it was.
    next.close();
    EXPECT_TRUE(served.locked());
    // Here 1 means that the lock is held, even though the holder is this same program.
    EXPECT_EQ(ImageLock::heldByOther(image.c_str(), message, sizeof message), 1);

    ASSERT_EQ(next.claim(image.c_str(), settings, &served), KeepOk) << shell.all();
    // The hand-over has a fixed order: take the disk from the unit, close the old keeper with the
    // new one named so that the lock passes to it, then load. A load before the lock has passed
    // fails, as shown above.
    takeDiskAway(t.unit);
    served.close(&next);
    EXPECT_FALSE(served.locked());
    EXPECT_TRUE(next.locked());
    ASSERT_EQ(next.load(), KeepOk) << shell.all();
    // A third party is still refused, so the lock was passed on and not merely released.
    ImageLock other;
    EXPECT_EQ(other.acquire(image.c_str(), "another", message, sizeof message), 1) << message;
    EXPECT_EQ(next.path(), image);
}

TEST_F(ServedKeeperTest, AClaimRefusedTakesNothingFromTheDiskServed) {
    const std::string held = dir.file("held.img");
    ASSERT_TRUE(writeBytes(held, patterned(ShortImage, 2)));
    ImageLock other;
    ASSERT_EQ(other.acquire(held.c_str(), "another", message, sizeof message), 0) << message;
    DiskKeeper served(t.unit, shell), next(t.unit, shell);
    serve(served, image);
    // An unsaved change sets imageModified, so the check below can tell a disk left alone from one
    // loaded anew.
    change(30, 7);
    EXPECT_EQ(next.claim(held.c_str(), settings, &served), KeepInUse);
    EXPECT_NE(shell.find("warn: ", held + " is being served by another"), "") << shell.all();
    // A refused claim must leave the loaded flag, the modified flag, the path and the lock of the
    // served disk as they were.
    EXPECT_EQ(t.unit.imageLoaded.load(), FlagSet);
    EXPECT_EQ(t.unit.imageModified.load(), FlagSet);
    EXPECT_STREQ(t.unit.loadedImagePath, image.c_str());
    EXPECT_TRUE(served.locked());
    EXPECT_FALSE(next.locked());
}

TEST_F(ServedKeeperTest, ChangesGivenUpLeaveNoJournalToOfferBack) {
    {
        DiskKeeper keeper(t.unit, shell);
        serve(keeper, image);
        change(40, 3);
        // Shows that there was a journal to remove; without this the check after discard would
        // prove nothing.
        ASSERT_TRUE(exists(image + JournalSuffix));
        keeper.discard();
        EXPECT_FALSE(keeper.pending());
        EXPECT_FALSE(exists(image + JournalSuffix));
    }
    DiskKeeper again(t.unit, shell);
    ASSERT_EQ(again.open(image.c_str(), settings), KeepOk) << shell.all();
    EXPECT_EQ(again.recovered(), 0);
    // The empty part matches any question, so this says that none was asked.
    EXPECT_EQ(shell.find("ask: ", ""), "") << shell.all();
}

// what is also the test's name suffix, so it must keep to characters that GoogleTest accepts in
// names.
struct DamagedCase {
    const char* what;
    bool asking;
    bool answer;
    int recovered;
    bool damageWarned; // told again after the question (a front end that cannot ask)
};

class DamagedJournal : public ServedKeeperTest,
                       public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedJournal, TheQuestionNamesWhatIsLeftOutAndWhereTheOriginalIs) {
    const DamagedCase& c = GetParam();
    {
        DiskKeeper keeper(t.unit, shell);
        serve(keeper, image);
        // Three requests make three records: one before the damage, the damaged one, and an intact
        // one after it.
        for (int n = 20; n < 23; ++n)
            change(n, static_cast<uint8_t>(n));
        keeper.close(); // unsaved: the journal stays, as after a crash
    }
    // Header of 26 bytes and the image's name, then a record per WriteBlock: 4 magic, 4
    // sequence, 2 count, 2 number, 2 length, the block, 4 CRC. The second one is damaged.
    const std::string journal = image + JournalSuffix;
    std::vector<uint8_t> bytes = readBytes(journal);
    // A record is 14 + 2560 + 4 = 2578 bytes, and the header with the 8 letters of disk.img is 34,
    // so the second record starts at 2612 and the journal is 7768 bytes long.
    const size_t record = 14 + 2560 + 4;
    const size_t second = 26 + std::strlen("disk.img") + record;
    // Checked before the damage is done, so that a change in the journal's layout fails here and
    // not as a puzzling recovery.
    ASSERT_EQ(bytes.size(), second + 2 * record);
    // Offset 100 is past the record's 14 leading bytes, inside the block's data. The number and
    // length stay readable and the CRC no longer fits, so the third record can still be found.
    bytes[second + 100] ^= 0x01;
    ASSERT_TRUE(writeBytes(journal, bytes));

    // Drops what the first keeper said, so the searches below see the second open alone.
    shell.clear();
    shell.asking = c.asking;
    shell.answer = c.answer;
    DiskKeeper keeper(t.unit, shell);
    ASSERT_EQ(keeper.open(image.c_str(), settings), KeepOk) << shell.all();
    const std::string kept = journal + ".not-applied";
    const std::string question = shell.find("ask: ", "");
    EXPECT_NE(question.find("damaged at byte " + std::to_string(second)), std::string::npos)
        << question;
    EXPECT_NE(question.find("1 change(s) before the damage"), std::string::npos) << question;
    EXPECT_NE(question.find("1 intact change(s) after it are left out"), std::string::npos)
        << question;
    EXPECT_NE(question.find("kept as " + kept), std::string::npos) << question;
    // The copy has to hold the damaged bytes too, whichever answer was given, since it is the one
    // place where the left-out changes remain.
    EXPECT_EQ(readBytes(kept), bytes) << "the journal as it was is not kept whole";
    EXPECT_EQ(keeper.recovered(), c.recovered) << c.what;
    // The warning is expected just where nobody could be asked, because there the question itself
    // was never read by anyone.
    EXPECT_EQ(shell.find("warn: ", "is damaged at byte") != "", c.damageWarned) << shell.all();
    if (c.recovered == 0) {
        EXPECT_NE(shell.find("note: ", "the journal as it was is kept as " + kept), "")
            << shell.all();
    }
    // Declined or not, nothing went wrong on the way.
    EXPECT_EQ(shell.find("warn: ", "renaming"), "") << shell.all();
    // "Loading done..." once the question is answered, the name shown just before it.
    const int done = shell.indexOf("status: Loading done...");
    // Has to stop the test: the last check reads the entry before done, which must exist.
    ASSERT_GT(done, 0) << shell.all();
    EXPECT_LT(shell.indexOf(question), done);
    EXPECT_EQ(shell.told()[done - 1], "loaded: " + image);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Answers, DamagedJournal, ::testing::Values(
    DamagedCase{"Yes", true, true, 1, false},
    DamagedCase{"No", true, false, 0, false},
    DamagedCase{"NobodyToAsk", false, false, 1, true}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.what); });
// clang-format on

// Damage in the first record leaves nothing before it to recover, and is still damage: told
// and alerted as any other, with the way to take the intact records after it.
TEST_F(ServedKeeperTest, DamageInTheFirstRecordWarnsAndAlerts) {
    {
        DiskKeeper keeper(t.unit, shell);
        serve(keeper, image);
        for (int n = 20; n < 23; ++n)
            change(n, static_cast<uint8_t>(n));
        keeper.close();
    }
    const std::string journal = image + JournalSuffix;
    std::vector<uint8_t> bytes = readBytes(journal);
    const size_t first = 26 + std::strlen("disk.img");
    bytes[first + 100] ^= 0x01;
    ASSERT_TRUE(writeBytes(journal, bytes));

    shell.clear();
    shell.asking = false;
    DiskKeeper keeper(t.unit, shell);
    ASSERT_EQ(keeper.open(image.c_str(), settings), KeepOk) << shell.all();
    const std::string kept = journal + ".not-applied";
    EXPECT_EQ(keeper.recovered(), 0);
    EXPECT_EQ(readBytes(kept), bytes);
    const std::string warned = shell.find("warn: ", "damaged at byte " + std::to_string(first));
    EXPECT_NE(warned, "") << shell.all();
    EXPECT_NE(warned.find("2 intact change(s) after it"), std::string::npos) << warned;
    EXPECT_NE(warned.find("kept as " + kept), std::string::npos) << warned;
    EXPECT_NE(shell.find("note: ", "apply-journal --after-damage " + kept + " " + image), "")
        << shell.all();
    EXPECT_NE(shell.find("alert: ", "journal-set-aside " + journal + " is damaged"), "")
        << shell.all();
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The image replaced under the keeper (a restore moved over it): the next save does not
// overwrite it but goes into a rescue file beside it, which is served from then on with its
// own journal. A second keeper of the new file never shares the first one's journal: refused
// while the first still writes it, let in once the first has moved to its rescue file.
TEST_F(ServedKeeperTest, AnImageReplacedWhileServedIsNeverOverwrittenNorItsJournalShared) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows renames no file over one that a program holds open";
#endif
    DiskKeeper keeper(t.unit, shell);
    serve(keeper, image);
    change(30, 7);
    const std::vector<uint8_t> served = rawOf(t.unit);
    const std::string restore = dir.file("restore.img");
    const std::vector<uint8_t> restored = patterned(ShortImage, 9);
    ASSERT_TRUE(writeBytes(restore, restored));
    fs::rename(restore, image);
    const std::string journal = image + JournalSuffix;
    const std::vector<uint8_t> firstJournal = readBytes(journal);

    {
        Unit other;
        RecordingShell words;
        DiskKeeper second(other, words);
        EXPECT_EQ(second.open(image.c_str(), settings), KeepInUse) << words.all();
        EXPECT_NE(words.find("warn: ", journal + " is held by another program"), "")
            << words.all();
        EXPECT_EQ(readBytes(journal), firstJournal) << "the second keeper touched the journal";
    }

    shell.clear();
    ASSERT_TRUE(keeper.save()) << shell.all();
    EXPECT_EQ(readBytes(image), restored) << "the restore was overwritten";
    const std::string told = shell.find("warn: ", image + " was replaced while it was served");
    EXPECT_NE(told, "") << shell.all();
    EXPECT_EQ(countOf(told, " bytes, modified "), 2) << told;
    EXPECT_NE(shell.find("alert: ", "image-replaced " + image + " was replaced"), "")
        << shell.all();
    const std::string rescue = keeper.path();
    EXPECT_EQ(fs::path(rescue).parent_path(), fs::path(image).parent_path());
    EXPECT_NE(rescue.find("disk-replaced-"), std::string::npos) << rescue;
    EXPECT_NE(told.find(rescue), std::string::npos) << told;
    {
        Unit reader;
        RecordingShell words;
        KeepSettings plain = settings;
        plain.readOnly = true;
        plain.lockRequired = false; // the first keeper holds it now
        DiskKeeper look(reader, words);
        ASSERT_EQ(look.open(rescue.c_str(), plain), KeepOk) << words.all();
        EXPECT_EQ(rawOf(reader), served) << "the rescue file lacks the changes";
    }
    EXPECT_FALSE(exists(journal)) << "the journal stayed at the replaced image's name";
    EXPECT_TRUE(exists(rescue + JournalSuffix));

    // Now the new file is free for a keeper of its own; the first one's changes go on into the
    // rescue file's journal, never into the new file's.
    Unit other;
    RecordingShell words;
    DiskKeeper second(other, words);
    ASSERT_EQ(second.open(image.c_str(), settings), KeepOk) << words.all();
    ASSERT_EQ(second.startJournal(), KeepOk) << words.all();
    const std::vector<uint8_t> secondJournal = readBytes(journal);
    const std::vector<uint8_t> rescueJournal = readBytes(rescue + JournalSuffix);
    change(31, 8);
    EXPECT_EQ(readBytes(journal), secondJournal);
    EXPECT_GT(readBytes(rescue + JournalSuffix).size(), rescueJournal.size());
    ASSERT_TRUE(keeper.save()) << shell.all();
    EXPECT_EQ(readBytes(image), restored);
}

// The backup before a save is marked as made before an erase when the save holds a Delete
// Program or a Write Block of a directory block (a Format too: the e2e tests run one), and only
// then; a save of a journal's recovered changes, whose commands are not known, marks it too.
TEST_F(ServedKeeperTest, TheBackupBeforeASaveThatErasesIsMarked) {
    settings.makeBackups = true;
    t.loadFormatted(); // a directory that takes programs
    ASSERT_TRUE(writeBytes(image, rawOf(t.unit)));
    struct Step {
        const char* what;
        uint8_t command;
        std::vector<uint8_t> data;
        bool marked;
    };
    const std::vector<Step> steps = {
        {"a data block written", WriteBlock, writeBlockRequest(30, 1), false},
        {"a program written", WriteProgram, writeProgramData("OLD", 7, 7), false},
        {"a directory block written", WriteBlock, writeBlockRequest(5, 2), true},
        {"a program renamed", RenameProgram, [] {
             std::vector<uint8_t> names = name15("OLD");
             const std::vector<uint8_t> next = name15("NEW");
             names.insert(names.end(), next.begin(), next.end());
             return names;
         }(), false},
        {"a program deleted", DeleteProgram, name15("NEW"), true},
        {"a data block written again", WriteBlock, writeBlockRequest(31, 3), false},
    };
    const std::string folder = image + ".backups";
    const auto newest = [&]() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names.empty() ? std::string() : names.back();
    };
    {
        DiskKeeper keeper(t.unit, shell);
        serve(keeper, image);
        for (const Step& step : steps) {
            const std::vector<uint8_t> sent = t.exchange(step.command, step.data);
            ASSERT_GT(sent.size(), 1u) << step.what << ": no reply";
            ASSERT_EQ(t.unit.imageModified.load(), FlagSet) << step.what << ": nothing changed";
            ASSERT_TRUE(keeper.save()) << step.what << ": " << shell.all();
            const std::string name = newest();
            EXPECT_EQ(name.find("-before-erase.img") != std::string::npos, step.marked)
                << step.what << ": " << name;
        }
        change(40, 4);
        keeper.close(); // unsaved: the journal stays, as after a crash
    }
    DiskKeeper again(t.unit, shell);
    ASSERT_EQ(again.open(image.c_str(), settings), KeepOk) << shell.all();
    ASSERT_EQ(again.recovered(), 1);
    ASSERT_TRUE(again.save()) << shell.all();
    EXPECT_NE(newest().find("-before-erase.img"), std::string::npos) << newest();
}

TEST_F(ServedKeeperTest, RescueNamesTakenAlreadyAreNumberedAndNeverReplaced) {
    DiskKeeper keeper(t.unit, shell);
    serve(keeper, image);
    change(50, 9);
    const std::string folder = dir.path().string();
    const char* name = "disk.img.rescue.zvb";
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> rounds = {
        {"disk.img.rescue.zvb",   ""},
        {"disk.img.rescue-2.zvb", "disk.img.rescue.zvb"},
        {"disk.img.rescue-4.zvb", "disk.img.rescue-3.zvb"},  // -3 made by someone else
    };
    // clang-format on
    for (const auto& round : rounds) {
        const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
        if (round.second == "disk.img.rescue-3.zvb") {
            ASSERT_TRUE(writeBytes(dir.file(round.second.c_str()), earlier));
        }
        const std::string written = keeper.rescue(&folder, 1, name);
        EXPECT_EQ(written, dir.file(round.first.c_str())) << shell.all();
        // The alert must name both the image that could not be saved and the exact file written,
        // number included, as that is how the user finds the changes.
        EXPECT_NE(shell.find("alert: ", "rescue-written " + image + " could not be saved: the "
                                        "changes are in the rescue file " + written),
                  "")
            << shell.all();
        const std::vector<uint8_t> rescued = readBytes(written);
        EXPECT_EQ(std::string(rescued.begin(), rescued.begin() + 8), "ZVBLOCKS");
        if (round.second == "disk.img.rescue-3.zvb") {
            EXPECT_EQ(readBytes(dir.file(round.second.c_str())), earlier);
        }
    }
    // No block changed between the rounds, so equal contents also show that the second rescue left
    // the first file alone.
    EXPECT_EQ(readBytes(dir.file("disk.img.rescue.zvb")),
              readBytes(dir.file("disk.img.rescue-2.zvb")));
}

TEST_F(ServedKeeperTest, SaveAsOverAFileMovesItsLockAndServesIt) {
    DiskKeeper keeper(t.unit, shell);
    serve(keeper, image);
    const std::vector<uint8_t> original = readBytes(image);
    // A long block in a short raw image: no raw layout holds the disk now.
    change(20, 5, 3840);
    // The raw size would be 409600 + 1280 = 410880, which is neither 409600 nor 601600, so the
    // disk could not be read back from a raw file.
    EXPECT_TRUE(keeper.needsLosslessFormat());
    const std::string target = dir.file("kept.zvb");
    // The target already exists with three bytes, so Save As has to replace a file and not just
    // create one.
    ASSERT_TRUE(writeBytes(target, {'o', 'l', 'd'}));
    ASSERT_TRUE(keeper.saveAs(target.c_str(), LosslessFormatName)) << keeper.reason();
    EXPECT_EQ(keeper.path(), target);
    EXPECT_STREQ(t.unit.loadedImagePath, target.c_str());
    EXPECT_FALSE(keeper.needsLosslessFormat());
    const std::vector<uint8_t> saved = readBytes(target);
    ASSERT_GT(saved.size(), 8u);
    EXPECT_EQ(std::string(saved.begin(), saved.begin() + 8), "ZVBLOCKS");
    // The long block was still unsaved when Save As ran; it goes to the new file alone and the old
    // image keeps its bytes.
    EXPECT_EQ(readBytes(image), original);
    // The lock follows the path: the new file is held and the old one is free for others.
    EXPECT_EQ(ImageLock::heldByOther(target.c_str(), message, sizeof message), 1);
    EXPECT_EQ(ImageLock::heldByOther(image.c_str(), message, sizeof message), 0) << message;
    // The next save goes to the new file, through its own lock.
    change(21, 6);
    EXPECT_TRUE(keeper.save()) << keeper.reason();
    EXPECT_NE(readBytes(target), saved);
}

// arrange runs after the image is open and changed, just before the save. reason is what must
// follow the image's path in the message.
struct FailedSaveCase {
    const char* what;
    void (*arrange)(const std::string& image);
    const char* reason;
};

void folderAtItsName(const std::string& image) {
    fs::remove(image);
    fs::create_directory(image);
}

// Takes away the image and everything beside it. The test keeps the image in a subfolder of its
// own, so the temporary folder and the scratch file stay.
void folderGone(const std::string& image) {
    fs::remove_all(fs::path(image).parent_path());
}

class FailedSave : public ServedKeeperTest, public ::testing::WithParamInterface<FailedSaveCase> {};

TEST_P(FailedSave, TheReasonSaysWhatToMend) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows removes no file that a program holds open (the GUI tests do it from "
                    "outside Wine)";
#endif
    const FailedSaveCase& c = GetParam();
    const std::string folder = dir.file("images");
    fs::create_directory(folder);
    const std::string path = (fs::path(folder) / "disk.img").string();
    ASSERT_TRUE(writeBytes(path, patterned(ShortImage, 3)));
    DiskKeeper keeper(t.unit, shell);
    // No journal is started in this test, and the change must count as pending all the same.
    ASSERT_EQ(keeper.open(path.c_str(), settings), KeepOk) << shell.all();
    serveDisk(t.unit);
    change(60, 4);
    c.arrange(path);
    EXPECT_FALSE(keeper.save());
    // Compared whole, so the message must be the path and the cause with nothing added.
    EXPECT_EQ(std::string(keeper.reason()), path + c.reason) << c.what;
    // A failed save must not drop the changes, or a later save or a rescue would have nothing to
    // write.
    EXPECT_TRUE(keeper.pending());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Places, FailedSave, ::testing::Values(
    FailedSaveCase{"FolderAtItsName", folderAtItsName, ": a folder now has its name"},
    FailedSaveCase{"FolderGone", folderGone, ": its folder is gone"}),
    [](const ::testing::TestParamInfo<FailedSaveCase>& info) { return std::string(info.param.what); });
// clang-format on

} // namespace

// The change that passes the journal's limit is durable before its compaction: whichever call of
// it fails, a replied change stays in the journal, and a failed compaction is told once, with
// its reason, while the next change writes the journal whole again.
TEST_F(ServedKeeperTest, AFailedCompactionIsToldOnceAndLosesNoRepliedChange) {
    settings.journalLimit = 4096; // a second short block passes it
    const std::string journal = image + JournalSuffix;
    int calls = 0;
    int plain = 0;
    {
        DiskKeeper keeper(t.unit, shell);
        serve(keeper, image);
        int before = durableCallsMade();
        change(20, 1);
        plain = durableCallsMade() - before;
        before = durableCallsMade();
        change(21, 2);
        calls = durableCallsMade() - before;
        ASSERT_GT(calls, plain) << "no compaction at the second change";
        keeper.close();
    }
    int told = 0;
    for (int failing = 1; failing <= calls; ++failing) {
        SCOPED_TRACE("call " + std::to_string(failing) + " of " + std::to_string(calls));
        ASSERT_TRUE(writeBytes(image, patterned(ShortImage, 1)));
        fs::remove(journal);
        shell.clear();
        DiskKeeper keeper(t.unit, shell);
        serve(keeper, image);
        change(20, 1);
        durableFailAt(failing);
        const std::vector<uint8_t> sent = t.exchange(WriteBlock, writeBlockRequest(21, 2));
        durableFailAt(0);
        const bool replied = sent.size() > 1;
        change(22, 3);
        change(23, 4);
        const std::string compaction = shell.find("warn: ", "could not be compacted");
        if (!compaction.empty()) {
            ++told;
            EXPECT_TRUE(replied) << "a compaction failed, but the change it followed was lost";
            EXPECT_NE(compaction.find(journal + " could not be compacted: "), std::string::npos)
                << compaction;
            // The failing step, with its file or folder (here), in the system's words.
            const size_t reason = compaction.find("compacted: ") + 11;
            const size_t end = compaction.find("; it keeps every change as it was");
            ASSERT_NE(end, std::string::npos) << compaction;
            EXPECT_NE(compaction.substr(reason, end - reason).find("served-keeper"),
                      std::string::npos)
                << compaction;
            int warnings = 0;
            for (const std::string& text : shell.told())
                warnings += text.find("could not be compacted") != std::string::npos;
            EXPECT_EQ(warnings, 1) << shell.all();
        }
        // What the journal holds now, applied to the image as it was.
        Unit copy;
        ASSERT_EQ(loadImage(copy, image.c_str(), settings.scratch.c_str()), 0);
        Recovery out;
        char error[JournalErrorSize] = "";
        ASSERT_EQ(applyJournal(journal.c_str(), *copy.disk, out, error, sizeof error), 0) << error;
        for (int number : {20, 21, 22, 23}) {
            if (number == 21 && !replied)
                continue;
            const std::vector<uint8_t> wanted =
                patterned(ShortBlockLength, static_cast<uint8_t>(number - 19));
            EXPECT_EQ(std::vector<uint8_t>(blockAt(*copy.disk, number)->data,
                                           blockAt(*copy.disk, number)->data + ShortBlockLength),
                      wanted)
                << "block " << number << " replied but not in the journal";
        }
        keeper.close();
    }
    EXPECT_GT(told, 0) << "no call failed the compaction itself";
}
