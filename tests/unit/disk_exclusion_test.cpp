// A thread rewriting the whole disk under the unit's exclusion never shows a request a mixed disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "image/directory.h"
#include "support/unit_fixture.h"

namespace {
// Every byte of program P's info and data block, and of block 10, is fill.
// The data block is written in two halves with a yield between them, so a
// reader that slipped past the exclusion would see a mixed block.
void writeState(DiskImage& disk, uint8_t fill) {
    for (int n = 0; n < BlockCount; ++n) {
        BlockSlot* b = blockAt(disk, n);
        b->longBlock = 0;
        if (n == 4 || n == 10)
            continue;
        std::memset(b->data, 0, sizeof b->data);
    }
    std::memset(blockAt(disk, 4)->data, 0, 2560);
    DirectoryEntry* entry = directoryEntry(disk, 0, 0);
    entry->usedMarker = 15;
    entry->name[0] = 'P';
    std::memset(entry->programInfo, fill, sizeof entry->programInfo);
    sealBlock(blockAt(disk, 4)->data, ShortBlockLength);
    uint8_t* data = blockAt(disk, 10)->data;
    std::memset(data, fill, 1280);
    std::this_thread::yield();
    std::memset(data + 1280, fill, 2560 - 1280);
    sealBlock(data, ShortBlockLength);
}

bool allEqual(const uint8_t* p, size_t n) {
    for (size_t i = 1; i < n; ++i)
        if (p[i] != p[0])
            return false;
    return true;
}
} // namespace

TEST(DiskExclusion, RequestsSeeOneWholeDisk) {
    TestUnit t;
    {
        std::lock_guard<std::mutex> hold(t.unit.diskLock);
        writeState(*t.unit.disk, 1);
    }
    t.unit.imageLoaded = FlagSet;
    std::atomic<bool> done{false};
    std::atomic<int> rewrites{0};
    std::thread rewriter([&] {
        uint8_t fill = 1;
        while (!done) {
            fill = static_cast<uint8_t>(fill % 200 + 1);
            {
                std::lock_guard<std::mutex> hold(t.unit.diskLock);
                // Rewritten in place, as one disk: a load would also bump the
                // generation, and the requests would then answer that no image is loaded.
                writeState(*t.unit.disk, fill);
                ++rewrites;
            }
            // A lock is not fair: taken again at once, it would starve the
            // worker waiting for it. A short rest lets the worker in between
            // rewrites, which is where a missing exclusion would show.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // The rewriter must really run between the requests; a loaded machine (or
    // Wine, whose sleeps are a millisecond or more) may start it late or let it
    // rewrite seldom, so the requests go on until it has rewritten often enough.
    while (rewrites == 0)
        std::this_thread::yield();
    int mixed = 0;
    for (int i = 0; (i < 400 || rewrites < 100) && i < 100000; ++i) {
        const std::vector<uint8_t> prog = t.exchange('r', name15("P"));
        ASSERT_EQ(prog.size(), 1u + 12 + 2590);
        ASSERT_EQ(prog[6], 0x72) << "request " << i; // a torn block would fail its checksum
        const uint8_t* payload = prog.data() + 1 + 10;
        // programInfo and data block bytes 0..2557 all from one state
        std::vector<uint8_t> seen(payload + 15, payload + 30);
        seen.insert(seen.end(), payload + 30, payload + 30 + 2558);
        if (!allEqual(seen.data(), seen.size()))
            ++mixed;

        const std::vector<uint8_t> raw = t.exchange('l', blockDesignation("010"));
        ASSERT_EQ(raw[6], 0x6C);
        if (!allEqual(raw.data() + 1 + 10 + 15, 2558))
            ++mixed;
    }
    done = true;
    rewriter.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_GE(rewrites, 100); // the disk really changed under the requests
}
