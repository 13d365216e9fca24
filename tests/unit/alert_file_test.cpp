// An alert as a file: every value comes back as written, and no text can forge or break a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "keeping/alert_file.h"

namespace {

// Checks the text form of an alert from both directions: what alertFileText writes must come back
// unchanged through parseAlertFile, and alertHookValue must give the same escaped value as the
// file's text line. Hand-written files cover what the writer would not produce, each made from one
// valid file by a single change. A refusal must name its reason and leave the caller's alert and
// host as they were.
Alert sample(const std::string& text) {
    Alert alert;
    alert.event = AlertSaveFailed;
    alert.unit = "press-1@hall.2";
    alert.text = text;
    alert.utcSeconds = 1714564800; // 2024-05-01T12:00:00Z
    alert.suppressed = 3;
    return alert;
}

// The valid base for the reading tests. Its time is the last second of a leap day, and
// VESTRAN_SUPPRESSED stands last, which the reordering test relies on.
const char* const Whole = "VESTRAN_UNIT=press1\n"
                          "VESTRAN_EVENT=line-lost\n"
                          "VESTRAN_TEXT=gone\n"
                          "VESTRAN_TIME=2024-02-29T23:59:59Z\n"
                          "VESTRAN_HOST=shop\n"
                          "VESTRAN_SUPPRESSED=0\n";

TEST(AlertFile, EveryValueComesBackWhateverItHolds) {
    // The third text would forge a second event line if its newlines went out raw. The fifth
    // states its length, 33, because a plain literal would end at the NUL after 25 characters.
    const std::string texts[] = {
        "",
        "saving /srv/a.img: No space left on device",
        "two\nlines\nVESTRAN_EVENT=journal-failed",
        "back\\slash \\n not a newline, \\x41 not an A",
        std::string("controls \r\t\x01\x1f\x7f and a nul \0 inside", 33),
        "UTF-8 \xc3\xa4\xc3\xb6\xc3\xbc = fine",
    };
    for (const std::string& text : texts) {
        const Alert written = sample(text);
        // The host holds a newline and a key as well; unescaped, it would make a seventh line.
        const std::string file = alertFileText(written, "host\nVESTRAN_UNIT=evil");
        // One line per key, whatever the values hold.
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 6) << file;
        Alert read;
        std::string host;
        char error[160] = "";
        ASSERT_EQ(parseAlertFile(file, read, host, error, sizeof error), 0) << error << "\n"
                                                                            << file;
        EXPECT_EQ(read.text, text);
        EXPECT_EQ(read.unit, written.unit);
        EXPECT_EQ(read.event, AlertSaveFailed);
        EXPECT_EQ(read.utcSeconds, written.utcSeconds);
        EXPECT_EQ(read.suppressed, 3);
        // None of the six keys carries this flag, yet it must be true after a read.
        EXPECT_TRUE(read.hooksRun);
        EXPECT_EQ(host, "host\nVESTRAN_UNIT=evil");
    }
}

TEST(AlertFile, AHooksValueIsTheFilesOneLineForm) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte)
        every += static_cast<char>(byte);
    const std::string texts[] = {every, "vm\nBcc: victim@example.com", "\\n stays \\n", ""};
    for (const std::string& text : texts) {
        const std::string value = alertHookValue(text);
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // below 0x20. They may pass through as they are.
        for (const char c : value)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << value;
        // The very form the file carries, which reads back as the text.
        const std::string file = alertFileText(sample(text), "shop");
        // The newlines on both sides tie the match to one whole line, so a value that is only the
        // start of a longer one does not pass.
        EXPECT_NE(file.find("\nVESTRAN_TEXT=" + value + "\n"), std::string::npos) << file;
    }
    // Doubling the backslash keeps the form reversible: a real newline becomes \n, while a
    // backslash followed by n becomes \\n.
    EXPECT_EQ(alertHookValue("vm\nBcc: x\r\x07\\"), "vm\\nBcc: x\\r\\x07\\\\");
}

TEST(AlertFile, AWholeFileInAnyOrderIsRead) {
    Alert read;
    std::string host;
    char error[160] = "";
    ASSERT_EQ(parseAlertFile(Whole, read, host, error, sizeof error), 0) << error;
    EXPECT_EQ(read.event, AlertLineLost);
    // One second before 2024-03-01T00:00:00Z, which is 1709251200.
    EXPECT_EQ(read.utcSeconds, 1709251199);
    std::string lines = Whole;
    const std::string last = "VESTRAN_SUPPRESSED=0\n";
    // Erases from the match to the end of the string, which removes just this line because it is
    // the last. The count then goes in front as 12, since read already holds 0 from the first
    // parse.
    lines.erase(lines.find(last));
    ASSERT_EQ(parseAlertFile("VESTRAN_SUPPRESSED=12\n" + lines, read, host, error, sizeof error), 0)
        << error;
    EXPECT_EQ(read.suppressed, 12);
}

TEST(AlertFile, AnythingButAWholeAlertIsRefusedWithItsReason) {
    const std::string whole = Whole;
    // Changes the first match only. The searched text must occur in Whole, or replace throws
    // std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = whole;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Some cases also fix the order of the checks. A file cut before VESTRAN_TIME lacks three
    // keys, and the error names the first. The oversized file also has a line without '=', but its
    // size is reported. A file missing just its final newline counts as cut short.
    struct Case {
        std::string text;
        const char* reason; // a part of the error
    };
    // clang-format off
    const Case cases[] = {
        {"",                                                     "cut short"},
        {whole.substr(0, whole.size() - 1),                      "cut short"},
        {whole.substr(0, whole.find("VESTRAN_TIME")),            "no VESTRAN_TIME"},
        {whole.substr(0, whole.find("VESTRAN_TEXT") + 8),        "cut short"},
        {replaced("VESTRAN_TEXT=gone\n", "VESTRAN_TEXT=gone\nVESTRAN_EVENT=x\n"),
                                                                 "VESTRAN_EVENT given twice"},
        {replaced("VESTRAN_TEXT=gone\n", "VESTRAN_TEXT=gone\nVESTRAN_COMMAND=rm\n"),
                                                                 "unknown key VESTRAN_COMMAND"},
        {replaced("VESTRAN_TEXT=gone\n", "VESTRAN_TEXT=gone\nLD_PRELOAD=/tmp/x.so\n"),
                                                                 "unknown key LD_PRELOAD"},
        {replaced("VESTRAN_TEXT=gone\n", "VESTRAN_TEXT=gone\njust words\n"),
                                                                 "without '='"},
        {replaced("VESTRAN_TEXT=gone\n", "VESTRAN_TEXT=gone\n\n"),  "without '='"},
        {replaced("line-lost", "x"),                             "no event x"},
        {replaced("gone", "bad \\q escape"),                     "bad escape in VESTRAN_TEXT"},
        {replaced("gone", "ends in \\"),                         "bad escape"},
        {replaced("gone", "short \\x4"),                         "bad escape"},
        {replaced("gone", "not hex \\xzz"),                      "bad escape"},
        {replaced("VESTRAN_UNIT=press1", "VESTRAN_UNIT="),       "empty VESTRAN_UNIT"},
        {replaced("2024-02-29T23:59:59Z", "2023-02-29T23:59:59Z"), "a time"},
        {replaced("2024-02-29T23:59:59Z", "2024-02-29 23:59:59"),  "a time"},
        {replaced("2024-02-29T23:59:59Z", "2024-02-29T24:00:00Z"), "a time"},
        {replaced("2024-02-29T23:59:59Z", "1714564800"),         "a time"},
        {replaced("VESTRAN_SUPPRESSED=0", "VESTRAN_SUPPRESSED=-1"), "no count"},
        {replaced("VESTRAN_SUPPRESSED=0", "VESTRAN_SUPPRESSED=99999999"), "no count"},
        {replaced("VESTRAN_SUPPRESSED=0", "VESTRAN_SUPPRESSED="), "no count"},
        {replaced("VESTRAN_SUPPRESSED=0", "VESTRAN_SUPPRESSED=1 "), "no count"},
        {whole + std::string(AlertFileMaxSize, '#') + "\n",      "larger"},
    };
    // clang-format on
    for (const Case& test : cases) {
        Alert read;
        // Marks both outputs. The bad counts stand in the last line, after valid text and host
        // lines, so a parser that stored values as it read them would fail the checks below.
        read.text = "untouched";
        std::string host = "untouched";
        char error[160] = "";
        EXPECT_EQ(parseAlertFile(test.text, read, host, error, sizeof error), -1) << test.text;
        EXPECT_NE(std::string(error).find(test.reason), std::string::npos)
            << "error \"" << error << "\" for\n"
            << test.text;
        EXPECT_EQ(read.text, "untouched");
        EXPECT_EQ(host, "untouched");
    }
}

} // namespace
