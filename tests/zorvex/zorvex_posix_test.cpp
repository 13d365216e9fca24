// POSIX faults of image export: killed part-way, full file system, files that cannot be rewritten,
// and the reasons the library gives for them.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service/image_file.h"
#include "service/unit.h"
#include "zorvex.h"
#include "zorvex/test_files.h"

using namespace zorvextest;

namespace {

constexpr size_t ShortImage = 409600;
constexpr size_t LongImage = 601600;
constexpr int ChildSkipped = 77;

// Whether the library can write its temporary file unnamed in dir, the only
// way a killed writer leaves nothing behind.
bool unnamedFilesWork(const fs::path& dir) {
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
#else
    (void)dir;
    return false;
#endif
}

// Loads in and exports it over out with the raw loader, in this process.
int convert(const std::string& in, const std::string& out) {
    const ZvContext context = createContext();
    const int arburg = loaderIdByName(context, "ARBURG");
    int status = 0;
    const ZvDisk disk = loadDisk(context, in.c_str(), arburg, &status);
    const int result = status < 0 ? status : exportDisk(context, disk, out.c_str(), arburg);
    releaseDisk(context, disk);
    releaseContext(context);
    return result;
}

// Runs body in a child process; its exit status, or 128 + signal.
template <typename Body> int inChild(Body body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

void limitFileSize(rlim_t bytes) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Marks a file immutable (which holds for root too) and clears it again.
class Immutable {
  public:
    explicit Immutable(const std::string& path) : path_(path) { ok_ = set(true); }
    ~Immutable() {
        if (ok_)
            set(false);
    }
    bool ok() const { return ok_; }

  private:
    bool set(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
    std::string path_;
    bool ok_ = false;
};

// The library's reason for this thread's last failure.
std::string lastReason() {
    const ZvContext context = createContext();
    char text[640] = "(nothing)";
    const int result = describeLastError(context, text, sizeof text);
    releaseContext(context);
    return result == ZV_OK ? text : "(describeLastError failed)";
}

bool mentions(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

void changeBlock(Unit& unit, int n, uint8_t fill) {
    BlockSlot* b = blockAt(*unit.disk, n);
    std::memset(b->data, fill, 64);
    sealBlock(b->data, blockLength(b));
    unit.imageModified = FlagSet;
}

} // namespace

TEST(InterruptedExport, AWriterKilledPartWayLeavesTheOldFileWhole) {
    TempDir dir("zorvex-killed");
    ASSERT_TRUE(dir.ok());
    const std::string in = dir.file("in.img");
    const std::string out = dir.file("out.img");
    ASSERT_TRUE(writeBytes(in, patterned(LongImage, 1)));
    const std::vector<uint8_t> old = patterned(ShortImage, 2);
    ASSERT_TRUE(writeBytes(out, old));

    // The file size limit kills the child with SIGXFSZ a sixth of the way
    // into writing the new image.
    const int ended = inChild([&] {
        limitFileSize(100000);
        std::signal(SIGXFSZ, SIG_DFL);
        convert(in, out);
        return 0;
    });
    ASSERT_EQ(ended, 128 + SIGXFSZ) << "the export was not interrupted";
    EXPECT_TRUE(readBytes(out) == old);
    if (unnamedFilesWork(dir.path()))
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.img", "out.img"}));
    else
        std::printf("note: no unnamed temporary files here; a killed export leaves its file\n");
}

TEST(InterruptedExport, AWriteThatFailsPartWayLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir("zorvex-efbig");
    ASSERT_TRUE(dir.ok());
    const std::string in = dir.file("in.img");
    const std::string out = dir.file("out.img");
    ASSERT_TRUE(writeBytes(in, patterned(LongImage, 3)));
    const std::vector<uint8_t> old = patterned(ShortImage, 4);
    ASSERT_TRUE(writeBytes(out, old));
    const std::string fresh = dir.file("fresh.img");

    // With SIGXFSZ ignored the write past the limit fails with EFBIG instead.
    const int ended = inChild([&] {
        limitFileSize(100000);
        std::signal(SIGXFSZ, SIG_IGN);
        const bool over = convert(in, out) == ZV_ERROR_IO;
        const bool created = convert(in, fresh) == ZV_ERROR_IO;
        return over && created ? 0 : 1;
    });
    ASSERT_EQ(ended, 0) << "the export did not report the failed write";
    EXPECT_TRUE(readBytes(out) == old);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.img", "out.img"}));
}

// The save goes to an image on a tmpfs too small for a second copy of it.
// The tmpfs is mounted in a mount namespace of a child process, so it cannot
// outlive the test whatever happens.
TEST(FullFileSystem, ASaveThatDoesNotFitFailsAndLeavesTheImageWhole) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root; the full file system case is not run";
    TempDir dir("zorvex-full");
    ASSERT_TRUE(dir.ok());
    const fs::path mount = dir.path() / "small";
    const fs::path work = dir.path() / "work";
    fs::create_directory(mount);
    fs::create_directory(work);
    const std::string image = (mount / "image.img").string();
    const std::vector<uint8_t> original = patterned(ShortImage, 5);

    const int ended = inChild([&]() -> int {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=512k") != 0) {
            std::fprintf(stderr, "cannot mount a tmpfs: %s\n", std::strerror(errno));
            return ChildSkipped;
        }
        if (!writeBytes(image, original) || ::chdir(work.c_str()) != 0)
            return 2;
        Unit unit;
        if (loadImage(unit, image.c_str()) < 0)
            return 3;
        changeBlock(unit, 15, 0x77);
        if (saveImage(unit, image.c_str()) >= 0)
            return 4; // reported as saved
        if (unit.imageModified != FlagSet)
            return 5;
        if (readBytes(image) != original)
            return 6;
        if (std::distance(fs::directory_iterator(mount), fs::directory_iterator()) != 1)
            return 7; // a temporary file stayed behind
        if (!mentions(unit.saveFailure, std::strerror(ENOSPC)))
            return 8;
        return 0;
    });
    if (ended == ChildSkipped)
        GTEST_SKIP() << "no tmpfs could be mounted here; the full file system case is not run";
    EXPECT_EQ(ended, 0) << "2 setup, 3 load, 4 reported saved, 5 not on offer, 6 image changed, "
                           "7 file left behind, 8 no reason given";
}

// A stale "tmp.arburgfd" that cannot be rewritten must never be converted over
// the image on save, nor read into the disk on load.
TEST(StaleTemporaryFile, IsNeitherSavedOverTheImageNorLoaded) {
    TempDir dir("zorvex-stale");
    ASSERT_TRUE(dir.ok());
    WorkingDirectory cwd(dir.path());
    const std::string image = dir.file("image.img");
    const std::vector<uint8_t> original = patterned(ShortImage, 6);
    ASSERT_TRUE(writeBytes(image, original));
    Unit unit;
    ASSERT_GE(loadImage(unit, image.c_str()), 0);
    ASSERT_TRUE(writeBytes(TemporaryImageName, patterned(ShortImage, 7)));
    const std::vector<uint8_t> disk(reinterpret_cast<uint8_t*>(unit.disk),
                                    reinterpret_cast<uint8_t*>(unit.disk) + sizeof(DiskImage));
    Immutable locked(TemporaryImageName);
    if (!locked.ok()) {
        if (::geteuid() == 0)
            GTEST_SKIP() << "this file system has no immutable flag";
        ASSERT_EQ(::chmod(TemporaryImageName, 0444), 0);
    }

    changeBlock(unit, 25, 0x33);
    EXPECT_LT(saveImage(unit, image.c_str()), 0);
    EXPECT_EQ(unit.imageModified, FlagSet);
    EXPECT_TRUE(readBytes(image) == original) << "the stale temporary file went over the image";

    const std::string other = dir.file("other.img");
    ASSERT_TRUE(writeBytes(other, patterned(LongImage, 8)));
    std::memcpy(unit.disk, disk.data(), disk.size()); // back to what was loaded
    EXPECT_EQ(loadImage(unit, other.c_str()), -1);
    EXPECT_TRUE(std::memcmp(unit.disk, disk.data(), disk.size()) == 0);
}

TEST(ExportTarget, ASymbolicLinkStaysAndTheFileItNamesIsReplacedWithItsMode) {
    TempDir dir("zorvex-link");
    ASSERT_TRUE(dir.ok());
    const std::string in = dir.file("in.img");
    const std::string real = dir.file("real.img");
    const std::string link = dir.file("link.img");
    const std::vector<uint8_t> image = patterned(LongImage, 9);
    ASSERT_TRUE(writeBytes(in, image));
    ASSERT_TRUE(writeBytes(real, patterned(ShortImage, 10)));
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real.img", link.c_str()), 0);

    EXPECT_EQ(convert(in, link), ZV_OK);
    struct stat info;
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_TRUE(readBytes(real) == image);
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.img", "link.img", "real.img"}));
}

TEST(ExportFailure, TheLibraryTellsTheStepThePathAndTheSystemsWords) {
    TempDir dir("zorvex-reason");
    ASSERT_TRUE(dir.ok());
    const std::string in = dir.file("in.img");
    ASSERT_TRUE(writeBytes(in, patterned(ShortImage, 11)));
    fs::create_directory(dir.path() / "folder.img");
    struct Case {
        const char* what;
        std::string target;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a folder that is not there",
         dir.file("none/out.img"),
         {"creating a file in", dir.file("none"), std::strerror(ENOENT)}},
        {"a folder in the way", dir.file("folder.img"), {"folder.img", "not a regular file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(convert(in, c.target), ZV_ERROR_IO);
        const std::string reason = lastReason();
        for (const std::string& part : c.parts)
            EXPECT_TRUE(mentions(reason, part.c_str())) << reason << " lacks " << part;
    }

    // A file system that takes only part of the image: the write fails, and
    // the reason says which write.
    const std::string out = dir.file("out.img");
    const int ended = inChild([&] {
        limitFileSize(100000);
        std::signal(SIGXFSZ, SIG_IGN);
        if (convert(in, out) != ZV_ERROR_IO)
            return 1;
        const std::string reason = lastReason();
        return mentions(reason, "writing") && mentions(reason, ".out.img.tmp-") &&
                       mentions(reason, std::strerror(EFBIG))
                   ? 0
                   : 2;
    });
    EXPECT_EQ(ended, 0) << "1 the export did not fail, 2 the reason does not tell the write";

    // Loads tell theirs too; the reason is the last failure's, whatever came between.
    const ZvContext context = createContext();
    int status = 0;
    const ZvDisk disk = loadDisk(context, dir.file("missing.img").c_str(),
                                 loaderIdByName(context, "ARBURG"), &status);
    EXPECT_EQ(status, ZV_ERROR_IO);
    EXPECT_GT(loaderIdByName(context, "ARBURG"), 0);
    char text[640];
    ASSERT_EQ(describeLastError(context, text, sizeof text), ZV_OK);
    EXPECT_TRUE(mentions(text, "missing.img") && mentions(text, "no such file")) << text;
    char small[8];
    ASSERT_EQ(describeLastError(context, small, sizeof small), ZV_OK);
    EXPECT_EQ(std::string(small), std::string(text).substr(0, 7));
    EXPECT_EQ(describeLastError(context, nullptr, 10), ZV_ERROR_ARGUMENT);
    EXPECT_EQ(describeLastError(context, text, 0), ZV_ERROR_ARGUMENT);
    releaseDisk(context, disk);
    releaseContext(context);
    EXPECT_EQ(describeLastError(context, text, sizeof text), ZV_ERROR_HANDLE);
}

TEST(SharedLibrary, ShowsTheEightOperationsAndNothingElse) {
    void* library = ::dlopen(ZORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const char* name : {"createContext", "releaseContext", "identifyLoader", "loadDisk",
                             "releaseDisk", "exportDisk", "loaderIdByName", "describeLastError"})
        EXPECT_NE(::dlsym(library, name), nullptr) << name;
    // The format registry, the file access and the platform's writer it is
    // built from are the library's own.
    for (const char* name :
         {"_ZN6zorvex12arburgLoaderE", "_ZN6zorvex14findLoaderByIdEi",
          "_ZN6zorvex11replaceFileEPKcPKhmPcm", "_Z12durableWritePKcPKhmRK12DurableWritePcm",
          "_Z13durableFailAti", "_Z12readFileOpenPKcPcm"})
        EXPECT_EQ(::dlsym(library, name), nullptr) << name;
    ::dlclose(library);
}
