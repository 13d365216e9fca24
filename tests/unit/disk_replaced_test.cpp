// A load that replaces the disk, or a drop that takes it away, while a command waits in its
// pauses: the command neither reads nor changes the disk, and answers that its image is gone.
#include <gtest/gtest.h>

#include <cstring>

#include "support/unit_fixture.h"

namespace {
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    uint8_t command;
    std::vector<uint8_t> data;
    const char* text;
    int pauses; // before the command reaches the disk: 100 ms and the ack's 30 ms, or the 30 ms
};

std::vector<Case> commandCases() {
    std::vector<uint8_t> block = blockDesignation("012");
    block.resize(15 + 2560, 0);
    return {
        {'w', writeProgramData("NEW", 1, 1), "Write Program - No image loaded!", 2},
        {'e', name15("OLD"), "Delete Program - No image loaded!", 2},
        {'x', cat(name15("OLD"), name15("NEW")), "Rename Program - No image loaded!", 2},
        {'r', name15("OLD"), "Read Program - No image loaded!", 2},
        {'d', {}, "Read Entries - No image loaded!", 2},
        {'s', block, "Write Block - No image loaded!", 1},
        {'l', blockDesignation("012"), "Read Block - No image loaded!", 1},
    };
}

// A formatted disk holding the program OLD, with nothing on offer to save.
void diskWithOld(TestUnit& t) {
    t.loadFormatted();
    t.exchange('w', writeProgramData("OLD", 7, 7));
    t.unit.imageModified = FlagClear;
}
} // namespace

TEST(DiskReplaced, CommandsStartedOnTheOldDiskLeaveTheNewOneAlone) {
    for (const Case& c : commandCases()) {
        TestUnit t;
        diskWithOld(t);
        DiskImage incoming;
        std::memset(&incoming, 0, sizeof incoming);
        for (int n = 0; n < BlockCount; ++n)
            formatBlock(incoming, n);
        std::memset(blockAt(incoming, 12)->data, 0x42, 2558);
        sealBlock(blockAt(incoming, 12)->data, ShortBlockLength);
        PauseHook load(0, [&] {
            std::lock_guard<std::mutex> hold(t.unit.diskLock);
            *t.unit.disk = incoming;
            ++t.unit.diskGeneration;
        });
        t.unit.sleeper = &load;
        t.status.clear();
        const std::vector<uint8_t> sent = t.exchange(c.command, c.data);
        EXPECT_EQ(hexString(sent), hexString(ackThen(c.command | 0x80, {'1'}))) << c.command;
        EXPECT_EQ(t.status.texts().back(), c.text);
        EXPECT_EQ(0, std::memcmp(&incoming, t.unit.disk, sizeof incoming)) << c.command;
        EXPECT_EQ(t.unit.imageModified, FlagClear) << c.command;
    }
}

// A drop takes the disk away, then finds nothing to save and loads the new
// file: a command that passed its image test before must not change the old
// disk now, nor answer success for a change the load is about to wipe. The
// same when the drop is abandoned and the old disk served again.
TEST(DiskTakenAway, CommandsInTheirPausesAnswerNoImageAndChangeNothing) {
    for (const Case& c : commandCases()) {
        for (int at = 0; at < c.pauses; ++at) {
            for (bool servedAgain : {false, true}) {
                SCOPED_TRACE(std::string(1, static_cast<char>(c.command)) + " at pause " +
                             std::to_string(at) + (servedAgain ? ", served again" : ""));
                TestUnit t;
                diskWithOld(t);
                DiskImage before;
                std::memcpy(&before, t.unit.disk, sizeof before);
                PauseHook drop(at, [&] {
                    EXPECT_EQ(takeDiskAway(t.unit), FlagSet);
                    // What the drop does next: it looks at imageModified.
                    EXPECT_EQ(t.unit.imageModified, FlagClear);
                    if (servedAgain)
                        serveDisk(t.unit);
                });
                t.unit.sleeper = &drop;
                t.status.clear();
                const std::vector<uint8_t> sent = t.exchange(c.command, c.data);
                EXPECT_EQ(hexString(sent), hexString(ackThen(c.command | 0x80, {'1'})));
                EXPECT_EQ(t.status.texts().back(), c.text);
                EXPECT_EQ(0, std::memcmp(&before, t.unit.disk, sizeof before));
                EXPECT_EQ(t.unit.imageModified, FlagClear);
            }
        }
    }
}

TEST(DiskTakenAway, ACommandAfterTheDiskIsServedAgainWorks) {
    TestUnit t;
    diskWithOld(t);
    takeDiskAway(t.unit);
    EXPECT_EQ(hexString(t.exchange('r', name15("OLD"))), hexString(ackThen(0xF2, {'1'})));
    serveDisk(t.unit);
    const std::vector<uint8_t> sent = t.exchange('e', name15("OLD"));
    EXPECT_EQ(hexString(sent), hexString(ackThen('e', name15("OLD"))));
    EXPECT_EQ(t.unit.imageModified, FlagSet);
}
