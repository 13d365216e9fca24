// What the command service needs from the outside world: the status line and sleeping.
#pragma once

#include <cstdint>

class StatusSink {
  public:
    // Replaces the status line. The worker calls it between a request and its answer: it
    // returns without waiting for whoever shows the line (both programs queue the text).
    virtual void showStatus(const char* text) = 0;

  protected:
    ~StatusSink() = default;
};

class Sleeper {
  public:
    virtual void sleepMs(int milliseconds) = 0;
    // A pause of the protocol, milliseconds long, that ends at deadline (nanoseconds of
    // lineClockNs). Fakes that only count the pauses leave it to sleepMs.
    virtual void sleepUntil(int64_t deadline, int milliseconds) {
        (void)deadline;
        sleepMs(milliseconds);
    }

  protected:
    ~Sleeper() = default;
};

// Sleeper on the line's timer: each pause ends at its deadline.
Sleeper& realSleeper();
