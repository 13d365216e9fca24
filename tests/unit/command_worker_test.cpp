// The command worker without an image: bytes, texts, pauses and their order; unknown
// commands; requests that arrive while the worker is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "image/directory.h"
#include "support/unit_fixture.h"

namespace {
// 30 bytes: the old name, then the new one, as 'x' expects them. Commands that take a single name
// use the first 15.
std::vector<uint8_t> twoNames() {
    std::vector<uint8_t> d = name15("PROG1");
    const std::vector<uint8_t> second = name15("NEWNAME");
    d.insert(d.end(), second.begin(), second.end());
    return d;
}
} // namespace

// texts and pauses are compared as whole lists, so an extra, missing or reordered one fails the
// case. Pauses are in milliseconds.
struct NoImageCase {
    uint8_t command;
    const char* frame; // the failure frame on the wire
    std::vector<std::string> texts;
    // The last pause, 30, lies between the acknowledge and the frame; those before it delay the
    // acknowledge. 'f' therefore waits 100 + 20 = 120 ms first, while 'l' and 's' do not wait.
    std::vector<int> pauses;
};

class NoImage : public ::testing::TestWithParam<NoImageCase> {};

TEST_P(NoImage, AnswersWithItsFailureCode) {
    const NoImageCase& c = GetParam();
    TestUnit t;
    const std::vector<uint8_t> sent = t.exchange(c.command, twoNames());
    // 0x2B is the acknowledge byte, which is sent even when the command then fails.
    std::vector<uint8_t> expected{0x2B};
    const std::vector<uint8_t> frame = hexBytes(c.frame);
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(hexString(sent), hexString(expected));
    ASSERT_EQ(t.sink.chunks().size(), 2u); // the acknowledge goes out apart from the frame
    EXPECT_EQ(t.status.texts(), c.texts);
    EXPECT_EQ(t.noSleep.pauses(), c.pauses);
}

// Failure frames; CRCs from an independent CRC-16/ARC.
// clang-format off
INSTANTIATE_TEST_SUITE_P(AllNine, NoImage, ::testing::Values(
    NoImageCase{'d', "AA 55 AA 55 3C E4 30 30 30 39 31 8B 6B",
                {"Read Entries", "Read Entries - No image loaded!"}, {100, 30}},
    NoImageCase{'e', "AA 55 AA 55 3C E5 30 30 30 39 31 8A BA",
                {"Delete Program <PROG1>", "Delete Program - No image loaded!"}, {100, 30}},
    NoImageCase{'f', "AA 55 AA 55 3C E6 30 30 30 39 31 8A 89",
                {"Format - No image loaded!"}, {100, 20, 30}},
    NoImageCase{'k', "AA 55 AA 55 3C EB 30 30 30 39 31 8B 94",
                {"Repair", "Repair - No image loaded!"}, {100, 30}},
    NoImageCase{'l', "AA 55 AA 55 3C EC 30 30 30 39 31 8A 23",
                {"Read Block - No image loaded!"}, {30}},
    NoImageCase{'r', "AA 55 AA 55 3C F2 30 30 30 39 31 89 9D",
                {"Read Program <PROG1>", "Read Program - No image loaded!"}, {100, 30}},
    NoImageCase{'s', "AA 55 AA 55 3C F3 30 30 30 39 31 88 4C",
                {"Write Block - No image loaded!"}, {30}},
    NoImageCase{'w', "AA 55 AA 55 3C F7 30 30 30 39 31 89 C8",
                {"Write Program <PROG1>", "Write Program - No image loaded!"}, {100, 30}},
    NoImageCase{'x', "AA 55 AA 55 3C F8 30 30 30 39 31 89 37",
                {"Rename Program", "Rename Program <PROG1> to <NEWNAME>",
                 "Rename Program - No image loaded!"}, {100, 30}}),
    [](const auto& info) { return std::string(1, static_cast<char>(info.param.command)); });
// clang-format on

TEST(NoImageTiming, PausesAndOrderOnTheLine) {
    // Limits for the time from sending the request to the acknowledge. The lower ones sit 5 ms
    // under the sum of the pauses: 95 for the 100 of 'd', 115 for the 120 of 'f'.
    struct Case {
        uint8_t command;
        int minAckMs, maxAckMs;
    };
    // Generous margins: the machine is shared. ReadBlock and WriteBlock acknowledge at once.
    const Case cases[] = {{'d', 95, 1000}, {'f', 115, 1000}, {'l', 0, 90}, {'s', 0, 90}};
    // The limits mean something only if the pauses take real time, which is what true asks for
    // here.
    TestUnit t(true);
    for (const Case& c : cases) {
        // One unit serves all the cases, so texts left from the case before would upset the order
        // checks below.
        t.status.clear();
        const auto start = Clock::now();
        const std::vector<uint8_t> sent = t.exchange(c.command, twoNames());
        ASSERT_FALSE(sent.empty());
        const auto chunks = t.sink.chunks();
        ASSERT_EQ(chunks.size(), 2u);
        using std::chrono::duration_cast;
        using ms = std::chrono::milliseconds;
        const auto ackMs = duration_cast<ms>(chunks[0].at - start).count();
        const auto frameMs = duration_cast<ms>(chunks[1].at - chunks[0].at).count();
        EXPECT_GE(ackMs, c.minAckMs) << c.command;
        EXPECT_LE(ackMs, c.maxAckMs) << c.command;
        EXPECT_GE(frameMs, 28) << c.command; // 30 ms after every acknowledge
        // Opening text before the acknowledge, the failure text after the frame.
        const auto lines = t.status.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_GE(lines.back().at, chunks[1].at) << c.command;
        // 'f', 'l' and 's' show just the failure text, which comes after the frame. Of these
        // cases, 'd' alone has an opening text to check.
        if (lines.size() > 1) {
            EXPECT_LE(lines.front().at, chunks[0].at) << c.command;
        }
    }
}

TEST(UnknownCommand, ShowsTheTextAndSendsNothing) {
    struct Case {
        uint8_t command;
        const char* data;
        const char* text;
    };
    // Commands are case-sensitive, so 'K' is unknown although 'k' exists. 0xE4 is 'd' with the
    // high bit set, the code of a failure reply, and is no request either.
    const Case cases[] = {{'a', "01 02 03", "Unknown command : 0x61 (3 data bytes)!!!"},
                          {'K', "", "Unknown command : 0x4B (0 data bytes)!!!"},
                          {0xE4, "", "Unknown command : 0xE4 (0 data bytes)!!!"}};
    TestUnit t;
    // With an image loaded, the answer can't be mistaken for the "No image loaded!" failure.
    t.loadFormatted();
    for (const Case& c : cases) {
        t.status.clear();
        EXPECT_TRUE(t.exchange(c.command, hexBytes(c.data)).empty());
        EXPECT_EQ(t.status.texts(), std::vector<std::string>{c.text});
    }
    // The exact frame of the example: 'a' with 01 02 03.
    const uint32_t before = t.unit.requestsExecuted;
    t.status.clear();
    t.feed(hexBytes("AA 55 AA 55 3E 61 30 30 31 31 01 02 03 91 8E"));
    // Nothing is sent back, so the counter is the sign that the worker is done. It counts unknown
    // commands too, and it is read before feeding so that a quick worker can't get ahead of it.
    ASSERT_TRUE(t.waitExecuted(before + 1));
    EXPECT_EQ(t.status.texts(),
              std::vector<std::string>{"Unknown command : 0x61 (3 data bytes)!!!"});
    EXPECT_TRUE(t.sink.chunks().empty());
    EXPECT_EQ(t.noSleep.pauses().size(), 0u);
}

TEST(BusyWorker, RequestInExecutionIsNotTorn) {
    TestUnit t(true);
    t.loadFormatted();
    // The two programs differ in name and contents, so bytes of the second that leak into the
    // first show up in the comparisons below.
    const std::vector<uint8_t> first = writeProgramData("FIRST", 0x10, 1);
    const std::vector<uint8_t> second = writeProgramData("SECOND", 0x40, 99);
    const std::vector<uint8_t> secondFrame = requestFrame('w', second);
    const uint32_t before = t.unit.requestsExecuted;

    t.feed(requestFrame('w', first));
    // This text appears before the pause and the acknowledge, so once it is there the worker is
    // inside the first request.
    ASSERT_TRUE(t.status.waitForText("Write Program <FIRST>"));
    // During the first request's pause: most of another frame, which would
    // overwrite the request under a worker that read it in place.
    const size_t part = secondFrame.size() - 3;
    t.unit.receiver.feed(static_cast<int>(part), secondFrame.data());
    ASSERT_TRUE(t.waitExecuted(before + 1));
    EXPECT_EQ(hexString(t.sink.bytes()), hexString(ackThen(0x77, name15("FIRST"))));

    uint8_t d = 0;
    {
        // The worker runs on its own thread, so the disk is read under its lock. The inner block
        // releases it before the second frame is completed.
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        const int e = findProgram(*t.unit.disk, name15("FIRST").data(), &d);
        // The freshly formatted disk has no programs, so the first write lands in entry 0.
        ASSERT_EQ(e, 0);
        const uint8_t* data = blockAt(*t.unit.disk, programDataBlock(d, e))->data;
        // 2558 and not 2560 bytes, because the last two are replaced by the block's checksum. The
        // data starts after 15 bytes of name and 15 of info.
        EXPECT_EQ(0, std::memcmp(data, first.data() + 30, 2558));
        EXPECT_EQ(
            0, std::memcmp(directoryEntry(*t.unit.disk, d, e)->programInfo, first.data() + 15, 15));
    }
    // The rest of the second frame: executed as sent.
    t.sink.clear();
    t.unit.receiver.feed(3, secondFrame.data() + part);
    ASSERT_TRUE(t.waitExecuted(before + 2));
    EXPECT_EQ(hexString(t.sink.bytes()), hexString(ackThen(0x77, name15("SECOND"))));
}

TEST(BusyWorker, TwoRequestsDuringExecutionRunOnceAsTheLater) {
    TestUnit t(true);
    t.loadFormatted();
    const uint32_t before = t.unit.requestsExecuted;
    t.feed(requestFrame('k', {}));
    // Both reads have to arrive while 'k' is still running, or the first of them would be executed
    // by itself.
    ASSERT_TRUE(t.status.waitForText("Repair"));
    t.feed(requestFrame('l', blockDesignation("000")));
    // A waiting request is replaced by a newer one, not queued. Block 200 does not exist, so its
    // reply is just the designation, which can't be confused with one carrying the data of block
    // 000.
    t.feed(requestFrame('l', blockDesignation("200")));
    ASSERT_TRUE(t.waitExecuted(before + 2));
    // The count has already reached before + 2; the extra wait gives a wrongly kept third request
    // time to run and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(t.unit.requestsExecuted, before + 2);
    std::vector<uint8_t> expected = ackThen(0x6B, {0x00});
    const std::vector<uint8_t> second = ackThen(0x6C, blockDesignation("200"));
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(hexString(t.sink.bytes()), hexString(expected));
    EXPECT_EQ(t.status.texts().back(), "Read Block 200...");
}

TEST(StatusTexts, LongNamesStayBounded) {
    // Names are cut at 15 bytes even without a NUL, so no text can run past its buffer.
    TestUnit t;
    // Bytes 0 to 14 are the old name and 15 to 29 the new one, neither with a NUL; the last ten
    // must not appear in the text.
    std::vector<uint8_t> data(40, 'N');
    t.exchange('x', data);
    const auto texts = t.status.texts();
    // Stops the test before texts[1] is read from a list that is too short. The first text is the
    // plain "Rename Program".
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], "Rename Program <NNNNNNNNNNNNNNN> to <NNNNNNNNNNNNNNN>");
}
