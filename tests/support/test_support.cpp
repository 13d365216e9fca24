// Fakes of the outside world for core tests.
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "link/frame_codec.h"
#include "link/protocol.h"

// Keeps what the code under test sends, shows and pauses for in vectors behind a mutex, so that a
// test thread can look while another thread works. The recorders store an entry with its time
// under the lock and then wake a waiter; the readers hand out copies, which later sends cannot
// change. The free functions turn hex text into bytes and back, join byte vectors, read trace
// files and build frames through encodeFrame for tests to feed or to compare.
void RecordingSink::send(const uint8_t* data, int length) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        chunks_.push_back({std::vector<uint8_t>(data, data + length), Clock::now()});
    }
    // Notified after the inner scope has released lock_, so a woken waiter does not run straight
    // into a held mutex.
    arrived_.notify_all();
}

std::vector<RecordingSink::Chunk> RecordingSink::chunks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return chunks_;
}

std::vector<uint8_t> RecordingSink::bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint8_t> all;
    for (const auto& c : chunks_)
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
}

void RecordingSink::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    chunks_.clear();
}

bool RecordingSink::waitForChunks(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is looked at before the first wait, so chunks that came earlier count and a
    // spurious wake-up does not end the wait.
    return arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return chunks_.size() >= count; });
}

void RecordingStatus::showStatus(const char* text) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back({text, Clock::now()});
    }
    arrived_.notify_all();
}

std::vector<RecordingStatus::Line> RecordingStatus::lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

std::vector<std::string> RecordingStatus::texts() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        out.push_back(l.text);
    return out;
}

void RecordingStatus::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
}

bool RecordingStatus::waitForText(const std::string& text, int timeoutMs) const {
    std::unique_lock<std::mutex> hold(lock_);
    // The whole text must match, and a line shown before the call counts too; clear() first to
    // wait for a repeat.
    return arrived_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& l : lines_)
            if (l.text == text)
                return true;
        return false;
    });
}

void NoSleep::sleepMs(int milliseconds) {
    std::lock_guard<std::mutex> hold(lock_);
    pauses_.push_back(milliseconds);
}

std::vector<int> NoSleep::pauses() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pauses_;
}

std::vector<uint8_t> hexBytes(const char* text) {
    std::vector<uint8_t> out;
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 16);
        // strtol took nothing here, as at a comma or trailing blanks: step over one character, or
        // the loop would not end.
        if (end == p) {
            ++p;
            continue;
        }
        // The low eight bits stay: "1FF" gives FF.
        out.push_back(static_cast<uint8_t>(v));
        p = end;
    }
    return out;
}

std::string hexString(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        if (i)
            out += ' ';
        out += two;
    }
    return out;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::string> traceLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find_first_not_of(' ');
        // Starts after the first blank behind the time: "  12 TX 2B" has at = 2, the blank at 4,
        // and leaves "TX 2B". Without such a blank npos + 1 wraps to 0 and the whole line is kept.
        lines.push_back(line.substr(line.find(' ', at) + 1));
    }
    return lines;
}

std::vector<uint8_t> requestFrame(uint8_t command, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(Frame::MaxFrame);
    const int n = encodeFrame(out.data(), Frame::DirectionRequest, command, data.data(),
                              static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<uint8_t> replyFrame(int code, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(Frame::MaxFrame);
    const int n = encodeFrame(out.data(), Frame::DirectionReply, code, data.data(),
                              static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}
