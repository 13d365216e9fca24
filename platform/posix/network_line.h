// A serial line on a device server, through gensio: rfc2217:// or tcp:// out, or one connection in.
#pragma once

#include <cstdint>

// The signal that wakes a line's thread (its handler does nothing, installed by this call). A
// program that takes signals through a signalfd leaves this one out of its blocked set, or the
// wake meant for a thread that had serviced the line reads as a signal to it.
int networkLineWakeSignal();

// Behaves as the serial engine does (same results, same events, same pacing of reads); the engine
// hands its calls here when the line it opens is a network address.
class NetworkLine {
  public:
    // report: the engine's callback, with one of SerialEvent.
    using Report = void (*)(void* owner, int code);
    NetworkLine(Report report, void* owner);
    ~NetworkLine();
    NetworkLine(const NetworkLine&) = delete;
    NetworkLine& operator=(const NetworkLine&) = delete;

    // One of OpenResult.
    int open(const char* address);
    void stop();
    void send(const uint8_t* data, int length);
    const uint8_t* receiveBuffer() const;
    int receivedCount() const;
    int64_t receivedAt() const;
    void requestRead();
    bool isOpen() const;
    const char* lastError() const;

    struct State;

  private:
    State* s_;
};
