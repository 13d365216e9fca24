// The control socket's request lines: split the same however the bytes are cut into reads, and
// each read as its request or refused with its ERR word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/control_request.h"

namespace {

// Lines as the server takes them when the bytes come in the pieces given; "!" for a long one.
std::vector<std::string> linesOf(const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    std::string in;
    bool skipping = false;
    for (const std::string& piece : pieces) {
        in += piece;
        size_t from = 0;
        std::string line;
        for (int got; (got = nextControlLine(in, from, skipping, line)) != ControlLineNone;)
            lines.push_back(got == ControlLineWhole ? line : "!");
        in.erase(0, from);
    }
    return lines;
}

TEST(ControlRequest, LinesAreTheSameHoweverTheReadsCutThem) {
    const std::string longest(1024, 'x');
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    // clang-format off
    const Case cases[] = {
        {{"STATUS\nQUIT\n"},                         {"STATUS", "QUIT"}},
        {{"STA", "TUS\r", "\nQU", "IT\n"},           {"STATUS", "QUIT"}},
        {{"\n\r\n"},                                 {"", ""}},
        {{"a\r\r\n"},                                {"a\r"}},
        // The longest line, its CR in the same read or the next.
        {{longest + "\r\n"},                         {longest}},
        {{longest + "\r", "\n"},                     {longest}},
        {{longest, "\r", "\n", "QUIT\n"},            {longest, "QUIT"}},
        // One byte more: refused once, whole or in pieces, its rest passed over.
        {{longest + "y\n" + "QUIT\n"},               {"!", "QUIT"}},
        {{longest + "y", "zz", "z\nQUIT\n"},         {"!", "QUIT"}},
        {{longest + "\r", "y\nQUIT\n"},              {"!", "QUIT"}},
        {{std::string(5000, 'y'), "\n", "QUIT\n"},   {"!", "QUIT"}},
    };
    // clang-format on
    for (const Case& test : cases)
        EXPECT_EQ(linesOf(test.pieces), test.lines) << test.pieces[0].substr(0, 40);
}

TEST(ControlRequest, EachLineIsItsRequestOrItsError) {
    struct Case {
        const char* line;
        bool first;
        bool spokenFor;
        ControlVerb verb;
        const char* argumentOrWord; // the argument, or the ERR word of a bad one
    };
    // clang-format off
    const Case cases[] = {
        {"HELLO 1",          true,  false, ControlHello,    "1"},
        {"HELLO 2",          true,  false, ControlHello,    "2"},
        {"HELLO",            true,  false, ControlBad,      "bad-request"},
        {"STATUS",           true,  false, ControlBad,      "bad-request"},
        {"HELLO 1",          false, false, ControlBad,      "bad-request"},
        {"STATUS",           false, false, ControlStatus,   ""},
        {"STATUS now",       false, false, ControlBad,      "bad-request"},
        {"SAVE",             false, false, ControlSave,     ""},
        {"BACKUPS",          false, false, ControlBackups,  ""},
        {"FETCH a.img",      false, false, ControlFetch,    "a.img"},
        {"FETCH ../x y",     false, false, ControlFetch,    "../x y"},
        {"FETCH",            false, false, ControlBad,      "bad-request"},
        {"FETCH ",           false, false, ControlBad,      "bad-request"},
        {"SNAPSHOT",         false, false, ControlSnapshot, ""},
        {"TRACE",            false, false, ControlTrace,    ""},
        {"FRAMES",           false, false, ControlFrames,   ""},
        {"AS alice@web",     false, false, ControlAs,       "alice@web"},
        {"AS alice",         false, true,  ControlBad,      "bad-request"},
        {"AS al ice",        false, false, ControlBad,      "bad-request"},
        {"AS",               false, false, ControlBad,      "bad-request"},
        {"QUIT",             false, false, ControlQuit,     ""},
        {"status",           false, false, ControlBad,      "unknown"},
        {"LIST",             false, false, ControlBad,      "unknown"},
        {"STATUS\t",         false, false, ControlBad,      "bad-request"},
        {"FETCH \xc3\xa4",   false, false, ControlBad,      "bad-request"},
    };
    // clang-format on
    for (const Case& test : cases) {
        const ControlRequest got = parseControlRequest(test.line, test.first, test.spokenFor);
        EXPECT_EQ(got.verb, test.verb) << test.line;
        if (test.verb == ControlBad) {
            ASSERT_NE(got.errorWord, nullptr) << test.line;
            EXPECT_STREQ(got.errorWord, test.argumentOrWord) << test.line;
            EXPECT_FALSE(got.errorText.empty()) << test.line;
        } else {
            EXPECT_EQ(got.argument, test.argumentOrWord) << test.line;
        }
    }
    EXPECT_EQ(parseControlRequest(std::string(200, 'Q'), false, false).errorText,
              "no request " + std::string(64, 'Q'));
}

} // namespace
