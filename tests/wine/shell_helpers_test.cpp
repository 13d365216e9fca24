// The dialog program's window-free helpers, run under Wine: names, status texts, the settings file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell.h"

namespace {

std::string tempPath(const char* name) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + name;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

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
        std::memset(out, 'x', sizeof out);
        const char* name = fileNamePart(c.path, out);
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(out, c.name) << c.path;
        EXPECT_GE(name, c.path);
        EXPECT_LE(name, c.path + std::strlen(c.path)); // a pointer into the path itself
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
    ASSERT_EQ(text.size(), static_cast<size_t>(StatusBufferSize - 1));
    EXPECT_EQ(text.substr(0, 8), "Loading ");
    EXPECT_EQ(text.substr(text.size() - 3), "...");
}

TEST(FormatWithName, TinyBuffersStayTerminated) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    formatWithName(out, sizeof out, "Serial interface set to ", "COM3", " ");
    EXPECT_EQ(std::strlen(out), sizeof out - 1);
    formatWithName(out, 1, "a", "b", "c");
    EXPECT_STREQ(out, "");
}

TEST(PortNumberOf, ParsesListItems) {
    EXPECT_EQ(portNumberOf("COM1"), 1);
    EXPECT_EQ(portNumberOf("COM10"), 10);
    EXPECT_EQ(portNumberOf("COM255"), 255);
    EXPECT_EQ(portNumberOf("com3"), 0);
    EXPECT_EQ(portNumberOf("LPT1"), 0);
    EXPECT_EQ(portNumberOf(""), 0);
}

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
    EXPECT_EQ(readSettingsFile(path.c_str()), 0);
}

TEST(SettingsFile, WritesExactlyItsBytesOverAnOldFile) {
    const std::string path = tempPath("vestran_settings_write_test.ini");
    writeBytes(path, "COM = 12345678\r\nsomething else that was here before\r\n");
    ASSERT_TRUE(writeSettingsFile(path.c_str(), 3));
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
    EXPECT_STREQ(small, "");

    std::string dir = "C:" + std::string(1024 - 2 - 16, 'd'); // exactly one byte too long
    char path[SettingsPathSize];
    EXPECT_FALSE(joinSettingsPath(dir.c_str(), path, sizeof path));
    dir.pop_back();
    ASSERT_TRUE(joinSettingsPath(dir.c_str(), path, sizeof path));
    EXPECT_EQ(std::strlen(path), sizeof path - 1);
    EXPECT_TRUE(joinSettingsPath("C:", path, sizeof path));
    EXPECT_STREQ(path, "C:\\vestran_emu.ini");
}

} // namespace
