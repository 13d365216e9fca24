// The image lock on real files, natively and under Wine: every name of a file meets one lock, the
// lock file only names the holder and is removed only by its own holder, a save's new file is
// locked before it takes the name.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/image_lock.h"
#include "service/lock_holder.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

#ifdef _WIN32
// Takes the image lock on a real file under several names and from several ImageLock objects, and
// checks who is let in and what a refusal says. In these tests acquire gives 0 when the lock is
// taken, 1 when another holds it and -1 when the file cannot be locked, with the reason in
// message; heldByOther asks the same without taking anything. The lock file beside the resolved
// image carries the holder's name, process and token, and decides the wording alone. A save calls
// adopt on its new file, renames it, then reports the outcome with adopted.
constexpr const char* ThisSystem = "win32";
constexpr const char* OtherSystem = "posix";
long thisProcess() {
    return static_cast<long>(GetCurrentProcessId());
}
#else
constexpr const char* ThisSystem = "posix";
constexpr const char* OtherSystem = "win32";
long thisProcess() {
    return static_cast<long>(getpid());
}
#endif

constexpr const char* Holder = "lock-test";

// Binary mode keeps line ends as they were written. A file that cannot be opened reads as an empty
// string, so a missing lock file shows up as a failed parse and not as an exception.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and rewrites the file in place, so it stays the same file for anyone holding it open
// or locked. A rename would put a different file under the name.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The whole refusal text for a lock taken under Holder by this process, for example "disk.img is
// being served by lock-test, process 4321". The image is named the way the caller passed it, not
// by its resolved path.
std::string heldMessage(const std::string& image) {
    return image + " is being served by " + Holder + ", process " + std::to_string(thisProcess());
}

class ImageLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        image = dir.file("disk.img");
        writeText(image, std::string(4096, 'x'));
        std::error_code error;
        // The lock file lies beside the resolved file, and the temporary folder may itself be
        // reached through a link. Building info from the path as given could then look in the
        // wrong place.
        canonical = fs::canonical(image, error).string();
        ASSERT_FALSE(error) << error.message();
        info = canonical + ImageLockInfoSuffix;
    }
    TempDir dir{"image-lock"};
    std::string image, canonical, info;
    char message[1024] = {};
};

TEST_F(ImageLockTest, HeldLockRefusesOthersNamesTheHolderAndGoesWithItsLockFile) {
    ImageLock first;
    ASSERT_EQ(first.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
    EXPECT_TRUE(first.held());
    // Compared as paths and not as strings, so that on Windows a different kind of separator does
    // not count as a difference.
    EXPECT_EQ(fs::path(first.resolvedPath()), fs::path(canonical));
    LockHolder written;
    ASSERT_TRUE(parseLockHolder(readText(info).c_str(), written)) << readText(info);
    EXPECT_EQ(written.name, Holder);
    EXPECT_EQ(written.process, thisProcess());
    EXPECT_TRUE(lockHolderOn(written, ThisSystem)) << written.token;

    // Both locks live in one process. A lock owned by the process, as the traditional fcntl record
    // locks of POSIX are, would not by itself refuse this second one.
    ImageLock second;
    EXPECT_EQ(second.acquire(image.c_str(), "other", message, sizeof message), 1);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(std::string(message), heldMessage(image));
    // Wiped because the refused acquire left the very text that is expected next; without this, a
    // heldByOther that wrote nothing would pass.
    std::memset(message, 0, sizeof message);
    EXPECT_EQ(ImageLock::heldByOther(image.c_str(), message, sizeof message), 1);
    EXPECT_EQ(std::string(message), heldMessage(image));
    // The lock never stands in the way of the image's own bytes.
    EXPECT_EQ(readText(image), std::string(4096, 'x'));
    writeText(image, std::string(4096, 'y'));
    EXPECT_EQ(readText(image), std::string(4096, 'y'));

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(first.resolvedPath().empty());
    EXPECT_FALSE(fs::exists(info));
    EXPECT_EQ(ImageLock::heldByOther(image.c_str(), message, sizeof message), 0);
    // An object that was refused before can be used again once the holder has let go.
    EXPECT_EQ(second.acquire(image.c_str(), "other", message, sizeof message), 0) << message;
}

// Every way of reaching the same file meets the same lock, and the lock file
// always lies beside the file itself.
TEST_F(ImageLockTest, EveryNameOfTheFileMeetsTheLock) {
    // Needed for the "sub/../disk.img" row, since the system resolves that path through a folder
    // that has to exist.
    fs::create_directory(dir.path() / "sub");
    std::error_code linkError;
    fs::create_hard_link(image, dir.path() / "hard.img", linkError);
    ASSERT_FALSE(linkError) << linkError.message();
    // Creating a symbolic link can need a privilege on Windows, so this error drops one row,
    // whereas a failing hard link above fails the test.
    std::error_code symlinkError;
    fs::create_symlink(image, dir.path() / "soft.img", symlinkError);
    WorkingDirectory here(dir.path());
    struct Name {
        const char* what;
        std::string path;
    };
    // clang-format off
    std::vector<Name> names = {
        {"as given", image},
        {"./ form", "./disk.img"},
        {"a/../ form", "sub/../disk.img"},
        {"relative", "disk.img"},
        {"hard link", "hard.img"},
    };
    // clang-format on
    if (!symlinkError)
        names.push_back({"symbolic link", "soft.img"});
    else
        std::printf("no symbolic links here (%s): that row is left out\n",
                    symlinkError.message().c_str());
    // Each name takes a turn as holder against all of them, itself included: 6 x 6 = 36 pairs with
    // the symbolic link, 25 without. The lock goes out of scope at the end of a turn, which frees
    // the file for the next.
    for (const Name& holderName : names) {
        ImageLock held;
        ASSERT_EQ(held.acquire(holderName.path.c_str(), Holder, message, sizeof message), 0)
            << holderName.what << ": " << message;
        // A symbolic link and the dotted forms resolve to disk.img, but a hard link resolves to
        // itself. Holding through hard.img therefore puts the lock file beside hard.img.
        const fs::path heldAs = fs::canonical(holderName.path);
        EXPECT_EQ(fs::path(held.resolvedPath()), heldAs) << holderName.what;
        EXPECT_TRUE(fs::exists(heldAs.string() + ImageLockInfoSuffix)) << holderName.what;
        for (const Name& other : names) {
            ImageLock second;
            EXPECT_EQ(second.acquire(other.path.c_str(), "other", message, sizeof message), 1)
                << holderName.what << " held, " << other.what << " let in";
            // A hard link is a name of its own: its lock file is another, so the holder
            // is not named through the other names.
            const std::string who =
                fs::canonical(other.path) == heldAs
                    ? std::string(Holder) + ", process " + std::to_string(thisProcess())
                    : std::string("another program");
            EXPECT_EQ(std::string(message), other.path + " is being served by " + who)
                << holderName.what << " held, " << other.what;
            // heldByOther belongs to no ImageLock object, so a lock held in this same process
            // counts as another's.
            EXPECT_EQ(ImageLock::heldByOther(other.path.c_str(), message, sizeof message), 1)
                << holderName.what << " held, " << other.what;
        }
    }
}

// The lock file decides nothing: without it the lock holds, and what it says
// is believed only of a live process of this system (another system's
// process ids cannot be judged here).
TEST_F(ImageLockTest, TheLockFileOnlyNamesTheHolder) {
    ImageLock first;
    ASSERT_EQ(first.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
    // INT_MAX - 7 is 2147483640, far above the highest process id Linux hands out, so it can stand
    // for a process that has ended.
    const std::string dead = std::to_string(INT_MAX - 7);
    struct Case {
        const char* what;
        bool present;
        std::string text;
        std::string named; // what the refusal says after "is being served by "
    };
    const Case cases[] = {
        {"deleted", false, "", "another program"},
        {"garbled", true, "\x01\x02 nothing here", "another program"},
        {"a dead process of this system", true,
         "ghost, process " + dead + ", token " + ThisSystem + "-0000000000000001\n",
         "another program"},
        {"a process of the other system", true,
         "VESTRAN_EMU.exe, process " + dead + ", token " + OtherSystem + "-0000000000000002\r\n",
         "VESTRAN_EMU.exe, process " + dead},
        {"this live process, older line without a token", true,
         std::string("old-holder, process ") + std::to_string(thisProcess()) + "\n",
         "old-holder, process " + std::to_string(thisProcess())},
    };
    // The first lock stays held through all rows while its lock file is deleted or replaced. The
    // refusal must come each time, and the text alone may change.
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove(info, ignored);
        if (c.present)
            writeText(info, c.text);
        ImageLock second;
        EXPECT_EQ(second.acquire(image.c_str(), "other", message, sizeof message), 1) << c.what;
        EXPECT_EQ(std::string(message), image + " is being served by " + c.named) << c.what;
        // Asked after the refused acquire, so it also shows that a refused caller leaves the lock
        // file as it found it; otherwise the name here would be "other".
        EXPECT_EQ(ImageLock::heldByOther(image.c_str(), message, sizeof message), 1) << c.what;
        EXPECT_EQ(std::string(message), image + " is being served by " + c.named) << c.what;
    }
}

TEST_F(ImageLockTest, AHolderRemovesOnlyItsOwnLockFile) {
    const std::string someoneElse =
        std::string("vestran-emu, process 1, token ") + ThisSystem + "-00000000000000ff\n";
    {
        ImageLock first;
        ASSERT_EQ(first.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
        // Replaces the line while the lock is held. When first goes out of scope it finds a holder
        // that is not itself and has to leave the file alone.
        writeText(info, someoneElse);
    }
    EXPECT_EQ(readText(info), someoneElse);
    {
        // A stale lock file is the next holder's to overwrite, and then its own to remove.
        ImageLock next;
        // The leftover line names someone else, yet the lock is granted, because nobody holds the
        // image itself.
        ASSERT_EQ(next.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
        LockHolder written;
        ASSERT_TRUE(parseLockHolder(readText(info).c_str(), written));
        EXPECT_EQ(written.process, thisProcess());
    }
    EXPECT_FALSE(fs::exists(info));
}

// A save writes a new file and renames it over the image: locked first, it
// keeps others out from the moment it has the name.
TEST_F(ImageLockTest, ASavedFileIsLockedBeforeItTakesTheName) {
    ImageLock lock;
    ASSERT_EQ(lock.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
    const std::string temporary = dir.file("disk.img.new");
    writeText(temporary, std::string(4096, 'n'));
    ASSERT_EQ(lock.adopt(temporary.c_str(), message, sizeof message), 0) << message;
    // The new file is locked while it still has its temporary name. Locking it after the rename
    // would leave a moment in which another program could take the image.
    EXPECT_EQ(ImageLock::heldByOther(temporary.c_str(), message, sizeof message), 1);
    std::error_code error;
    fs::rename(temporary, image, error);
    ASSERT_FALSE(error) << error.message();
    // Tells the lock that the rename worked. The name now belongs to a different file, so from
    // here on the adopted lock is the one that guards it, and release still has to remove the lock
    // file.
    lock.adopted(true);
    EXPECT_EQ(readText(image), std::string(4096, 'n'));
    ImageLock other;
    EXPECT_EQ(other.acquire(image.c_str(), "other", message, sizeof message), 1);
    EXPECT_EQ(std::string(message), heldMessage(image));
    lock.release();
    EXPECT_FALSE(fs::exists(info));
    EXPECT_EQ(other.acquire(image.c_str(), "other", message, sizeof message), 0) << message;
}

TEST_F(ImageLockTest, AFailedSaveLetsItsNewFileGoAndKeepsTheImageLocked) {
    ImageLock lock;
    ASSERT_EQ(lock.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
    const std::string temporary = dir.file("disk.img.new");
    writeText(temporary, "n");
    ASSERT_EQ(lock.adopt(temporary.c_str(), message, sizeof message), 0) << message;
    // Reporting a failed rename drops the lock on the new file and keeps the one on the image, so
    // both states are checked below.
    lock.adopted(false);
    EXPECT_EQ(ImageLock::heldByOther(temporary.c_str(), message, sizeof message), 0);
    EXPECT_EQ(ImageLock::heldByOther(image.c_str(), message, sizeof message), 1);
    // Without a lock of its own there is nothing to adopt into.
    ImageLock idle;
    EXPECT_EQ(idle.adopt(temporary.c_str(), message, sizeof message), -1);
    EXPECT_NE(std::strstr(message, "disk.img.new"), nullptr) << message;
}

// Whether the name still names the file locked: yes after the lock's own save (the lock moved to
// the new file), no once another file has the name or none does; a journal's lock, taken on its
// first file before it is named, writes no lock file.
TEST_F(ImageLockTest, TheLockTellsWhetherItsNameStillNamesItsFile) {
    ImageLock lock;
    ASSERT_EQ(lock.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
    LockedFileFacts held, named;
    EXPECT_EQ(lock.stillNamed(&held, &named), 1);
    EXPECT_TRUE(held.regular && named.regular);
    EXPECT_EQ(held.size, 4096);
    EXPECT_EQ(held.fileId, named.fileId);
    const std::string temporary = dir.file("disk.img.new");
    writeText(temporary, std::string(100, 'n'));
    ASSERT_EQ(lock.adopt(temporary.c_str(), message, sizeof message), 0) << message;
    std::error_code error;
#ifndef _WIN32
    fs::rename(temporary, image, error);
    ASSERT_FALSE(error) << error.message();
    lock.adopted(true);
    EXPECT_EQ(lock.stillNamed(&held, &named), 1);
    EXPECT_EQ(held.size, 100);

    const std::string restore = dir.file("restore.img");
    writeText(restore, std::string(200, 'r'));
    fs::rename(restore, image, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(lock.stillNamed(&held, &named), 0);
    EXPECT_EQ(held.size, 100);
    EXPECT_TRUE(named.present && named.regular);
    EXPECT_EQ(named.size, 200);
    EXPECT_NE(held.fileId, named.fileId);
    fs::remove(image, error);
    named = LockedFileFacts();
    EXPECT_EQ(lock.stillNamed(&held, &named), 0);
    EXPECT_FALSE(named.present);
#else
    lock.adopted(false);
#endif
    lock.release();
    EXPECT_EQ(lock.stillNamed(), -1);

    const std::string journal = dir.file("first.journal");
    writeText(journal, "j");
    ImageLock first;
    ASSERT_EQ(first.adoptOrTake(journal.c_str(), message, sizeof message), 0) << message;
    first.adopted(true);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(ImageLock::heldByOther(journal.c_str(), message, sizeof message), 1);
    EXPECT_FALSE(fs::exists(journal + ImageLockInfoSuffix));
}

TEST_F(ImageLockTest, AMissingImageCannotBeLockedAndSaysWhy) {
    const std::string missing = dir.file("missing.img");
    ImageLock lock;
    EXPECT_EQ(lock.acquire(missing.c_str(), Holder, message, sizeof message), -1);
    EXPECT_FALSE(lock.held());
    EXPECT_NE(std::strstr(message, missing.c_str()), nullptr) << message;
    // A file that does not exist is held by nobody, so this gives 0 although acquire gives -1 for
    // the same path.
    EXPECT_EQ(ImageLock::heldByOther(missing.c_str(), message, sizeof message), 0);
    EXPECT_EQ(lock.acquire(dir.path().string().c_str(), Holder, message, sizeof message), -1)
        << "a folder was locked";
}

// A file this program may not write is locked shared: readers share it, a writer is kept out.
TEST_F(ImageLockTest, AReadOnlyFileIsLockedShared) {
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#ifndef _WIN32
    // Windows goes by the file's read-only attribute; POSIX by whether it opens for writing.
    FILE* writable = std::fopen(image.c_str(), "r+b");
    // A user who can write regardless of the permission bits, such as root, would get an exclusive
    // lock here. The permissions are put back before the skip so that the file is left as it was.
    if (writable != nullptr) {
        std::fclose(writable);
        fs::permissions(image, fs::perms::owner_all);
        GTEST_SKIP() << "this user writes read-only files (root): no shared lock to see";
    }
#endif
    ImageLock reader, another;
    ASSERT_EQ(reader.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
    EXPECT_EQ(another.acquire(image.c_str(), "other", message, sizeof message), 0) << message;
    // A shared lock is enough to count as held, even though another reader would still be let in.
    EXPECT_EQ(ImageLock::heldByOther(image.c_str(), message, sizeof message), 1);
    reader.release();
    another.release();
    fs::permissions(image, fs::perms::owner_all);
    ImageLock writer;
    ASSERT_EQ(writer.acquire(image.c_str(), Holder, message, sizeof message), 0) << message;
    // The writer took its lock while the file was writable, and changing the permissions does not
    // alter what it holds. The reader now asks for a shared lock and still has to be refused.
    fs::permissions(image, fs::perms::owner_read);
    EXPECT_EQ(reader.acquire(image.c_str(), "other", message, sizeof message), 1);
    // Made writable again at the end, because Windows does not delete a read-only file.
    fs::permissions(image, fs::perms::owner_all);
}

TEST(LockHolderLine, ReadsWhatIsWrittenAndNothingElse) {
    LockHolder me;
    me.name = "vestran-emu";
    me.process = 1234;
    me.token = newLockToken("posix");
    // A token is the system's name, a dash and 16 characters, so "posix" gives 6 + 16 = 22. The
    // next check wants two tokens from the same call to differ, as they tell one holder from
    // another.
    EXPECT_EQ(me.token.size(), std::strlen("posix-") + 16);
    EXPECT_NE(newLockToken("posix"), me.token);
    LockHolder back;
    ASSERT_TRUE(parseLockHolder((lockHolderLine(me) + "\r\n").c_str(), back));
    EXPECT_EQ(back.name, me.name);
    EXPECT_EQ(back.process, 1234);
    EXPECT_EQ(back.token, me.token);
    EXPECT_TRUE(lockHolderOn(back, "posix"));
    EXPECT_FALSE(lockHolderOn(back, "win32"));
    // A mere prefix of the system's name must not match: "pos" is not "posix".
    EXPECT_FALSE(lockHolderOn(back, "pos"));

    ASSERT_TRUE(parseLockHolder("VESTRAN_EMU.exe, process 40\r\n", back));
    EXPECT_EQ(back.name, "VESTRAN_EMU.exe");
    EXPECT_EQ(back.process, 40);
    // back still held the token of the line parsed before, so this also shows that parsing clears
    // a field the new line does not have.
    EXPECT_TRUE(back.token.empty());
    // clang-format off
    const char* refused[] = {
        "", "\n", "vestran-emu", "vestran-emu, process ", "vestran-emu, process x",
        ", process 12", "vestran-emu, process 0", "vestran-emu, process -3",
        "vestran-emu, process 12 and more", "vestran-emu, process 12, token ",
    };
    // clang-format on
    for (const char* text : refused)
        EXPECT_FALSE(parseLockHolder(text, back)) << '"' << text << '"';

    char message[128];
    lockHeldText("d.img", &me, message, sizeof message);
    EXPECT_STREQ(message, "d.img is being served by vestran-emu, process 1234");
    lockHeldText("d.img", nullptr, message, sizeof message);
    EXPECT_STREQ(message, "d.img is being served by another program");
}

} // namespace
