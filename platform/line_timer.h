// The line's clock and the waits of its pauses: absolute deadlines, as close as the system allows.
#pragma once

#include <cstdint>

// Nanoseconds of the monotonic clock that received bytes are stamped with (CLOCK_MONOTONIC,
// Windows' performance counter). Any thread; it never goes back.
int64_t lineClockNs();

// Returns once lineClockNs() has reached deadline; at once when it already has. A wait is
// never counted again from a late wake-up: the next deadline follows this one, not the
// moment it returned.
void waitUntilNs(int64_t deadline);

// For each thread that keeps the line's time (the command worker): its waits end as close to
// their deadlines as the system can wake it. Linux: a timer slack of 1 ns instead of 50 us;
// Windows: a high-resolution waitable timer of the thread's own, where the system has one.
void keepLineTime();
