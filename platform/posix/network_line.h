// A serial line on a device server, through gensio: rfc2217:// or tcp:// out, or one connection in.
#pragma once

#include <cstdint>

// The signal that wakes a line's thread (its handler does nothing, installed by this call). A
// program that takes signals through a signalfd leaves this one out of its blocked set, or the
// wake meant for a thread that had serviced the line reads as a signal to it.
int networkLineWakeSignal();

// How this program's network lines behave; set once, before the first line opens.
struct NetworkLineRules {
    // The unit's side of a line (vestran-emu): a fresh line answers only fresh requests, so what
    // arrives before it is ready, while it settles, and in the burst after the network path
    // stalled is discarded (and said). A client (vestran-disk) keeps every byte.
    bool unitSide = false;
    // An RFC 2217 server that never answers a checked setting (baud rate, data size, parity,
    // stop bits) is served with a warning instead of refused.
    bool acceptUnconfirmed = false;
};
void setNetworkLineRules(const NetworkLineRules& rules);

// --listen-allow ADDR[/BITS]: adds one range of addresses a device server may connect from (none
// added: any). False, with the reason in error, for a text that is no IPv4 or IPv6 range.
bool addNetworkLineAllowed(const char* text, char* error, int size);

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
