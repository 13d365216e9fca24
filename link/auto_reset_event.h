// An event that releases one wait and then resets itself, like a Win32 auto-reset event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class AutoResetEvent {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            signalled_ = true;
        }
        wake_.notify_one();
    }

    void wait() {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return signalled_; });
        signalled_ = false;
    }

    // True when the event was set within the time; false on time-out.
    bool waitFor(int milliseconds) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!wake_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                            [this] { return signalled_; }))
            return false;
        signalled_ = false;
        return true;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool signalled_ = false;
};
