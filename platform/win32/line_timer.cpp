// The line's clock and pause waits for Windows: the performance counter and a waitable timer per
// thread.
#include "platform/line_timer.h"

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002 // Windows 10 1803 and later
#endif

namespace {
constexpr int64_t NsPerSecond = 1000000000;
// A timer may end up to a millisecond late (Wine counts its server's timeouts in whole
// milliseconds; a timer without high resolution is coarser still): it is set for this much
// before the deadline, and the rest is waited out on the counter.
constexpr int64_t SpunTailNs = 1000000;

int64_t counterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency); // never fails on XP and later
    return frequency.QuadPart;
}

// The calling thread's timer, made at its first wait (or by keepLineTime) and closed with the
// thread. A system without high-resolution timers refuses the flag; an ordinary timer is the
// best it has then.
struct ThreadTimer {
    HANDLE handle = nullptr;
    ~ThreadTimer() {
        if (handle != nullptr)
            CloseHandle(handle);
    }
};

HANDLE threadTimer() {
    thread_local ThreadTimer timer;
    if (timer.handle == nullptr)
        timer.handle = CreateWaitableTimerExW(
            nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer.handle == nullptr)
        timer.handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return timer.handle;
}
} // namespace

int64_t lineClockNs() {
    static const int64_t frequency = counterFrequency();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    // Whole seconds and the rest apart, so the product cannot overflow.
    return count.QuadPart / frequency * NsPerSecond +
           count.QuadPart % frequency * NsPerSecond / frequency;
}

void waitUntilNs(int64_t deadline) {
    HANDLE timer = threadTimer();
    for (;;) {
        const int64_t left = deadline - SpunTailNs - lineClockNs();
        if (left <= 0)
            break;
        if (timer == nullptr) {
            Sleep(static_cast<DWORD>(left / 1000000));
            continue;
        }
        // Relative, in units of 100 ns: the counter and the system time may drift apart.
        LARGE_INTEGER due;
        due.QuadPart = -(left / 100 > 0 ? left / 100 : 1);
        if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) ||
            WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0)
            Sleep(static_cast<DWORD>(left / 1000000));
    }
    while (lineClockNs() < deadline)
        YieldProcessor();
}

void keepLineTime() {
    (void)threadTimer();
}
