// A load that replaces the disk while a command waits in its pauses: the command
// neither reads nor changes the new disk, and answers that its image is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "support/unit_fixture.h"

namespace {
// Returns at once; at the first pause does what a drop's load does.
class LoadAtFirstPause : public Sleeper {
  public:
    explicit LoadAtFirstPause(std::function<void()> load) : load_(std::move(load)) {}
    void sleepMs(int) override {
        if (count_++ == 0)
            load_();
    }

  private:
    std::function<void()> load_;
    std::atomic<int> count_{0};
};

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST(DiskReplaced, CommandsStartedOnTheOldDiskLeaveTheNewOneAlone) {
    struct Case {
        uint8_t command;
        std::vector<uint8_t> data;
        const char* text;
    };
    std::vector<uint8_t> block = blockDesignation("012");
    block.resize(15 + 2560, 0);
    const Case cases[] = {
        {'w', writeProgramData("NEW", 1, 1), "Write Program - No image loaded!"},
        {'e', name15("OLD"), "Delete Program - No image loaded!"},
        {'x', cat(name15("OLD"), name15("NEW")), "Rename Program - No image loaded!"},
        {'r', name15("OLD"), "Read Program - No image loaded!"},
        {'d', {}, "Read Entries - No image loaded!"},
        {'s', block, "Write Block - No image loaded!"},
        {'l', blockDesignation("012"), "Read Block - No image loaded!"},
    };
    for (const Case& c : cases) {
        TestUnit t;
        t.loadFormatted();
        t.exchange('w', writeProgramData("OLD", 7, 7)); // on the disk the command starts on
        t.unit.imageModified = FlagClear;
        DiskImage incoming;
        std::memset(&incoming, 0, sizeof incoming);
        for (int n = 0; n < BlockCount; ++n)
            formatBlock(incoming, n);
        std::memset(blockAt(incoming, 12)->data, 0x42, 2558);
        sealBlock(blockAt(incoming, 12)->data, ShortBlockLength);
        LoadAtFirstPause load([&] {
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
