// The unit-name rule shared by the service's --name, the socket file names and the tool's --unit.
#include <gtest/gtest.h>

#include <string>

#include "service/unit_name.h"

TEST(UnitName, AllowedAndRefused) {
    struct Case {
        std::string name;
        bool valid;
    };
    // clang-format off
    const Case cases[] = {
        {"press-1", true},
        {"ttyUSB0", true},
        {"vestran@ttyS0", true},
        {"a_b.c", true},
        {"...", true},                      // only "." and ".." name folders
        {".hidden", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"pci-0000:00:14.0", false},        // a by-path device name's colon
        {"press 1", false},
        {"press\n1", false},
        {std::string("a\0b", 3), false},
        {"m\xc3\xbchle", false},            // letters beyond ASCII
        {"a+b", false},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(validUnitName(c.name), c.valid) << "\"" << c.name << "\"";
}

TEST(UnitName, EveryCharacterByTheSameRule) {
    // A name made of one character is valid exactly when the character is allowed, save the
    // folder name ".".
    for (int code = 0; code < 256; ++code) {
        const char c = static_cast<char>(code);
        const bool expected = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                              c == '@';
        EXPECT_EQ(unitNameCharacter(c), expected) << code;
        EXPECT_EQ(validUnitName(std::string(1, c)), expected && c != '.') << code;
    }
}

// The user-name rule web accounts, the web console's logins and the control socket's AS share:
// the unit-name characters, 1 to 32 of them, and "." is a name like any other.
TEST(UserName, AllowedAndRefused) {
    struct Case {
        std::string name;
        bool valid;
    };
    // clang-format off
    const Case cases[] = {
        {"anna", true},
        {"m.weber@plant-2", true},
        {"op_3", true},
        {".", true},
        {"..", true},
        {std::string(32, 'x'), true},
        {std::string(33, 'x'), false},
        {"", false},
        {"anna smith", false},
        {"anna\n", false},
        {"anna:operator", false},           // the users file's separator
        {"<b>", false},
        {"\xc3\xa9", false},                // UTF-8 é: bytes past ASCII
        {std::string("a\0b", 3), false},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(validUserName(c.name), c.valid) << "\"" << c.name << "\"";
}
