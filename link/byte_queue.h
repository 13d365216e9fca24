// Received bytes handed from the thread that gets them to one that takes them with a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class ByteQueue {
  public:
    // Empties the queue and forgets a loss, for a fresh start.
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        bytes_.clear();
        lost_ = false;
    }

    void put(const uint8_t* data, int length) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            bytes_.insert(bytes_.end(), data, data + length);
        }
        arrived_.notify_one();
    }

    // The source has failed: once the bytes already queued are taken, take reports it.
    void markLost() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            lost_ = true;
        }
        arrived_.notify_one();
    }

    // Bytes taken (1 or more), 0 when none came within timeoutMs, negative when
    // none are left and the source was lost.
    int take(uint8_t* buffer, int size, int timeoutMs) {
        std::unique_lock<std::mutex> hold(lock_);
        arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [this] { return !bytes_.empty() || lost_; });
        if (bytes_.empty())
            return lost_ ? -1 : 0;
        // All that is there, in one go: the client takes a read's worth at a time.
        const int n =
            size < static_cast<int>(bytes_.size()) ? size : static_cast<int>(bytes_.size());
        std::copy_n(bytes_.begin(), n, buffer);
        bytes_.erase(bytes_.begin(), bytes_.begin() + n);
        return n;
    }

  private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<uint8_t> bytes_;
    bool lost_ = false;
};
