// The line's clock and pause waits for POSIX: CLOCK_MONOTONIC and absolute clock_nanosleep.
#include "platform/line_timer.h"

#include <cerrno>
#include <ctime>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {
constexpr int64_t NsPerSecond = 1000000000;
} // namespace

int64_t lineClockNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NsPerSecond + now.tv_nsec;
}

void waitUntilNs(int64_t deadline) {
    if (deadline <= 0)
        return;
    timespec at;
    at.tv_sec = static_cast<time_t>(deadline / NsPerSecond);
    at.tv_nsec = static_cast<long>(deadline % NsPerSecond);
    // Absolute: a signal's interruption resumes towards the same moment.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void keepLineTime() {
#ifdef __linux__
    // The default 50 us of slack lets the kernel gather wake-ups late; every pause would
    // end that much after its deadline.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}
