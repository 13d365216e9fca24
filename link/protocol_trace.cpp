// The protocol trace: lines written whole and flushed, so a trace cut short still reads.
#include "protocol_trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "protocol.h"

namespace {
// Turns protocol events into text lines for a file, a follower or both. The event methods first
// test enabled_ without the lock, so a trace nobody reads costs little, then build their text in
// local buffers and pass it to line, which takes lock_, stamps the time and delivers. Opening,
// closing and changing the follower take the same lock and update enabled_, so a destination never
// changes in the middle of a line.
constexpr int LineSize = 32768; // a full ReadEntries listing as hex fits

// Grows the string once, then fills it by index, three characters a byte with the space in front:
// 0x37 becomes " 37". count must not be negative.
void appendHex(std::string& out, const uint8_t* bytes, int count) {
    static const char digits[] = "0123456789ABCDEF";
    const size_t at = out.size();
    out.resize(at + 3 * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        out[at + 3 * i] = ' ';
        out[at + 3 * i + 1] = digits[bytes[i] >> 4];
        out[at + 3 * i + 2] = digits[bytes[i] & 0x0F];
    }
}

char directionMark(uint8_t direction) {
    return direction == Frame::DirectionRequest ? '>' : '<';
}
} // namespace

const char* commandName(int code) {
    return requestName(code & 0x7F);
}

const char* requestName(int code) {
    const CommandFacts* facts = commandFacts(code);
    return facts != nullptr ? facts->name : "unknown";
}

ProtocolTrace::~ProtocolTrace() {
    close();
}

int ProtocolTrace::open(const char* path, bool full, char* error, int errorSize) {
    std::lock_guard<std::mutex> hold(lock_);
    // The new file is opened before the old one is closed, so a failed open leaves a running trace
    // as it was.
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        std::snprintf(error, static_cast<size_t>(errorSize), "opening the trace %s: %s", path,
                      std::strerror(errno));
        return -1;
    }
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = file;
    full_ = full;
    // Restarts the clock even when a follower had started it, so the follower's times drop back to
    // zero too.
    start_ = std::chrono::steady_clock::now();
    started_ = true;
    enabled_ = true;
    return 0;
}

void ProtocolTrace::close() {
    std::lock_guard<std::mutex> hold(lock_);
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
    // A follower keeps the trace enabled without a file; start_ is untouched, so its times run on.
    enabled_ = follower_ != nullptr;
}

void ProtocolTrace::setFollower(TraceFollower* follower) {
    // line calls the follower under this same lock, so once this returns the previous follower
    // gets no more calls.
    std::lock_guard<std::mutex> hold(lock_);
    follower_ = follower;
    if (follower != nullptr && !started_) {
        start_ = std::chrono::steady_clock::now();
        started_ = true;
    }
    enabled_ = file_ != nullptr || follower_ != nullptr;
}

long long ProtocolTrace::now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
}

void ProtocolTrace::line(const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    const long long at = now(); // under the lock: a first follower may set the clock's start
    // Tested again under the lock, since the file may have been closed after the caller read
    // enabled_.
    if (file_ != nullptr) {
        std::fprintf(file_, "%10lld %s\n", at, text);
        std::fflush(file_);
    }
    if (follower_ != nullptr) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%10lld ", at);
        std::string shown = stamp;
        shown += text;
        follower_->traceLine(shown.c_str(), static_cast<int>(shown.size()));
    }
}

void ProtocolTrace::frame(uint8_t direction, int code, int lengthField, const uint8_t* data,
                          int dataLength, bool crcGood) {
    if (!enabled_)
        return;
    const bool request = direction == Frame::DirectionRequest;
    const bool failure = !request && (code & FailureBit) != 0;
    char head[160];
    const char* name = request ? requestName(code) : commandName(code);
    std::snprintf(head, sizeof head, "%c %s %s%s 0x%02X len %04d crc %s data(%d)",
                  directionMark(direction), request ? "request" : "reply", name,
                  failure ? " failed" : "", code & 0xFF, lengthField, crcGood ? "good" : "bad",
                  dataLength);
    std::string text = head;
    if (dataLength > 0 && data != nullptr) {
        const int shown = (full_ || dataLength <= ShortDataBytes) ? dataLength : ShortDataBytes;
        text += ':';
        appendHex(text, data, shown);
        if (shown < dataLength)
            text += " ...";
    }
    line(text.c_str());
}

void ProtocolTrace::encodedFrame(const uint8_t* bytes, int size) {
    // Twelve is the ten header bytes plus two of CRC, the size of a frame without data.
    if (!enabled_ || size < 12)
        return;
    int lengthField = 0;
    for (int i = 6; i < 10; ++i)
        lengthField = lengthField * 10 + (bytes[i] - '0');
    const int dataLength = size - 12;
    // The digits 0009 give lengthField 9, and size 13 gives one data byte. The CRC is reported
    // good without being computed here.
    frame(bytes[4], bytes[5], lengthField, bytes + Frame::HeaderSize, dataLength, true);
}

void ProtocolTrace::ack(uint8_t direction) {
    if (!enabled_)
        return;
    char text[32];
    std::snprintf(text, sizeof text, "%c ack 0x%02X", directionMark(direction), AckByte);
    line(text);
}

void ProtocolTrace::noise(uint8_t direction, const uint8_t* bytes, int count, int shown) {
    if (!enabled_ || count <= 0)
        return;
    char head[64];
    std::snprintf(head, sizeof head, "%c noise %d byte%s skipped", directionMark(direction), count,
                  count == 1 ? "" : "s");
    std::string text = head;
    // Clamped so that appendHex never reads past the count bytes given; zero or less prints the
    // count alone.
    if (shown > count)
        shown = count;
    if (shown > 0) {
        text += ':';
        appendHex(text, bytes, shown);
        if (shown < count)
            text += " ...";
    }
    line(text.c_str());
}

void ProtocolTrace::note(const char* format, ...) {
    if (!enabled_)
        return;
    char text[LineSize];
    text[0] = '!';
    text[1] = ' ';
    va_list args;
    va_start(args, format);
    // Text that does not fit is cut, still terminated; the offset of 2 keeps the "! " mark in
    // front.
    std::vsnprintf(text + 2, sizeof text - 2, format, args);
    va_end(args);
    line(text);
}
