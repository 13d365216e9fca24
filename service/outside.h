// What the command service needs from the outside world: the status line and sleeping.
#pragma once

class StatusSink {
  public:
    // Replaces the status line. May block until the owner of the line has shown it.
    virtual void showStatus(const char* text) = 0;

  protected:
    ~StatusSink() = default;
};

class Sleeper {
  public:
    virtual void sleepMs(int milliseconds) = 0;

  protected:
    ~Sleeper() = default;
};

// Sleeper backed by std::this_thread::sleep_for.
Sleeper& realSleeper();
