// The command table: every command has its facts, its handler and its texts; the unit answers each
// as its row says; the tests' Python table (tests/e2e/command_table.py) holds the same rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "image/disk_image.h"
#include "link/protocol.h"
#include "link/protocol_trace.h"
#include "service/worker_context.h"
#include "support/unit_fixture.h"

namespace {
// Three checks hold the command table to its word. The first walks the rows and looks up names and
// handlers for every byte value, the second sends each command to a fresh unit and takes the bytes
// it sent apart into answers, and the third prints the rows as text and compares them with the
// output of a Python script. The text helpers serve the failure messages as well as that
// comparison, so their wording has to match the script's exactly.
const char* shapeText(ReplyShape shape) {
    switch (shape) {
    case ReplyShape::Listing:
        return "listing";
    case ReplyShape::Exactly:
        return "exactly";
    case ReplyShape::Echo:
        return "echo";
    case ReplyShape::DesignationBlock:
        return "designation-block";
    case ReplyShape::BlockNumbers:
        return "block-numbers";
    }
    return nullptr;
}

const char* repeatText(Repeat repeat) {
    switch (repeat) {
    case Repeat::Safe:
        return "safe";
    case Repeat::CheckListing:
        return "check-listing";
    case Repeat::Never:
        return "never";
    }
    // Reached only by a value outside the enumeration; the test of the rows treats the null
    // pointer as a row without a valid entry.
    return nullptr;
}

// A row as tests/e2e/command_table.py prints its own.
std::string rowText(const CommandFacts& c) {
    char text[256];
    // The Python script prints its rows in this same layout, so a change of a word or a space here
    // needs the same change there.
    std::snprintf(text, sizeof text, "0x%02X %s request %d%s reply %s %d pause %d repeat %s",
                  c.code, c.name, c.requestLength, c.thenBlock ? "+block" : "", shapeText(c.reply),
                  c.replyLength, c.pauseBeforeAckMs, repeatText(c.repeat));
    return text;
}

// One acknowledge and the reply frame after it, taken from what the unit sent.
struct Answer {
    // No byte from the wire can be -1, so an answer that was never filled in matches no command.
    int code = -1;
    std::vector<uint8_t> data;
};

// Takes the whole output apart or gives nothing: at the first byte out of place it returns an
// empty list, and the caller's check on the number of replies then fails.
std::vector<Answer> answers(const std::vector<uint8_t>& sent) {
    std::vector<Answer> out;
    size_t at = 0;
    while (at < sent.size()) {
        // The acknowledge and the shortest frame: ten bytes up to the data and two after it.
        if (sent[at] != AckByte || sent.size() - at < 1 + 12)
            return {};
        const uint8_t* f = sent.data() + at + 1;
        if (f[0] != Frame::Sync1 || f[4] != Frame::DirectionReply)
            return {};
        // The length is four decimal digits in ASCII and leaves four bytes of the frame uncounted.
        // A listing with 52 bytes of data reads 0060: the frame is 64 bytes, and the data runs
        // from offset 10 up to 62, without the last two bytes.
        int n = 0;
        for (int i = 6; i < 10; ++i)
            n = n * 10 + (f[i] - '0');
        const size_t size = static_cast<size_t>(n) + 4;
        if (sent.size() - at - 1 < size)
            return {};
        out.push_back(Answer{f[5], std::vector<uint8_t>(f + 10, f + size - 2)});
        at += 1 + size;
    }
    return out;
}

// Only data is checked for its length; prefix must hold at least length bytes. For the echoes
// below it does, as the test of the rows requires that replyLength is no longer than the request.
bool startsWith(const std::vector<uint8_t>& data, const std::vector<uint8_t>& prefix, int length) {
    return data.size() >= static_cast<size_t>(length) &&
           std::memcmp(data.data(), prefix.data(), static_cast<size_t>(length)) == 0;
}
} // namespace

TEST(CommandTable, EveryCommandHasItsNameShapesHandlerAndTexts) {
    std::set<int> codes;
    std::set<std::string> names;
    std::set<std::string> noImageTexts;
    for (const CommandFacts& c : commandTable) {
        SCOPED_TRACE(rowText(c));
        EXPECT_TRUE(codes.insert(c.code).second) << "a code twice";
        // A failure reply is the command's code with this bit set, so a command that had the bit
        // already could not be told from a failure.
        EXPECT_EQ(c.code & FailureBit, 0) << "a command byte that is a failure code";
        ASSERT_NE(c.name, nullptr);
        EXPECT_TRUE(names.insert(c.name).second) << "a name twice";
        EXPECT_STRNE(c.name, "unknown");
        // The trace names the failure reply after its command; a request with that byte is none.
        EXPECT_STREQ(commandName(c.code), c.name);
        EXPECT_STREQ(commandName(c.code | FailureBit), c.name);
        EXPECT_STREQ(requestName(c.code), c.name);
        EXPECT_STREQ(requestName(c.code | FailureBit), "unknown");

        ASSERT_NE(shapeText(c.reply), nullptr) << "no reply shape";
        ASSERT_NE(repeatText(c.repeat), nullptr);
        // A listing grows with the number of programs, so its row has no fixed length to check.
        if (c.reply != ReplyShape::Listing) {
            EXPECT_GT(c.replyLength, 0);
        }
        if (c.reply == ReplyShape::Echo || c.reply == ReplyShape::DesignationBlock) {
            EXPECT_LE(c.replyLength, c.requestLength) << "an echo longer than the request";
        }
        EXPECT_GE(c.requestLength, 0);
        // The longer of the two block lengths is the one that has to fit into a frame.
        EXPECT_LE(c.requestLength + (c.thenBlock ? LongBlockLength : 0), Frame::MaxPayload);
        EXPECT_TRUE(c.pauseBeforeAckMs == 0 || c.pauseBeforeAckMs == PauseBeforeAck);

        const CommandHandler* handler = commandHandler(c.code);
        ASSERT_NE(handler, nullptr) << "no handler";
        EXPECT_EQ(handler->code, c.code);
        EXPECT_NE(handler->run, nullptr);
        ASSERT_NE(handler->noImageText, nullptr);
        const std::string text = handler->noImageText;
        EXPECT_TRUE(noImageTexts.insert(text).second) << "a no-image text twice";
        const std::string ending = " - No image loaded!";
        EXPECT_GT(text.size(), ending.size());
        // The smaller of the two sizes keeps substr from starting before the text when it is
        // shorter than the ending; such a text then fails the comparison and does not throw.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), ending.size())), ending);
    }
    EXPECT_EQ(static_cast<int>(codes.size()), CommandCount);
    // Every other byte is no command: no row, no handler, no name.
    for (int code = 0; code < 256; ++code) {
        if (codes.count(code) != 0)
            continue;
        EXPECT_EQ(commandFacts(code), nullptr) << code;
        EXPECT_EQ(commandHandler(code), nullptr) << code;
        EXPECT_STREQ(requestName(code), "unknown") << code;
        // A byte that is a command with the high bit set has a name as a failure reply, so only
        // the remaining bytes must be unknown to commandName.
        if (codes.count(code & 0x7F) == 0) {
            EXPECT_STREQ(commandName(code), "unknown") << code;
        }
    }
}

// The real handlers against each row: the pause before the acknowledge, and the success reply's
// code and shape, on a disk that holds the program (and block) the request names.
TEST(CommandTable, TheUnitAnswersEachCommandAsItsRowSays) {
    // A name that is also a designation of block 12 (its last three bytes are the number).
    const char* name = "PROGRAM-ONE 012";
    for (const CommandFacts& c : commandTable) {
        SCOPED_TRACE(c.name);
        // A new unit for each row, so that a command which deletes, renames or formats cannot
        // spoil the disk for the next.
        TestUnit t;
        t.loadFormatted();
        // Byte 0 is the acknowledge and byte 6 the code of the reply. The bare command code,
        // without the failure bit, means the program was stored.
        ASSERT_EQ(t.exchange(WriteProgram, writeProgramData(name, 1, 7))[6], WriteProgram);

        // One request serves all rows: a name of 15 bytes, then a second for commands that take
        // two, cut or filled up with 0x5A to the length in the row. A request of 15 bytes is just
        // the first name.
        std::vector<uint8_t> request = name15(name);
        const std::vector<uint8_t> second = name15("RENAMED");
        request.insert(request.end(), second.begin(), second.end());
        request.resize(static_cast<size_t>(c.requestLength), 0x5A);
        if (c.thenBlock) {
            std::vector<uint8_t> block(ShortBlockLength, 0x21);
            sealBlock(block.data(), ShortBlockLength);
            request.insert(request.end(), block.begin(), block.end());
        }
        // Storing the program has already recorded pauses, so the ones of this command start at
        // this index.
        const size_t pausesBefore = t.noSleep.pauses().size();
        const std::vector<Answer> got = answers(t.exchange(c.code, request));
        const std::vector<int> pauses = t.noSleep.pauses();
        ASSERT_GT(pauses.size(), pausesBefore);
        // A command without a pause before the acknowledge shows the pause after it as its first.
        EXPECT_EQ(pauses[pausesBefore], c.pauseBeforeAckMs > 0 ? c.pauseBeforeAckMs : PauseAfterAck)
            << "the first pause";

        // The command that answers with block numbers sends one reply for each block; the others
        // send a single one.
        const size_t replies = c.reply == ReplyShape::BlockNumbers ? BlockCount : 1;
        ASSERT_EQ(got.size(), replies);
        for (size_t i = 0; i < replies; ++i) {
            const Answer& a = got[i];
            EXPECT_EQ(a.code, c.code);
            const int length = static_cast<int>(a.data.size());
            switch (c.reply) {
            case ReplyShape::Listing: // the one program's entry, then 00 00
                EXPECT_EQ(length, 50 + 2);
                break;
            case ReplyShape::Exactly:
                EXPECT_EQ(length, c.replyLength);
                break;
            case ReplyShape::Echo:
                EXPECT_EQ(length, c.replyLength);
                EXPECT_TRUE(startsWith(a.data, request, c.replyLength));
                break;
            case ReplyShape::DesignationBlock:
                // Which of the two lengths comes back depends on the block, so both are accepted
                // after the echoed designation.
                EXPECT_TRUE(length == c.replyLength + ShortBlockLength ||
                            length == c.replyLength + LongBlockLength)
                    << length;
                EXPECT_TRUE(startsWith(a.data, request, c.replyLength));
                break;
            case ReplyShape::BlockNumbers:
                ASSERT_EQ(length, c.replyLength);
                // The replies come in order from block 0, so the first data byte equals the index.
                EXPECT_EQ(a.data[0], i);
                break;
            }
        }
    }
}

// The Python table is the tests' own statement of the same facts; it must say what this one says.
TEST(CommandTable, ThePythonTableHoldsTheSameRows) {
#ifdef _WIN32
    GTEST_SKIP() << "the Python table is compared by the Linux build";
#else
    // The script is found from the path this source was compiled under: the end
    // unit/command_table_test.cpp is cut off and e2e/command_table.py put in its place. The check
    // before the cut stops the test if the file was moved or renamed.
    std::string path = __FILE__;
    const std::string here = "unit/command_table_test.cpp";
    ASSERT_GT(path.size(), here.size());
    ASSERT_EQ(path.substr(path.size() - here.size()), here);
    path = path.substr(0, path.size() - here.size()) + "e2e/command_table.py";
    const std::string command = "python3 '" + path + "'";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr) << command;
    std::vector<std::string> python;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string text = line;
        // The newline goes, because rowText writes none; a last line without one is taken as it
        // is.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        python.push_back(text);
    }
    // popen succeeds as soon as the shell starts, so a missing python3 or a script that breaks off
    // shows only in this exit status.
    ASSERT_EQ(pclose(out), 0) << command;
    std::vector<std::string> ours;
    for (const CommandFacts& c : commandTable)
        ours.push_back(rowText(c));
    // Compares the order of the rows as well as their text, so both tables must list the commands
    // in the same sequence.
    EXPECT_EQ(python, ours);
#endif
}
