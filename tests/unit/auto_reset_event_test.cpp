// The wake-up event: one release per setting however many settings pile up, and the quick look.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "link/auto_reset_event.h"

TEST(AutoResetEvent, SettingsBeforeATakeReleaseOnce) {
    AutoResetEvent event;
    EXPECT_FALSE(event.tryWait());
    EXPECT_FALSE(event.waitFor(0));
    event.set();
    event.set();
    EXPECT_TRUE(event.tryWait());
    EXPECT_FALSE(event.tryWait());
    EXPECT_FALSE(event.waitFor(10));
    event.set();
    event.wait(); // returns at once, and takes the setting
    EXPECT_FALSE(event.waitFor(0));
}

TEST(AutoResetEvent, SettingFromAnotherThreadIsSeenByTheQuickLook) {
    AutoResetEvent event;
    std::atomic<int> taken{0};
    std::thread looker([&] {
        while (taken.load() < 1000)
            if (event.tryWait())
                ++taken;
    });
    // Each setting waits until the previous one was taken, so none merge:
    // the looker must see every one of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
        event.set();
        while (taken.load() <= i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    EXPECT_EQ(taken.load(), 1000);
    taken = 1000; // ends the looker in any case
    looker.join();
}
