// Format against a load or save that comes in one of its pauses, when the disk is not held.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "support/unit_fixture.h"

namespace {
// Returns at once, and at one chosen pause runs what the other thread would
// do there. Format's pauses: 100 ms, then 20 ms and the acknowledge's 30 ms
// for each block, so pause 1 + 2 n comes just before block n is wiped.
class PauseHook : public Sleeper {
  public:
    PauseHook(int at, std::function<void()> action) : at_(at), action_(std::move(action)) {}
    void sleepMs(int) override {
        if (count_++ == at_)
            action_();
    }

  private:
    int at_;
    std::function<void()> action_;
    std::atomic<int> count_{0};
};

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
    // The controller's exchange runs its course.
    ASSERT_EQ(sent.size(), 160u * (1 + 13));
    EXPECT_EQ(t.status.texts().back(), "Format done !");
    std::lock_guard<std::mutex> hold(t.unit.diskLock);
    EXPECT_EQ(blockAt(*t.unit.disk, 7)->data[0], 0x5A);
    EXPECT_EQ(blockAt(*t.unit.disk, 7)->data[2559], 0x5A);
    EXPECT_EQ(t.unit.imageModified, FlagClear);
}
