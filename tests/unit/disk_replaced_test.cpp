// A load that replaces the disk, or a drop that takes it away, while a command is under way: the
// command never touches the new disk, and answers that its image is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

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
    // Pauses before the command reaches the disk (the 100 ms, or none); the next one is the
    // 30 ms after the acknowledge, which the command spends with its answer ready.
    int before;
    bool changes; // it changes the disk it reaches
};

std::vector<Case> commandCases() {
    std::vector<uint8_t> block = blockDesignation("012");
    block.resize(15 + 2560, 0x5A); // unlike the formatted block it replaces
    return {
        {'w', writeProgramData("NEW", 1, 1), "Write Program - No image loaded!", 1, true},
        {'e', name15("OLD"), "Delete Program - No image loaded!", 1, true},
        {'x', cat(name15("OLD"), name15("NEW")), "Rename Program - No image loaded!", 1, true},
        {'r', name15("OLD"), "Read Program - No image loaded!", 1, false},
        {'d', {}, "Read Entries - No image loaded!", 1, false},
        {'s', block, "Write Block - No image loaded!", 0, true},
        {'l', blockDesignation("012"), "Read Block - No image loaded!", 0, false},
    };
}

// A formatted disk holding the program OLD, with nothing on offer to save.
void diskWithOld(TestUnit& t) {
    t.loadFormatted();
    t.exchange('w', writeProgramData("OLD", 7, 7));
    t.unit.imageModified = FlagClear;
}

// The moments after the image test and before the command reaches the disk, where another
// thread can come in: the opening text (every command shows one), and each pause before.
// Runs the command once for each, with action done there.
void forEachMomentBefore(const Case& c,
                         const std::function<void(TestUnit&, std::function<void()>&)>& prepare,
                         const std::function<void(TestUnit&, const std::string&)>& check) {
    for (int at = -1; at < c.before; ++at) {
        const std::string where = at < 0 ? "at the opening text" : "at pause " + std::to_string(at);
        SCOPED_TRACE(std::string(1, static_cast<char>(c.command)) + " " + where);
        TestUnit t;
        diskWithOld(t);
        std::function<void()> action;
        prepare(t, action);
        TextHook text(t.status, at < 0 ? 0 : -1, action);
        PauseHook pause(at, action);
        t.unit.status = &text;
        t.unit.sleeper = &pause;
        t.status.clear();
        check(t, where);
    }
}

DiskImage incomingDisk() {
    DiskImage incoming;
    std::memset(&incoming, 0, sizeof incoming);
    for (int n = 0; n < BlockCount; ++n)
        formatBlock(incoming, n);
    std::memset(blockAt(incoming, 12)->data, 0x42, 2558);
    sealBlock(blockAt(incoming, 12)->data, ShortBlockLength);
    return incoming;
}
} // namespace

TEST(DiskReplaced, CommandsStartedOnTheOldDiskLeaveTheNewOneAlone) {
    const DiskImage incoming = incomingDisk();
    for (const Case& c : commandCases()) {
        forEachMomentBefore(
            c,
            [&](TestUnit& t, std::function<void()>& action) {
                action = [&] {
                    std::lock_guard<std::mutex> hold(t.unit.diskLock);
                    *t.unit.disk = incoming;
                    ++t.unit.diskGeneration;
                };
            },
            [&](TestUnit& t, const std::string&) {
                const std::vector<uint8_t> sent = t.exchange(c.command, c.data);
                EXPECT_EQ(hexString(sent), hexString(ackThen(c.command | 0x80, {'1'})));
                EXPECT_EQ(t.status.texts().back(), c.text);
                EXPECT_EQ(0, std::memcmp(&incoming, t.unit.disk, sizeof incoming));
                EXPECT_EQ(t.unit.imageModified, FlagClear);
            });
    }
}

// The command has read or changed the old disk and waits out the 30 ms after its acknowledge
// when the load comes: its answer speaks of a disk no longer served, so it answers no image
// too; what it changed went to the old disk before the load, which a real load first saves or
// asks about, as the flag says.
TEST(DiskReplaced, ALoadInThePauseAfterTheDiskIsReachedStillAnswersNoImage) {
    const DiskImage incoming = incomingDisk();
    for (const Case& c : commandCases()) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.command)));
        TestUnit t;
        diskWithOld(t);
        bool changedBefore = false;
        PauseHook load(c.before, [&] {
            std::lock_guard<std::mutex> hold(t.unit.diskLock);
            changedBefore = t.unit.imageModified == FlagSet;
            *t.unit.disk = incoming;
            ++t.unit.diskGeneration;
        });
        t.unit.sleeper = &load;
        t.status.clear();
        const std::vector<uint8_t> sent = t.exchange(c.command, c.data);
        EXPECT_EQ(hexString(sent), hexString(ackThen(c.command | 0x80, {'1'})));
        EXPECT_EQ(t.status.texts().back(), c.text);
        EXPECT_EQ(0, std::memcmp(&incoming, t.unit.disk, sizeof incoming));
        EXPECT_EQ(changedBefore, c.changes);
    }
}

// A drop takes the disk away, then finds nothing to save and loads the new
// file: a command that passed its image test before must not change the old
// disk now, nor answer success for a change the load is about to wipe. The
// same when the drop is abandoned and the old disk served again.
TEST(DiskTakenAway, CommandsBeforeTheyReachTheDiskAnswerNoImageAndChangeNothing) {
    for (const Case& c : commandCases()) {
        for (bool servedAgain : {false, true}) {
            DiskImage before;
            forEachMomentBefore(
                c,
                [&](TestUnit& t, std::function<void()>& action) {
                    std::memcpy(&before, t.unit.disk, sizeof before);
                    action = [&] {
                        EXPECT_EQ(takeDiskAway(t.unit), FlagSet);
                        // What the drop does next: it looks at imageModified.
                        EXPECT_EQ(t.unit.imageModified, FlagClear);
                        if (servedAgain)
                            serveDisk(t.unit);
                    };
                },
                [&](TestUnit& t, const std::string&) {
                    SCOPED_TRACE(servedAgain ? "served again" : "taken away");
                    const std::vector<uint8_t> sent = t.exchange(c.command, c.data);
                    EXPECT_EQ(hexString(sent), hexString(ackThen(c.command | 0x80, {'1'})));
                    EXPECT_EQ(t.status.texts().back(), c.text);
                    EXPECT_EQ(0, std::memcmp(&before, t.unit.disk, sizeof before));
                    EXPECT_EQ(t.unit.imageModified, FlagClear);
                });
        }
    }
}

// A drop in the pause after the command reached the disk: the change is on the disk and
// marked, for the drop's save; the controller hears no image, as for every answer about a disk
// taken away before the answer left.
TEST(DiskTakenAway, ADropInThePauseAfterTheDiskIsReachedFindsTheChangeToSave) {
    for (const Case& c : commandCases()) {
        for (bool servedAgain : {false, true}) {
            SCOPED_TRACE(std::string(1, static_cast<char>(c.command)) +
                         (servedAgain ? ", served again" : ""));
            TestUnit t;
            diskWithOld(t);
            DiskImage before;
            std::memcpy(&before, t.unit.disk, sizeof before);
            bool offered = false;
            PauseHook drop(c.before, [&] {
                EXPECT_EQ(takeDiskAway(t.unit), FlagSet);
                offered = t.unit.imageModified == FlagSet;
                if (servedAgain)
                    serveDisk(t.unit);
            });
            t.unit.sleeper = &drop;
            t.status.clear();
            const std::vector<uint8_t> sent = t.exchange(c.command, c.data);
            EXPECT_EQ(hexString(sent), hexString(ackThen(c.command | 0x80, {'1'})));
            EXPECT_EQ(t.status.texts().back(), c.text);
            EXPECT_EQ(offered, c.changes);
            EXPECT_EQ(std::memcmp(&before, t.unit.disk, sizeof before) != 0, c.changes);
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
