// The engines' transmit queue: a byte ring and the lengths of the frames in it, so that the bytes
// written can be counted back as whole frames sent.
#pragma once

#include <cstdint>
#include <cstring>

// Not thread-safe: the engine holds its own lock around every call.
class SendQueue {
  public:
    static constexpr int Bytes = 65536;
    static constexpr int Frames = 256;

    int used() const { return used_; }
    bool empty() const { return used_ == 0; }
    bool fits(int length) const { return used_ + length <= Bytes && frames_ < Frames; }
    // One frame's bytes at the end; the caller checked fits(length).
    void push(const uint8_t* data, int length) {
        const int tail = (head_ + used_) % Bytes;
        const int first = length < Bytes - tail ? length : Bytes - tail;
        std::memcpy(ring_ + tail, data, static_cast<size_t>(first));
        if (first < length)
            std::memcpy(ring_, data + first, static_cast<size_t>(length - first));
        used_ += length;
        frameLength_[(frameHead_ + frames_) % Frames] = length;
        ++frames_;
    }
    // The oldest bytes that lie together in the ring, and how many.
    const uint8_t* front() const { return ring_ + head_; }
    int span() const { return used_ < Bytes - head_ ? used_ : Bytes - head_; }
    // count bytes from the front were written; returns the frames they completed.
    int consume(int count) {
        head_ = (head_ + count) % Bytes;
        used_ -= count;
        int completed = 0;
        while (count > 0 && frames_ > 0) {
            const int rest = frameLength_[frameHead_] - frameWritten_;
            const int take = count < rest ? count : rest;
            frameWritten_ += take;
            count -= take;
            if (frameWritten_ == frameLength_[frameHead_]) {
                frameHead_ = (frameHead_ + 1) % Frames;
                --frames_;
                frameWritten_ = 0;
                ++completed;
            }
        }
        return completed;
    }
    void clear() { head_ = used_ = frameHead_ = frames_ = frameWritten_ = 0; }

  private:
    uint8_t ring_[Bytes];
    int head_ = 0;
    int used_ = 0;
    int frameLength_[Frames];
    int frameHead_ = 0;
    int frames_ = 0;
    int frameWritten_ = 0; // bytes of the oldest frame already written
};
