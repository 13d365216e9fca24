// Format against a load or save that comes in one of its pauses, when the disk is not held.
#include <gtest/gtest.h>

#include <cstring>

#include "support/unit_fixture.h"

namespace {
// Format's pauses: 100 ms, then 20 ms and the acknowledge's 30 ms for each
// block, so pause 1 + 2 n comes just before block n is wiped.
constexpr int BeforeBlock80 = 1 + 2 * 80;
} // namespace

TEST(FormatOverlap, ASavePartWayLeavesTheLaterBlocksOnOffer) {
    TestUnit t;
    t.loadFormatted();
    bool offeredAtSave = false;
    // What a save does with the flag first: the blocks wiped after it are
    // not in the saved file.
    PauseHook save(BeforeBlock80, [&] {
        offeredAtSave = t.unit.imageModified == FlagSet;
        t.unit.imageModified = FlagClear;
    });
    t.unit.sleeper = &save;
    const std::vector<uint8_t> sent = t.exchange(Format, {});
    ASSERT_EQ(sent.size(), 160u * (1 + 13));
    EXPECT_TRUE(offeredAtSave);
    EXPECT_EQ(t.unit.imageModified, FlagSet);
}

TEST(FormatOverlap, ADiskLoadedBeforeTheFirstBlockIsNotWiped) {
    TestUnit t;
    t.loadFormatted();
    // A load in the first pause: the drop's new disk, with its flag cleared.
    PauseHook load(0, [&] {
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        std::memset(blockAt(*t.unit.disk, 7)->data, 0x5A, ShortBlockLength);
        ++t.unit.diskGeneration;
        t.unit.imageModified = FlagClear;
    });
    t.unit.sleeper = &load;
    const std::vector<uint8_t> sent = t.exchange(Format, {});
    // Not one block of it was wiped, and the controller hears so at the first.
    EXPECT_EQ(hexString(sent), hexString(ackThen(Format | 0x80, {'1'})));
    EXPECT_EQ(t.status.texts().back(), "Format - No image loaded!");
    std::lock_guard<std::mutex> hold(t.unit.diskLock);
    EXPECT_EQ(blockAt(*t.unit.disk, 7)->data[0], 0x5A);
    EXPECT_EQ(blockAt(*t.unit.disk, 7)->data[2559], 0x5A);
    EXPECT_EQ(t.unit.imageModified, FlagClear);
}

// A load replaces the disk, or a drop takes it away, before block 80: blocks
// 0 to 79 were answered and stay wiped and marked; block 80 answers that no
// image is loaded, and nothing follows.
TEST(FormatOverlap, ADiskReplacedOrTakenAwayPartWayEndsFormatWithOneFailure) {
    DiskImage wiped; // every block as Format leaves it
    for (int n = 0; n < BlockCount; ++n)
        formatBlock(wiped, n);
    const auto sameBlock = [](const DiskImage& a, const DiskImage& b, int n) {
        return std::memcmp(blockAt(a, n), blockAt(b, n), sizeof(BlockSlot)) == 0;
    };
    for (bool load : {true, false}) {
        SCOPED_TRACE(load ? "replaced by a load" : "taken away by a drop");
        TestUnit t;
        t.loadFormatted();
        DiskImage old;
        for (int n = 0; n < BlockCount; ++n) {
            BlockSlot* b = blockAt(*t.unit.disk, n);
            std::memset(b->data, 0x11 + n, ShortBlockLength);
            sealBlock(b->data, ShortBlockLength);
        }
        std::memcpy(&old, t.unit.disk, sizeof old);
        DiskImage incoming;
        std::memset(&incoming, 0x3C, sizeof incoming);
        bool wipedBefore = true;
        PauseHook other(BeforeBlock80, [&] {
            if (load) {
                std::lock_guard<std::mutex> hold(t.unit.diskLock);
                for (int n = 0; n < BlockCount; ++n)
                    wipedBefore = wipedBefore && (n < 80) == sameBlock(*t.unit.disk, wiped, n);
                *t.unit.disk = incoming;
                ++t.unit.diskGeneration;
                t.unit.imageModified = FlagClear;
            } else {
                takeDiskAway(t.unit);
            }
        });
        t.unit.sleeper = &other;
        t.unit.imageModified = FlagClear;
        const std::vector<uint8_t> sent = t.exchange(Format, {});

        std::vector<uint8_t> expected;
        for (int n = 0; n < 80; ++n) {
            const std::vector<uint8_t> pair = ackThen(Format, {static_cast<uint8_t>(n)});
            expected.insert(expected.end(), pair.begin(), pair.end());
        }
        const std::vector<uint8_t> failure = ackThen(Format | 0x80, {'1'});
        expected.insert(expected.end(), failure.begin(), failure.end());
        EXPECT_EQ(hexString(sent), hexString(expected));
        EXPECT_EQ(t.status.texts().back(), "Format - No image loaded!");
        EXPECT_EQ(t.status.texts()[t.status.texts().size() - 2], "Format Block 79...");

        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        if (load) {
            EXPECT_TRUE(wipedBefore) << "blocks 0 to 79 were not the ones wiped";
            EXPECT_EQ(0, std::memcmp(&incoming, t.unit.disk, sizeof incoming));
            EXPECT_EQ(t.unit.imageModified, FlagClear);
        } else {
            // The disk the drop is about to save: wiped up to block 79, marked.
            for (int n = 0; n < BlockCount; ++n)
                EXPECT_TRUE(sameBlock(*t.unit.disk, n < 80 ? wiped : old, n)) << "block " << n;
            EXPECT_EQ(t.unit.imageModified, FlagSet);
        }
    }
}
