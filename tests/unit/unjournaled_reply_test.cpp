// A change whose journal record could not be made durable gets no success reply, but stays made.
#include <gtest/gtest.h>

#include <cstring>

#include "image/directory.h"
#include "support/unit_fixture.h"

namespace {

// The journal's place in the unit: fails every record from the chosen one on.
struct FailingJournal {
    int calls = 0;
    int failFrom = 1;
    static int durable(void* context, uint32_t, uint32_t, const BlockChange*, int) {
        auto* self = static_cast<FailingJournal*>(context);
        return ++self->calls >= self->failFrom ? -1 : 0;
    }
};

struct Case {
    const char* what;
    uint8_t command;
    std::vector<uint8_t> (*data)();
    int block; // a block the change must have reached in memory
};

std::vector<uint8_t> programData() {
    return writeProgramData("MOULD-1", 0x11, 7);
}
std::vector<uint8_t> deleteData() {
    return name15("OLD");
}
std::vector<uint8_t> renameData() {
    std::vector<uint8_t> d = name15("OLD");
    const std::vector<uint8_t> to = name15("NEW");
    d.insert(d.end(), to.begin(), to.end());
    return d;
}
std::vector<uint8_t> writeBlockData() {
    std::vector<uint8_t> d = blockDesignation("042");
    d.resize(15 + ShortBlockLength, 0x5A);
    return d;
}
std::vector<uint8_t> noData() {
    return {};
}

class UnjournaledReply : public ::testing::TestWithParam<Case> {};

TEST_P(UnjournaledReply, AckOnlyAndTheChangeStaysInMemory) {
    const Case& c = GetParam();
    TestUnit t;
    t.loadFormatted();
    // A program to delete and rename, written while the journal still works.
    FailingJournal journal;
    journal.failFrom = 2;
    t.unit.durable = FailingJournal::durable;
    t.unit.durableContext = &journal;
    const std::vector<uint8_t> old = writeProgramData("OLD", 0x22, 3);
    ASSERT_EQ(t.exchange(WriteProgram, old).size() > 1, true);
    t.unit.imageModified = FlagClear;
    // Something for Format's first block to wipe.
    std::memset(blockAt(*t.unit.disk, 0)->data, 0xEE, ShortBlockLength);
    std::vector<uint8_t> before(BlockCount * LongBlockLength);
    for (int n = 0; n < BlockCount; ++n)
        std::memcpy(&before[n * LongBlockLength], blockAt(*t.unit.disk, n)->data, LongBlockLength);

    const std::vector<uint8_t> sent = t.exchange(c.command, c.data());
    // The acknowledge came (the request was taken), no frame followed: the
    // controller times out and repeats, as it would for a reply lost on the line.
    EXPECT_EQ(sent, std::vector<uint8_t>{AckByte}) << c.what;
    EXPECT_EQ(t.unit.imageModified.load(), FlagSet) << c.what;
    EXPECT_NE(std::memcmp(&before[c.block * LongBlockLength], blockAt(*t.unit.disk, c.block)->data,
                          LongBlockLength),
              0)
        << c.what << ": the change is kept in memory, to be saved";
    bool told = false;
    for (const std::string& text : t.status.texts())
        told = told || text.find("not journaled") != std::string::npos;
    EXPECT_TRUE(told) << c.what;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Changes, UnjournaledReply, ::testing::Values(
    Case{"WriteProgram", WriteProgram, programData, 4},
    Case{"DeleteProgram", DeleteProgram, deleteData, 4},
    Case{"RenameProgram", RenameProgram, renameData, 4},
    Case{"WriteBlock", WriteBlock, writeBlockData, 42},
    Case{"Format", Format, noData, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });
// clang-format on

TEST(UnjournaledReply, AWorkingJournalStillGetsTheReply) {
    TestUnit t;
    t.loadFormatted();
    FailingJournal journal;
    journal.failFrom = 1000;
    t.unit.durable = FailingJournal::durable;
    t.unit.durableContext = &journal;
    const std::vector<uint8_t> sent = t.exchange(WriteBlock, writeBlockData());
    EXPECT_EQ(sent, ackThen(WriteBlock, blockDesignation("042")));
}

} // namespace
