// The dialog program's window-free helpers, run under Wine: names, status texts, the settings file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "scratch_folder.h"
#include "shell.h"

namespace {

// GetTempPathA ends the folder with a backslash, so the name is appended with no separator.
std::string tempPath(const char* name) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + name;
}

// Binary mode keeps each \r\n as given. A failed ASSERT returns from this helper only, not from
// the calling test, and it needs the void return type.
void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A file that cannot be opened gives the text "<missing>", so a comparison can tell it from an
// empty file, which gives "".
std::string readBytes(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    std::fclose(f);
    return out;
}

TEST(FileNamePart, NameBehindTheLastSeparator) {
    struct Case {
        const char* path;
        const char* name;
    };
    // clang-format off
    const Case cases[] = {
        {"C:\\images\\disk.img", "disk.img"},
        {"A:disk.img",           "disk.img"},
        {"disk.img",             "disk.img"},
        {"\\disk.img",           "disk.img"},
        {"Z:\\tmp/mixed\\a/b.hfe", "b.hfe"},
        {"images/",              ""},
        {"",                     ""},
        {":",                    ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        char out[64];
        // The fill leaves no terminator in the buffer, so an empty name passes only if a
        // terminator was really written.
        std::memset(out, 'x', sizeof out);
        const char* name = fileNamePart(c.path, out);
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(out, c.name) << c.path;
        // For an empty name the result still points into the path, at its terminator: "images/"
        // gives path + 7.
        EXPECT_GE(name, c.path);
        EXPECT_LE(name, c.path + std::strlen(c.path)); // a pointer into the path itself
        // The output buffer is optional; with nullptr only the returned pointer counts.
        EXPECT_STREQ(fileNamePart(c.path, nullptr), c.name);
    }
}

TEST(FormatWithName, KeepsBothEndsAndCutsTheName) {
    char out[StatusBufferSize];
    formatWithName(out, sizeof out, "Saving ", "disk.img", "...");
    EXPECT_STREQ(out, "Saving disk.img...");

    // A dropped path of the longest length the drop buffer takes (1023 characters).
    std::string path(DropPathSize - 1, 'p');
    std::memset(out, 'x', sizeof out);
    formatWithName(out, sizeof out, "Loading ", path.c_str(), "...");
    const std::string text(out);
    // The text fills the buffer up to its terminator. "Loading " takes 8 characters and "..."
    // takes 3, so the name is cut to StatusBufferSize - 12.
    ASSERT_EQ(text.size(), static_cast<size_t>(StatusBufferSize - 1));
    EXPECT_EQ(text.substr(0, 8), "Loading ");
    EXPECT_EQ(text.substr(text.size() - 3), "...");
}

TEST(FormatWithName, TinyBuffersStayTerminated) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // The prefix alone has 24 characters and the buffer has room for 7, so the ends cannot be kept
    // here. Only the length is checked.
    formatWithName(out, sizeof out, "Serial interface set to ", "COM3", " ");
    EXPECT_EQ(std::strlen(out), sizeof out - 1);
    // With a size of 1 there is room for the terminator alone; it replaces the first of the 7
    // characters left by the call before.
    formatWithName(out, 1, "a", "b", "c");
    EXPECT_STREQ(out, "");
}

// The match is case-sensitive, and 0 stands for a text that names no port.
TEST(PortNumberOf, ParsesListItems) {
    EXPECT_EQ(portNumberOf("COM1"), 1);
    EXPECT_EQ(portNumberOf("COM10"), 10);
    EXPECT_EQ(portNumberOf("COM255"), 255);
    EXPECT_EQ(portNumberOf("com3"), 0);
    EXPECT_EQ(portNumberOf("LPT1"), 0);
    EXPECT_EQ(portNumberOf(""), 0);
}

// White space, line breaks included, may stand around the equals sign but not before COM. The
// reader does not limit the value to usable ports: -4 comes back as it is. 4294967299 is 2^32 + 3,
// hence the wrap to 3 that must not happen.
TEST(SettingsFile, ReadsTheFirstItemOnly) {
    struct Case {
        const char* content;
        int port;
    };
    // clang-format off
    const Case cases[] = {
        {"COM = 3\r\n",       3},
        {"COM=3",             3},
        {"COM =\t12\n",       12},
        {"COM\r\n=\r\n7\r\n", 7},
        {"COM = -4\r\n",      -4},
        {"COM = +5",          5},
        {"COM = 3\r\nCOM = 4\r\n", 3},
        {"com = 3\r\n",       0},
        {" COM = 3\r\n",      0},
        {"COM : 3\r\n",       0},
        {"COM = x\r\n",       0},
        {"COM = -\r\n",       0},
        // Numbers beyond an int name no port: a scanf would wrap this one to 3.
        {"COM = 4294967299\r\n", 0},
        {"COM = 2147483648",  0},
        {"COM = 2147483647",  2147483647},
        {"COM = -2147483648", -2147483647 - 1},
        {"COM = 000000000000000000000042", 42},
        {"",                  0},
    };
    // clang-format on
    const std::string path = tempPath("vestran_settings_test.ini");
    for (const Case& c : cases) {
        writeBytes(path, c.content);
        EXPECT_EQ(readSettingsFile(path.c_str()), c.port) << '"' << c.content << '"';
    }
    DeleteFileA(path.c_str());
    // A missing file reads as 0, just like an empty or malformed one.
    EXPECT_EQ(readSettingsFile(path.c_str()), 0);
}

TEST(SettingsFile, WritesExactlyItsBytesOverAnOldFile) {
    const std::string path = tempPath("vestran_settings_write_test.ini");
    // The old content is longer than the new, so a write that did not truncate the file would
    // leave a tail behind.
    writeBytes(path, "COM = 12345678\r\nsomething else that was here before\r\n");
    ASSERT_TRUE(writeSettingsFile(path.c_str(), 3));
    // These nine bytes are "COM = 3" followed by \r\n.
    EXPECT_EQ(readBytes(path), std::string("\x43\x4F\x4D\x20\x3D\x20\x33\x0D\x0A"));
    ASSERT_TRUE(writeSettingsFile(path.c_str(), 98));
    EXPECT_EQ(readBytes(path), "COM = 98\r\n");
    EXPECT_EQ(readSettingsFile(path.c_str()), 98);
    DeleteFileA(path.c_str());
    EXPECT_FALSE(writeSettingsFile("Z:\\no\\such\\directory\\vestran_emu.ini", 3));
}

TEST(SettingsPath, BesideTheExecutable) {
    char module[2048] = {};
    GetModuleFileNameA(nullptr, module, sizeof module);
    std::string dir(module);
    dir = dir.substr(0, dir.rfind('\\'));

    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(exeDirectory(buffer, sizeof buffer), buffer);
    // The bytes between the end of the directory and the length of the full module path are not
    // checked below, as the loop starts at the module path's length.
    EXPECT_EQ(std::string(buffer), dir);
    // The whole buffer was cleared before the path went in.
    for (size_t i = std::strlen(module); i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], '\0') << "byte " << i << " not cleared";

    char path[SettingsPathSize];
    ASSERT_TRUE(settingsPath(path, sizeof path));
    EXPECT_EQ(std::string(path), dir + "\\vestran_emu.ini");
}

TEST(SettingsPath, TooLongOrCutPathsAreSkipped) {
    char small[4];
    EXPECT_EQ(exeDirectory(small, sizeof small), nullptr); // the module path does not fit
    // A failure also leaves an empty string in the buffer, besides the null result.
    EXPECT_STREQ(small, "");

    // The directory has 1008 characters, and the backslash with vestran_emu.ini adds 16. That
    // makes 1024, with no room left for the terminator in 1024 bytes; one character less just
    // fits.
    std::string dir = "C:" + std::string(1024 - 2 - 16, 'd'); // exactly one byte too long
    char path[SettingsPathSize];
    EXPECT_FALSE(joinSettingsPath(dir.c_str(), path, sizeof path));
    dir.pop_back();
    ASSERT_TRUE(joinSettingsPath(dir.c_str(), path, sizeof path));
    EXPECT_EQ(std::strlen(path), sizeof path - 1);
    EXPECT_TRUE(joinSettingsPath("C:", path, sizeof path));
    EXPECT_STREQ(path, "C:\\vestran_emu.ini");
}

// The private scratch folder: made under the temporary folder and entered, removed with what it
// holds; folders of programs that no longer run are removed, those in use kept.
TEST(ScratchFolder, OwnFolderAndLeftovers) {
    const std::string gone = tempPath("VESTRAN_EMU-4000000000-0001");   // no such process
    const std::string held = tempPath("VESTRAN_EMU-4000000001-0002");   // its mark held open
    const std::string other = tempPath("VESTRAN_EMUX-4000000002-0003"); // not one of ours
    for (const std::string& dir : {gone, held, other}) {
        CreateDirectoryA(dir.c_str(), nullptr);
        // A file inside matters: RemoveDirectoryA refuses a folder that is not empty, so a
        // leftover has to be emptied first.
        writeBytes(dir + "\\tmp.arburgfd", "old scratch");
    }
    // Share mode 0 makes every other attempt to open or delete the mark fail while this handle is
    // open.
    HANDLE mark = CreateFileA((held + "\\in-use.mark").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(mark, INVALID_HANDLE_VALUE);
    // makeScratchFolder changes the current directory of the whole process, so the old one is kept
    // for restoring at the end.
    char before[MAX_PATH];
    GetCurrentDirectoryA(sizeof before, before);

    char reason[512] = {};
    ASSERT_TRUE(makeScratchFolder(reason, sizeof reason)) << reason;
    // A copy, because scratchFolder() is empty after the removal while the path is still needed to
    // check it.
    const std::string mine = scratchFolder();
    char pidPart[32];
    std::snprintf(pidPart, sizeof pidPart, "VESTRAN_EMU-%lu-",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    // rfind with position 0 is a prefix test; what follows the process id is left open.
    EXPECT_EQ(mine.rfind(tempPath(pidPart), 0), 0u) << mine;
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    EXPECT_EQ(std::string(cwd), mine);
    writeBytes("tmp.arburgfd", "this program's scratch"); // relative: in the folder
    EXPECT_EQ(readBytes(mine + "\\tmp.arburgfd"), "this program's scratch");

    EXPECT_EQ(GetFileAttributesA(gone.c_str()), INVALID_FILE_ATTRIBUTES) << "leftover kept";
    EXPECT_EQ(readBytes(held + "\\tmp.arburgfd"), "old scratch") << "a folder in use was emptied";
    EXPECT_EQ(readBytes(other + "\\tmp.arburgfd"), "old scratch");

    // Windows does not remove a folder that is a process's current directory, so the removal has
    // to leave it first.
    removeScratchFolder();
    EXPECT_EQ(GetFileAttributesA(mine.c_str()), INVALID_FILE_ATTRIBUTES) << "own folder kept";
    EXPECT_STREQ(scratchFolder(), "");

    // The mark can be deleted below only once this handle is closed.
    CloseHandle(mark);
    SetCurrentDirectoryA(before);
    // The folder in gone is not listed because makeScratchFolder has already removed it. The other
    // folder has no mark, so that DeleteFileA just fails without effect.
    for (const std::string& dir : {held, other}) {
        DeleteFileA((dir + "\\tmp.arburgfd").c_str());
        DeleteFileA((dir + "\\in-use.mark").c_str());
        RemoveDirectoryA(dir.c_str());
    }
}

} // namespace
