// An event that releases one wait and then resets itself, like a Win32 auto-reset event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class AutoResetEvent {
  public:
    void set() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            signalled_.store(true, std::memory_order_release);
        }
        wake_.notify_one();
    }

    void wait() {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return signalled_.load(std::memory_order_relaxed); });
        signalled_.store(false, std::memory_order_relaxed);
    }

    // True when the event was set within the time; false on time-out.
    bool waitFor(int milliseconds) {
        if (milliseconds <= 0)
            return tryWait();
        std::unique_lock<std::mutex> hold(lock_);
        if (!wake_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                            [this] { return signalled_.load(std::memory_order_relaxed); }))
            return false;
        signalled_.store(false, std::memory_order_relaxed);
        return true;
    }

    // Takes a pending setting without waiting. When none is pending it costs
    // one atomic load: no lock and no system call, so a caller may ask after
    // every byte. (A timed wait of zero still enters the kernel.)
    bool tryWait() {
        if (!signalled_.load(std::memory_order_acquire))
            return false;
        std::lock_guard<std::mutex> hold(lock_);
        if (!signalled_.load(std::memory_order_relaxed))
            return false; // another waiter took it first
        signalled_.store(false, std::memory_order_relaxed);
        return true;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    // Changed only under lock_; atomic so that tryWait may look without it.
    std::atomic<bool> signalled_{false};
};
