// Backups of an image: names and order, the prune rule on a fake clock, copies in a real folder.
// real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "keeping/backups.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "zorvex/test_files.h"

using zorvextest::patterned;
using zorvextest::readBytes;
using zorvextest::TempDir;
using zorvextest::writeBytes;

namespace {

// The tests go from names to rules to files. Names are written, parsed and sorted first, then
// pruneBackups runs on lists of parsed names with made-up times and touches no disk. The fixture
// tests run makeBackup on an image in a temporary folder, giving it the time as an argument, and
// compare its report with what the folder then holds. Parsing is the common ground: the helpers
// build their lists through parseBackupName, so a break in the parser shows up in the prune tests
// too.
constexpr int64_t Hour = 3600;
constexpr int64_t Day = 86400;
constexpr int64_t December22 = 1797897600; // 2026-12-22 00:00:00 UTC
// Two days and ten and a half hours after December22: 2 * 86400 + 37800 = 210600 seconds.
constexpr int64_t December24At1030 = 1798108200;

// The naming that the helpers below write and parse with; they suit only names with the stem disk
// and the extension .img.
const BackupNaming Disk = backupNamingOf("disk.img");

// Keeps the order of the names given. A name that fails to parse is reported but still pushes an
// entry, so positions go on matching the input.
std::vector<BackupName> parsed(const std::vector<std::string>& names) {
    std::vector<BackupName> out;
    for (const std::string& name : names) {
        BackupName backup;
        EXPECT_TRUE(parseBackupName(Disk, name, backup)) << name;
        out.push_back(backup);
    }
    return out;
}

// Backups numbered from 1, made at the times given.
std::vector<BackupName> madeAt(const std::vector<int64_t>& times) {
    // The sequence comes from the position and not from the time: times[0] becomes backup 1,
    // times[91] becomes backup 92. The prune tests below work out their expected numbers from
    // this.
    std::vector<std::string> names;
    for (size_t i = 0; i < times.size(); ++i)
        names.push_back(backupName(Disk, static_cast<int64_t>(i + 1), times[i]));
    return parsed(names);
}

// Turns names back into bare numbers, so that an expected result can be written as a list of
// integers. Names of the old form, which have no sequence, come out as 0.
std::vector<int64_t> sequencesOf(const std::vector<std::string>& names) {
    std::vector<int64_t> out;
    for (const std::string& name : names) {
        BackupName backup;
        EXPECT_TRUE(parseBackupName(Disk, name, backup)) << name;
        out.push_back(backup.sequence);
    }
    return out;
}

// The case of -1 needs division that rounds down: rounding towards zero would put it on day 0 with
// a negative time of day, in place of the last second of 1969. The last case is the final second
// that a year of four digits can hold.
TEST(BackupNames, StampsAreUtcCalendarTime) {
    // clang-format off
    const struct { int64_t at; const char* stamp; } cases[] = {
        {0,                  "19700101-000000"},
        {-1,                 "19691231-235959"},
        {951868799,          "20000229-235959"}, // a leap day of a year divisible by 400
        {4107542400,         "21000301-000000"}, // 2100 has no 29 February
        {December24At1030,   "20261224-103000"},
        {253402300799,       "99991231-235959"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(utcStamp(c.at), c.stamp) << c.at;
}

// The folder is the whole image path with .backups added, so it lies beside the image. The stem
// starts after the last slash or backslash, and the extension at the last dot, as in a.b and .hfe.
// A dot that begins the name starts no extension, which leaves .disk as a stem with nothing after
// it.
TEST(BackupNames, FolderStemAndExtensionComeFromTheImageName) {
    // clang-format off
    const struct { const char* image; const char* folder; const char* stem; const char* extension; } cases[] = {
        {"disk.img",             "disk.img.backups",             "disk",     ".img"},
        {"/srv/press1/disk.img", "/srv/press1/disk.img.backups", "disk",     ".img"},
        {"images/a.b.hfe",       "images/a.b.hfe.backups",       "a.b",      ".hfe"},
        {".disk",                ".disk.backups",                ".disk",    ""},
        {"lager/disk",           "lager/disk.backups",           "disk",     ""},
        {"C:\\press\\disk.img",  "C:\\press\\disk.img.backups",  "disk",     ".img"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const BackupNaming naming = backupNamingOf(c.image);
        EXPECT_EQ(naming.folder, c.folder) << c.image;
        EXPECT_EQ(naming.stem, c.stem) << c.image;
        EXPECT_EQ(naming.extension, c.extension) << c.image;
    }
}

// Six digits are a minimum and not a width: 42 is padded to 000042, while 1234567 is written
// whole, not cut. An image without an extension gives a name that ends with the stamp.
TEST(BackupNames, NamesCarryTheSequenceInAtLeastSixDigits) {
    EXPECT_EQ(backupName(Disk, 42, December24At1030), "disk-000042-20261224-103000.img");
    EXPECT_EQ(backupName(Disk, 1234567, December24At1030), "disk-1234567-20261224-103000.img");
    EXPECT_EQ(backupName(backupNamingOf("disk"), 1, 0), "disk-000001-19700101-000000");
}

// The parser decides which files in the folder count as backups and so which ones pruning may
// remove; a name taken by mistake could cost someone a file. Hence the many near misses. A name
// without a sequence reads as sequence 0, and only such a name may have a repeat number after the
// stamp.
TEST(BackupNames, NewAndOldNamesAreReadAndNothingElse) {
    // clang-format off
    const struct { const char* name; bool ours; int64_t sequence; const char* stamp; int64_t repeat; } cases[] = {
        {"disk-000042-20261224-103000.img",     true,  42,      "20261224-103000", 0},
        {"disk-1234567-20261224-103000.img",    true,  1234567, "20261224-103000", 0},
        {"disk-20261222-061500.img",            true,  0,       "20261222-061500", 0}, // 1.2.0
        {"disk-20261222-061500-12.img",         true,  0,       "20261222-061500", 12},
        {"disk-000042-20261224-103000.hfe",     false, 0, "", 0}, // another extension
        {"disk-000042-20261224-103000.img.tmp", false, 0, "", 0},
        {"other-000042-20261224-103000.img",    false, 0, "", 0},
        {"disk-00042-20261224-103000.img",      false, 0, "", 0}, // five digits
        {"disk-000000-20261224-103000.img",     false, 0, "", 0}, // sequences start at 1
        {"disk-000042-20261324-103000.img",     false, 0, "", 0}, // month 13
        {"disk-000042-20260230-103000.img",     false, 0, "", 0}, // 30 February
        {"disk-000042-20261224-240000.img",     false, 0, "", 0},
        {"disk-000042-20261224-103060.img",     false, 0, "", 0},
        {"disk-000042-20261224-103000-1.img",   false, 0, "", 0},
        {"disk-00004x-20261224-103000.img",     false, 0, "", 0},
        {"disk--20261224-103000.img",           false, 0, "", 0},
        {"disk-20261222-061500-.img",           false, 0, "", 0},
        {"disk-20261222-0615.img",              false, 0, "", 0},
        {"disk.img",                            false, 0, "", 0},
        {"disk-000042-20261224-103000",         false, 0, "", 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        BackupName backup;
        ASSERT_EQ(parseBackupName(Disk, c.name, backup), c.ours) << c.name;
        // For a refused name only the refusal is checked; what the parser leaves in backup is not
        // looked at.
        if (!c.ours)
            continue;
        EXPECT_EQ(backup.name, c.name);
        EXPECT_EQ(backup.sequence, c.sequence) << c.name;
        EXPECT_EQ(backup.stamp, c.stamp) << c.name;
        EXPECT_EQ(backup.repeat, c.repeat) << c.name;
    }
    BackupName backup;
    // With an empty extension the name has to end right after the stamp, so the same name with
    // .img added belongs to some other image.
    EXPECT_TRUE(parseBackupName(backupNamingOf(".disk"), ".disk-000001-20261224-103000", backup));
    EXPECT_FALSE(
        parseBackupName(backupNamingOf(".disk"), ".disk-000001-20261224-103000.img", backup));
}

// A backup made before a save that erased (a Format, a Delete Program, a Write Block of a
// directory block) carries its mark in its name, which reads back; nothing else is taken for it.
TEST(BackupNames, TheMarkOfABackupBeforeAnEraseIsInItsName) {
    // The mark goes between the stamp and the extension, so the sequence and stamp before it are
    // read as in any other name.
    EXPECT_EQ(backupName(Disk, 42, December24At1030, true),
              "disk-000042-20261224-103000-before-erase.img");
    BackupName backup;
    ASSERT_TRUE(parseBackupName(Disk, "disk-000042-20261224-103000-before-erase.img", backup));
    EXPECT_TRUE(backup.beforeErase);
    EXPECT_EQ(backup.sequence, 42);
    EXPECT_EQ(backup.stamp, "20261224-103000");
    // The same object is parsed into again while its mark is still true from the name before, so
    // this also checks that the parser clears the mark and does not merely set it.
    ASSERT_TRUE(parseBackupName(Disk, "disk-000042-20261224-103000.img", backup));
    EXPECT_FALSE(backup.beforeErase);
    // The mark must match in full and be the last thing before the extension, with no repeat
    // number after it. It is refused on a name without a sequence and on one whose stamp lacks the
    // time of day.
    for (const char* name : {"disk-000042-20261224-103000-before-format.img",
                             "disk-000042-20261224-103000-before-erase-1.img",
                             "disk-000042-20261224-103000-erase.img",
                             "disk-20261222-061500-before-erase.img",
                             "disk-000042-20261224-before-erase.img"})
        EXPECT_FALSE(parseBackupName(Disk, name, backup)) << name;
}

// The sequence decides first, so 000002 follows 000001 although its stamp is 29 days earlier. Old
// names all have sequence 0 and fall back on the stamp, then on the repeat number. Comparing plain
// text would not do: a hyphen sorts before a dot, which would put the -1 name ahead of the one
// without a number.
TEST(BackupNames, OrderIsBySequenceWithTheOldNamesFirst) {
    const std::vector<std::string> oldestFirst = {
        "disk-20261222-061500.img",        "disk-20261222-061500-1.img",
        "disk-20261222-061500-2.img",      "disk-20261223-000000.img",
        "disk-000001-20261230-000000.img",
        "disk-000002-20261201-000000.img", // the clock went back
        "disk-000010-20261201-000000.img",
    };
    std::vector<BackupName> backups = parsed(oldestFirst);
    // Starting from the exact reverse means the comparison has to move the entries; a sort that
    // did nothing would fail.
    std::reverse(backups.begin(), backups.end());
    std::sort(backups.begin(), backups.end(), backupOlder);
    std::vector<std::string> names;
    for (const BackupName& backup : backups)
        names.push_back(backup.name);
    EXPECT_EQ(names, oldestFirst);
}

// One row of the rule table. The three numbers of keeping are the last backups, the hours and the
// days to keep, in that order. The names in kept must be written oldest first, because they are
// compared as a list and not as a set.
struct PruneCase {
    const char* what;
    std::vector<std::string> names;
    BackupKeeping keeping;
    const char* justMade;
    std::vector<std::string> kept;
};

// Hours and days count only when they hold a backup, and the latest ones are picked by the highest
// sequence in them. With the clock set back, the two latest hours of the four are those of backups
// 4 and 3, although 4 has the earliest stamp. Within a chosen hour or day the backup with the
// lowest sequence stays.
TEST(BackupPrune, RulesOnListsOfNames) {
    const std::string a = "disk-000001-20261224-103000.img";
    const std::string b = "disk-000002-20261224-103100.img";
    const std::string c = "disk-000003-20261224-103200.img";
    const std::string back = "disk-000004-20261220-080000.img"; // the clock set back four days
    const std::string old1 = "disk-20261222-061500.img";
    const std::string old2 = "disk-20261222-061500-1.img";
    const std::string old3 = "disk-20261223-090000.img";
    // clang-format off
    const PruneCase cases[] = {
        {"clock set back: the newest by sequence stay",
         {a, b, c, back}, {2, 0, 0}, "", {c, back}},
        {"clock set back, defaults as --backups 2: also the first of the 24th",
         {a, b, c, back}, {2, 24, 30}, "", {a, c, back}},
        {"hours ranked by their newest sequence, not by their stamp",
         {"disk-000001-20261224-110000.img", "disk-000002-20261224-120000.img",
          "disk-000003-20261224-130000.img", "disk-000004-20261220-080000.img"},
         {0, 2, 0}, "",
         {"disk-000003-20261224-130000.img", "disk-000004-20261220-080000.img"}},
        {"the first of an hour, not the last",
         {a, b, c}, {0, 1, 0}, "", {a}},
        {"the first of a day, not the last",
         {"disk-000001-20261224-080000.img", "disk-000002-20261224-230000.img"},
         {0, 0, 1}, "", {"disk-000001-20261224-080000.img"}},
        {"nothing kept but the one just made, even when it is not the newest",
         {a, b, c}, {0, 0, 0}, "disk-000002-20261224-103100.img", {b}},
        {"fewer backups than keep-last",
         {a, b}, {10, 0, 0}, "", {a, b}},
        {"negative counts keep nothing by that rule",
         {a, b}, {-1, -1, -1}, "", {}},
        {"old names are older than every new one",
         {old1, old2, old3, a, b}, {3, 0, 0}, "", {old3, a, b}},
        {"old names among themselves by stamp and -n",
         {old3, old2, old1}, {2, 0, 0}, "", {old2, old3}},
        {"old names in their days",
         {old1, old2, old3, a, b}, {0, 0, 3}, "", {old1, old3, a}},
    };
    // clang-format on
    for (const PruneCase& test : cases) {
        std::vector<BackupName> backups = parsed(test.names);
        // Reversing shows that pruneBackups sorts for itself and does not lean on the order it is
        // given.
        std::reverse(backups.begin(), backups.end()); // a folder lists in any order
        const BackupPrune prune = pruneBackups(backups, test.keeping, test.justMade);
        EXPECT_EQ(prune.kept, test.kept) << test.what;
        // Kept and removed joined and sorted must equal the names given. That catches a backup
        // listed in both, which would be deleted though reported as kept, and one listed in
        // neither.
        std::vector<std::string> all = prune.kept;
        all.insert(all.end(), prune.removed.begin(), prune.removed.end());
        std::sort(all.begin(), all.end());
        std::vector<std::string> given = test.names;
        std::sort(given.begin(), given.end());
        EXPECT_EQ(all, given) << test.what << ": every backup is kept or removed, once";
    }
}

TEST(BackupPrune, AFormatAndAHundredSavesWithinTheHourLeaveTheDiskFromBeforeIt) {
    // Backup 1 holds the disk before the Format; it is made by the Format's own save.
    std::vector<int64_t> times;
    // A hundred steps of 15 seconds make 1500 seconds, so the saves run from 10:30:00 to 10:55:00
    // and share one hour and one day.
    for (int i = 0; i < 101; ++i)
        times.push_back(December24At1030 + i * 15);
    const std::vector<BackupName> backups = madeAt(times);
    const BackupPrune prune = pruneBackups(backups, BackupKeeping(), backups.back().name);
    // Backup 1 stays as the first of its hour and day; 92 to 101 are the last ten of 101. Nothing
    // else is covered by a rule.
    std::vector<int64_t> expected = {1};
    for (int64_t sequence = 92; sequence <= 101; ++sequence)
        expected.push_back(sequence);
    EXPECT_EQ(sequencesOf(prune.kept), expected);
}

TEST(BackupPrune, AFormatLateInAnHourLeavesThatHoursFirst) {
    // Saves every minute from 10:30 to 12:30; the Format's save is the one at 10:59.
    std::vector<int64_t> times;
    // Minute i gives backup i + 1: the 30 saves from 10:30 to 10:59 are 1 to 30, 11:00 is 31,
    // 12:00 is 91 and 12:30 is 121.
    for (int i = 0; i <= 120; ++i)
        times.push_back(December24At1030 + i * 60);
    const std::vector<BackupName> backups = madeAt(times);
    const std::vector<int64_t> kept =
        sequencesOf(pruneBackups(backups, BackupKeeping(), backups.back().name).kept);
    // Backup 30, made by the Format's save, is gone; backup 1, the first of 10:00, holds the
    // disk from before the Format still (31 and 91 are the firsts of 11:00 and 12:00).
    const std::vector<int64_t> expected = {1,   31,  91,  112, 113, 114, 115,
                                           116, 117, 118, 119, 120, 121};
    EXPECT_EQ(kept, expected);
}

// A save at 10:05, a Format, then 30 saves in the hour (the first after the Format backs up the
// disk from before it), then the clock a day on: the backup before the Format stays, though
// neither keep-last nor the first of its hour or day keeps it, for --keep-daily days of backups.
TEST(BackupPrune, TheBackupBeforeAFormatStaysForTheDaysKeptWhateverTheOtherRules) {
    // 10:05 is 25 minutes before 10:30. Backup 1 is made then and the marked backup 2 a minute
    // later, which keeps 2 from being the first of its hour or day.
    const int64_t at1005 = December24At1030 - 25 * 60;
    std::vector<std::string> names = {backupName(Disk, 1, at1005, false),
                                      backupName(Disk, 2, at1005 + 60, true)};
    // Backups 3 to 31, one a minute from 10:07 to 10:35, push backup 2 far out of the last ten.
    for (int i = 0; i < 29; ++i)
        names.push_back(backupName(Disk, 3 + i, at1005 + 120 + i * 60, false));
    names.push_back(backupName(Disk, 32, at1005 + Day, false));
    std::vector<BackupName> backups = parsed(names);
    // Backup 1 stays as the first of its hour and day, 2 by its mark alone, and 23 to 32 as the
    // last ten of 32.
    std::vector<int64_t> expected = {1, 2};
    for (int64_t sequence = 23; sequence <= 32; ++sequence)
        expected.push_back(sequence);
    EXPECT_EQ(sequencesOf(pruneBackups(backups, BackupKeeping(), names.back()).kept), expected);

    // A save a day after that: kept while its day is among the 30 latest days with backups.
    BackupKeeping keeping;
    // Each round adds one backup on a new day, numbered 31 + day, and prunes the full list afresh;
    // what an earlier round would have removed is still in it.
    for (int day = 2; day <= 31; ++day) {
        names.push_back(backupName(Disk, 31 + day, at1005 + day * Day, false));
        backups = parsed(names);
        const std::vector<int64_t> kept =
            sequencesOf(pruneBackups(backups, keeping, names.back()).kept);
        const bool stays = std::find(kept.begin(), kept.end(), 2) != kept.end();
        // Days 0 to day make day + 1 days with backups. On day 29 there are 30 of them and the
        // first is still among the 30 kept; on day 30 there are 31, and backup 2 goes.
        EXPECT_EQ(stays, day < keeping.daily) << "day " << day;
    }
    // Without the rule of days it is kept as any other.
    keeping.daily = 0;
    const std::vector<int64_t> kept = sequencesOf(pruneBackups(parsed(names), keeping, "").kept);
    EXPECT_EQ(std::find(kept.begin(), kept.end(), 2), kept.end());
}

TEST(BackupPrune, ThreeDaysOfSavesEveryTenMinutes) {
    std::vector<int64_t> times;
    for (int64_t at = December22; at < December22 + 3 * Day; at += 600)
        times.push_back(at);
    // Three days of 144 saves each. The sequence numbers expected below hold only if this count
    // does.
    ASSERT_EQ(times.size(), 432u);
    const std::vector<BackupName> backups = madeAt(times);
    const BackupPrune prune = pruneBackups(backups, BackupKeeping(), backups.back().name);
    // Six backups an hour: the first of each day (1, 145, 289), the first of each hour of the
    // last 24 (289, 295, ... 427), the last ten (423 to 432).
    std::set<int64_t> expected = {1, 145};
    for (int64_t hour = 0; hour < 24; ++hour)
        expected.insert(289 + hour * 6);
    for (int64_t sequence = 423; sequence <= 432; ++sequence)
        expected.insert(sequence);
    const std::vector<int64_t> kept = sequencesOf(prune.kept);
    EXPECT_EQ(std::set<int64_t>(kept.begin(), kept.end()), expected);
    EXPECT_EQ(kept.size(), 35u);
    EXPECT_EQ(prune.removed.size(), 432u - 35u);

    // Thirty hours and two days: nothing of the first day stays; of the second, its first and
    // the firsts of its last six hours.
    const BackupKeeping brief = {0, 30, 2};
    const std::vector<int64_t> fewer = sequencesOf(pruneBackups(backups, brief, "").kept);
    EXPECT_EQ(fewer.front(), 145);
    EXPECT_EQ(fewer.size(), 1u + 30u);
}

// The real folder: an image, its backups, the platform's durable writer.
class BackupFolder : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without its folder and
    // image.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(writeBytes(image, content));
    }

    // A failed lookup is reported with its error text, and the caller then goes on with the facts
    // in their default state.
    FileFacts facts(const std::string& path) {
        FileFacts out;
        char error[FileErrorSize] = "";
        EXPECT_EQ(fileFacts(path.c_str(), out, error, sizeof error), 0) << error;
        return out;
    }

    // Sorted, since the order in which a folder is listed is not to be relied on. A folder that
    // cannot be listed gives an empty list, which then fails the comparison in the test.
    std::vector<std::string> folderNames() {
        std::vector<std::string> names;
        char error[FileErrorSize] = "";
        if (listFolder(folder.c_str(), names, error, sizeof error) != 0)
            return {};
        std::sort(names.begin(), names.end());
        return names;
    }

    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(writeBytes(joinPath(folder, name), bytes));
    }

    // The order of these members matters: image is built from dir and folder from image, and
    // members are initialised in the order they are declared. The folder's name is spelled out
    // here and not asked of backupNamingOf, so the tests check it independently.
    TempDir dir{"backups"};
    const std::string image = dir.file("disk.img");
    const std::string folder = image + ".backups";
    const std::vector<uint8_t> content = patterned(409600, 3);
    // Far more than any test here makes, so that pruning removes nothing and a test can look at
    // the making of a backup alone.
    const BackupKeeping all = {1000, 0, 0};
};

TEST_F(BackupFolder, ABackupIsACopyOfItsOwnNumberedAfterTheHighestFound) {
    char error[FileErrorSize] = "";
    ASSERT_EQ(makeFolder(folder.c_str(), error, sizeof error), 0) << error;
    // An old name counts as 0 and notes.txt not at all, so the highest found is 41 and the next is
    // 42.
    put("disk-20261222-061500.img", {1});
    put("disk-000041-20261201-000000.img", {2});
    put("notes.txt", {3});

    BackupReport report;
    ASSERT_EQ(makeBackup(image, all, December24At1030, report), 0) << report.error;
    EXPECT_EQ(report.made, joinPath(folder, "disk-000042-20261224-103000.img"));
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_TRUE(report.removed.empty());
    EXPECT_EQ(readBytes(report.made), content);
    const FileFacts original = facts(image);
    const FileFacts backup = facts(report.made);
    // The volume and the file id together identify a file. Equal contents alone would not show a
    // copy, since a hard link to the image would read the same and would change whenever the image
    // was written in place.
    EXPECT_FALSE(backup.volume == original.volume && backup.fileId == original.fileId);
    EXPECT_EQ(original.links, 1u);
    EXPECT_EQ(backup.links, 1u);

    // The clock set back: the next is still numbered on.
    ASSERT_EQ(makeBackup(image, all, December22, report), 0) << report.error;
    EXPECT_EQ(report.made, joinPath(folder, "disk-000043-20261222-000000.img"));
    // Three files put there and two backups made: nothing was removed, notes.txt included.
    EXPECT_EQ(folderNames().size(), 5u);
}

TEST_F(BackupFolder, AHardLinkedImageGetsABackupOfItsOwn) {
    const std::string other = dir.file("other-name.img");
    std::error_code linked;
    zorvextest::fs::create_hard_link(image, other, linked);
    ASSERT_FALSE(linked) << linked.message();
    ASSERT_EQ(facts(image).links, 2u);

    BackupReport report;
    ASSERT_EQ(makeBackup(image, all, December24At1030, report), 0) << report.error;
    const FileFacts backup = facts(report.made);
    const FileFacts original = facts(image);
    EXPECT_FALSE(backup.volume == original.volume && backup.fileId == original.fileId);
    EXPECT_EQ(backup.links, 1u);
    // The image still has exactly its own two names: making the backup neither added a third nor
    // split the pair.
    EXPECT_EQ(original.links, 2u);
    EXPECT_EQ(readBytes(report.made), content);
}

TEST_F(BackupFolder, OldBackupsBeyondKeepingAreRemoved) {
    char error[FileErrorSize] = "";
    ASSERT_EQ(makeFolder(folder.c_str(), error, sizeof error), 0) << error;
    put("disk-20261222-061500.img", {1});
    put("disk-000001-20261223-000000.img", {2});
    put("disk-000002-20261223-000100.img", {3});
    put("notes.txt", {4});

    BackupReport report;
    // One backup is to be kept, and the new one is stamped a day before 1 and 2. It still counts
    // as the newest because its sequence is 3, so the others go and it stays. The report lists
    // them oldest first with their full paths, and notes.txt is no candidate.
    ASSERT_EQ(makeBackup(image, {1, 0, 0}, December22, report), 0) << report.error;
    EXPECT_EQ(report.made, joinPath(folder, "disk-000003-20261222-000000.img"));
    EXPECT_EQ(report.removed,
              (std::vector<std::string>{joinPath(folder, "disk-20261222-061500.img"),
                                        joinPath(folder, "disk-000001-20261223-000000.img"),
                                        joinPath(folder, "disk-000002-20261223-000100.img")}));
    EXPECT_EQ(folderNames(),
              (std::vector<std::string>{"disk-000003-20261222-000000.img", "notes.txt"}));
}

// The durable writer's temporary, under the name it really gives it, as a kill before the
// final name would leave it.
int keepTemporaryName(void* context, const char* temporaryPath, char*, size_t) {
    *static_cast<std::string*>(context) = temporaryPath;
    // Any result but success stops the write before the final name is given; the path has been
    // copied out through context by then.
    return -1;
}

TEST_F(BackupFolder, HalfMadeBackupsOfAStoppedRunAreRemoved) {
    char error[FileErrorSize] = "";
    ASSERT_EQ(makeFolder(folder.c_str(), error, sizeof error), 0) << error;
    std::string temporary;
    DurableWrite how;
    how.mode = DurableCreate;
    // Taking the name from the writer itself keeps the test true if the pattern of temporary names
    // changes.
    how.beforeName = keepTemporaryName;
    how.context = &temporary;
    const std::string cut = joinPath(folder, "disk-000007-20261224-102000.img");
    ASSERT_NE(durableWrite(cut.c_str(), content.data(), content.size(), how, error, sizeof error),
              DurableDone);
    ASSERT_FALSE(temporary.empty());
    // Puts the file there whatever the failed write did with its temporary, so that makeBackup
    // finds what a killed run would leave.
    ASSERT_TRUE(writeBytes(temporary, content));
    put(".notes.tmp-1-1", {1}); // not a backup's
    put(".other-000001-20261224-102000.img.tmp-1-1", {1});

    BackupReport report;
    ASSERT_EQ(makeBackup(image, all, December24At1030, report), 0) << report.error;
    // Only the temporary of this image's backups is cleared. The two others stay: one does not
    // carry a backup's name, and one belongs to an image with another stem.
    EXPECT_EQ(report.leftovers, std::vector<std::string>{temporary});
    // The new backup is number 1 and not 8: a half-made 000007 does not count as a backup found.
    EXPECT_EQ(folderNames(), (std::vector<std::string>{".notes.tmp-1-1",
                                                       ".other-000001-20261224-102000.img.tmp-1-1",
                                                       "disk-000001-20261224-103000.img"}));
}

TEST_F(BackupFolder, ABackupThatCannotBeMadeSaysWhyAndLeavesTheImage) {
    // An ordinary file takes the name the folder needs, so the folder cannot be made.
    ASSERT_TRUE(writeBytes(folder, {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'l', 'd', 'e', 'r'}));
    BackupReport report;
    EXPECT_EQ(makeBackup(image, BackupKeeping(), December24At1030, report), -1);
    EXPECT_TRUE(report.made.empty());
    EXPECT_NE(report.error.find("disk.img.backups"), std::string::npos) << report.error;
    EXPECT_EQ(readBytes(image), content);

    BackupReport missing;
    EXPECT_EQ(makeBackup(dir.file("none.img"), BackupKeeping(), December24At1030, missing), -1);
    EXPECT_NE(missing.error.find("none.img"), std::string::npos) << missing.error;
}

// Whether this platform's durable writer syncs a folder after naming a file (POSIX does;
// Windows names with write-through and has no folder to sync): a failure there is the one that
// leaves the file written and named, DurableUnsynced.
bool writerSyncsFolders(const std::string& folder) {
    const std::string path = joinPath(folder, "probe");
    const uint8_t byte = 1;
    char error[FileErrorSize] = "";
    DurableWrite how;
    // The counter keeps running through the whole program, so the calls of one write are the
    // difference between two readings.
    const int start = durableCallsMade();
    if (durableWrite(path.c_str(), &byte, 1, how, error, sizeof error) != DurableDone)
        return false;
    const int calls = durableCallsMade() - start;
    bool unsynced = false;
    // Fails the first call, then the second and so on, writing the same path each time. One
    // DurableUnsynced among the results is enough for a yes.
    for (int fail = 1; fail <= calls; ++fail) {
        durableFailAt(fail);
        unsynced |=
            durableWrite(path.c_str(), &byte, 1, how, error, sizeof error) == DurableUnsynced;
        // Switched off after each try, or the failure could strike a later call that is meant to
        // work, such as the removal of the probe.
        durableFailAt(0);
    }
    durableRemove(path.c_str(), error, sizeof error);
    return unsynced;
}

// As SQLite tests its VFS: count the durable writer's calls of one backup, then fail each in
// turn. Every failure is reported; none loses a backup that was there, none leaves a stray file.
TEST_F(BackupFolder, EveryFailingFileCallIsReported) {
    char error[FileErrorSize] = "";
    const std::vector<std::string> before = {"disk-000001-20261223-000000.img",
                                             "disk-000002-20261223-000100.img"};
    const std::string made = "disk-000003-20261224-103000.img";
    // Every round needs the same start: a backup made or removed in the round before would change
    // the next number and the calls that follow. The folder is therefore deleted and filled again
    // with failures switched off.
    auto setUp = [&]() {
        std::error_code ignored;
        zorvextest::fs::remove_all(folder, ignored);
        ASSERT_EQ(makeFolder(folder.c_str(), error, sizeof error), 0) << error;
        for (const std::string& name : before)
            put(name, {1});
    };
    // Keeping ten leaves all three backups, so only the making is tested. Keeping one also removes
    // the two old ones, which brings the calls of the removal into the count.
    for (const BackupKeeping& keeping : {BackupKeeping{10, 0, 0}, BackupKeeping{1, 0, 0}}) {
        setUp();
        durableFailAt(0);
        const int start = durableCallsMade();
        BackupReport report;
        ASSERT_EQ(makeBackup(image, keeping, December24At1030, report), 0) << report.error;
        // Counted on a run where nothing fails. It sets the range for the loop, so each call that
        // the good run makes gets its turn to fail.
        const int calls = durableCallsMade() - start;
        ASSERT_GT(calls, 0);
        int unsynced = 0;
        for (int fail = 1; fail <= calls; ++fail) {
            setUp();
            durableFailAt(fail);
            const int result = makeBackup(image, keeping, December24At1030, report);
            // Switched off before the folder is read and set up again, so that the checks
            // themselves cannot hit the failure.
            durableFailAt(0);
            const std::vector<std::string> names = folderNames();
            // A reported failure must leave the folder as it was: no new backup, no temporary, and
            // no old backup pruned to make room for one that was never made. The report is the
            // same object in each round, so made must also have been cleared of the name from an
            // earlier run.
            if (result != 0) {
                EXPECT_FALSE(report.error.empty()) << "call " << fail;
                EXPECT_TRUE(report.made.empty()) << "call " << fail;
                EXPECT_EQ(names, before) << "call " << fail << ": " << report.error;
                continue;
            }
            // Success in spite of a failed call is allowed only with a warning, and only with the
            // new backup in place. Old backups may be left over when their removal failed, but
            // whatever is there must parse as a backup, which a temporary does not.
            EXPECT_FALSE(report.warnings.empty()) << "call " << fail << " failed unseen";
            EXPECT_TRUE(std::count(names.begin(), names.end(), made) == 1) << "call " << fail;
            for (const std::string& name : names) {
                BackupName backup;
                EXPECT_TRUE(parseBackupName(Disk, name, backup)) << "left " << name;
            }
            // Without removals, a warning can only be the new name's folder sync.
            if (keeping.last == 10 && report.removed.empty())
                ++unsynced;
        }
        // Asked of the writer at run time: where it has no folder sync to fail, the count may
        // rightly be 0. The probe goes into the temporary folder, not among the backups.
        if (keeping.last == 10 && writerSyncsFolders(dir.path().string())) {
            EXPECT_GE(unsynced, 1) << "no failure of the folder sync was seen";
        }
    }
    EXPECT_EQ(readBytes(image), content);
}

} // namespace
