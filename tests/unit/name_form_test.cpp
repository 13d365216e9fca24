// Names and infos as text: Windows-1252 bytes shown as UTF-8 with \xNN for the rest, and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/name_form.h"

namespace {
// Takes names in both directions: shownName and decodeNameText turn disk bytes into text, and
// encodeNameText turns text into bytes or refuses it with a reason. The first table runs both
// ways, so a row's text must be exactly what is shown and must also encode to the row's bytes. The
// second covers typed input, including spellings that shownName does not produce, such as trailing
// spaces without quotes. Bytes travel in std::string because it carries its own length and can
// hold any value.
std::string bytesOf(const uint8_t* b, int n) {
    return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
}
std::string shown(const std::string& bytes) {
    return shownName(reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<int>(bytes.size()));
}
} // namespace

struct NameCase {
    const char* what;
    std::string bytes; // as on the disk, up to the first NUL
    const char* text;  // the shown form
};

// clang-format off
const NameCase nameCases[] = {
    {"plain",                   "MOULD-4711",            "MOULD-4711"},
    {"a letter of the code page", "LID-\xD8-7",          "LID-\xC3\x98-7"},         // Ø
    {"0x80 is the euro sign",   "\x80" "5",              "\xE2\x82\xAC" "5"},
    {"0x8A, 0x9F",              "\x8A\x9F",              "\xC5\xA0\xC5\xB8"},       // Š Ÿ
    {"upper half, same numbers", "\xE9\xFF",             "\xC3\xA9\xC3\xBF"},       // é ÿ
    {"control bytes",           "A\x01" "B\x1F",         "A\\x01B\\x1F"},
    {"DEL",                     "\x7F",                  "\\x7F"},
    {"undefined in the page",   "\x81\x8D\x8F\x90\x9D",  "\\x81\\x8D\\x8F\\x90\\x9D"},
    {"shows as nothing",        "A\xA0\xAD" "B",         "A\\xA0\\xADB"},
    {"a backslash",             "A\\x41",                "A\\\\x41"},
    {"trailing spaces",         "MOULD  ",               "\"MOULD  \""},
    {"a leading space",         " X",                    "\" X\""},
    {"a leading quote",         "\"X\"",                 "\"\\\"X\\\"\""},
    {"a quote inside",          "X\"Y",                  "X\"Y"},
    {"empty",                   "",                      ""},
    {"fifteen escapes",         std::string(15, '\x01'), "\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01"},
};
// clang-format on

TEST(NameForm, EachCaseShowsAndReadsBack) {
    for (const NameCase& c : nameCases) {
        EXPECT_EQ(shown(c.bytes), c.text) << c.what;
        uint8_t back[15] = {};
        // Starts at -1 so that a length never written cannot pass for the 0 of an empty name.
        int length = -1;
        char error[256] = "";
        // Stops at the first text that is refused, since its bytes would not be worth comparing.
        // Quoted rows matter here: "MOULD  " is shown in quotes to make its trailing spaces
        // visible, and those quotes must not come back as bytes.
        ASSERT_EQ(encodeNameText(c.text, back, 15, &length, error, sizeof error), NameEncoded)
            << c.what << ": " << error;
        EXPECT_EQ(bytesOf(back, length), c.bytes) << c.what;
    }
}

TEST(NameForm, EveryByteReadsBackFromItsText) {
    // Begins at 1 because a 0 byte ends a name and cannot be part of one.
    for (int b = 1; b < 256; ++b) {
        // The Z shows where the text of the byte ends: 0x01 becomes \x01Z and must read back as
        // two bytes. It also puts a space or a quote in the leading place, where the shown form
        // needs quotes.
        const uint8_t one[2] = {static_cast<uint8_t>(b), 'Z'};
        const std::string text = shownName(one, 2);
        uint8_t back[15];
        int length = 0;
        char error[256] = "";
        ASSERT_EQ(encodeNameText(text.c_str(), back, 15, &length, error, sizeof error), NameEncoded)
            << b << " " << error;
        ASSERT_EQ(length, 2) << b;
        EXPECT_EQ(back[0], b) << text;
    }
}

TEST(NameForm, ANulEndsTheName) {
    // C and D stand for what may remain in a field behind a shorter name; they must not be shown
    // although the length passed covers them.
    const uint8_t field[15] = {'A', 'B', 0, 'C', 'D'};
    EXPECT_EQ(shownName(field, 15), "AB");
}

struct InputCase {
    const char* text;
    int result;
    std::string bytes;     // when encoded
    // Null for the encoded rows and for the one that is too long, whose message is not checked.
    const char* complaint; // a piece of the reason otherwise
};

// clang-format off
const InputCase inputCases[] = {
    {"LID-\xC3\x98-7",       NameEncoded,     "LID-\xD8-7",  nullptr},   // UTF-8 Ø is D8, not C3 98
    {"\xE2\x82\xAC",         NameEncoded,     "\x80",        nullptr},
    {"\\xd8\\XFF",           NameUnencodable, "",            "\\X is not an escape"},
    {"\\xd8",                NameEncoded,     "\xD8",        nullptr},   // either case of hex digit
    {"MOULD  ",              NameEncoded,     "MOULD  ",     nullptr},   // as a shell passes it
    {"\\\"Q",                NameEncoded,     "\"Q",         nullptr},
    {"\xC5\x81" "DZ",        NameUnencodable, "",            "(U+0141) is not a character of Windows-1252"},
    {"\xC2\x81",             NameUnencodable, "",            "(U+0081)"},  // undefined: only as \x81
    {"\xF0\x9F\x98\x80",     NameUnencodable, "",            "(U+1F600)"},
    {"\xD8-7",               NameUnencodable, "",            "byte 0xD8 is not UTF-8"},
    {"\xC3",                 NameUnencodable, "",            "not UTF-8"},
    {"A\\x0",                NameUnencodable, "",            "is not an escape"},
    {"A\\x00",               NameUnencodable, "",            "a NUL byte ends a name"},
    {"A\\n",                 NameUnencodable, "",            "\\n is not an escape"},
    {"A\\",                  NameUnencodable, "",            "a backslash must begin an escape"},
    {"SIXTEEN-LETTERS!",     NameTooLong,     "",            nullptr},
    {"\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01",
                             NameEncoded,     std::string(15, '\x01'), nullptr},
    {"\xC3\x98\xC3\x98\xC3\x98\xC3\x98\xC3\x98\xC3\x98\xC3\x98\xC3\x98",
                             NameEncoded,     std::string(8, '\xD8'), nullptr}, // 16 UTF-8 bytes, 8 on the disk
};
// clang-format on

TEST(NameForm, TypedTextIsEncodedOrRefusedWithItsReason) {
    for (const InputCase& c : inputCases) {
        uint8_t out[15] = {};
        int length = -1;
        char error[256] = "";
        // The limit of 15 applies to encoded bytes, not to the typed text: eight Ø are 16 bytes of
        // UTF-8 but 8 on the disk, and fifteen \x01 are 60 typed characters but 15 bytes.
        const int result = encodeNameText(c.text, out, 15, &length, error, sizeof error);
        EXPECT_EQ(result, c.result) << c.text;
        if (result == NameEncoded) {
            EXPECT_EQ(bytesOf(out, length), c.bytes) << c.text;
        }
        if (c.complaint != nullptr) {
            EXPECT_NE(std::strstr(error, c.complaint), nullptr) << c.text << ": " << error;
        }
        if (result == NameTooLong) {
            // A name that is too long still reports the length it would need, here the 16 letters
            // of SIXTEEN-LETTERS!, not the 15 that fit.
            EXPECT_EQ(length, 16);
        }
    }
}

TEST(NameForm, DecodingNeverCutsACharacterOrOverflows) {
    const uint8_t bytes[4] = {0xD8, 0x01, 'A', 0};
    char out[4];
    // "Ø" takes 2 bytes and "\x01" 4: only the first fits with its NUL.
    EXPECT_EQ(decodeNameText(bytes, 3, out, sizeof out), 2);
    // The A would have fitted in the room left (2 + 1 and the NUL make 4), but decoding ends at
    // the first character that does not fit, so the text is a true beginning of the name.
    EXPECT_STREQ(out, "\xC3\x98");
    // One byte of room holds only the NUL, and the returned count leaves the NUL out.
    EXPECT_EQ(decodeNameText(bytes, 3, out, 1), 0);
    EXPECT_STREQ(out, "");
}
