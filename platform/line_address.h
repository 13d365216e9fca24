// Where a serial line is: a device path, or a device server's address on the network.
#pragma once

enum LineKind {
    LineDevice = 0,   // a path: a tty, or a COM port
    LineRfc2217 = 1,  // rfc2217://HOST:PORT, Telnet with the COM port control option
    LineTcp = 2,      // tcp://HOST:PORT, raw bytes; the port's settings are the server's
    LineListen = 3,   // listen:tcp://ADDR:PORT, a device server connects to us
    LineBadScheme = 4, // looks like SCHEME://, but not one of ours
    LineBadPort = 5,   // a known scheme with no port, or one outside 1 to 65535
    LineBadHost = 6,   // a known scheme with no host
};

constexpr int LineHostSize = 256;

struct LineAddress {
    LineKind kind = LineDevice;
    char host[LineHostSize] = {}; // without IPv6 brackets
    int port = 0;
};

// Sorts text into a kind; for the network kinds fills host and port. Never fails: a text that is
// none of ours is a device path, one that names a scheme but gets it wrong is one of the Bad kinds.
LineAddress parseLineAddress(const char* text);

// True for the three kinds that go over the network.
inline bool isNetworkLine(LineKind kind) {
    return kind == LineRfc2217 || kind == LineTcp || kind == LineListen;
}

// What is wrong with a Bad kind, for a message: "unknown line address scheme \"udp\" (use
// rfc2217:// or tcp://)". Empty for the good kinds.
void describeLineAddressError(const char* text, const LineAddress& address, char* out, int size);

// The form a listening line is handed to the serial engine in, from --listen's tcp://ADDR:PORT.
constexpr const char* ListenPrefix = "listen:";

// How long to wait before connecting again after the attempt-th failure in a row (0 for the
// first): doubling from 1 s up to 30 s, each wait drawn between three quarters of that and all of
// it (but never under 1 s), so lines that failed together do not come back together. random is
// any number from the caller's source.
int reconnectDelayMs(int attempt, unsigned random);
constexpr int ReconnectFirstMs = 1000;
constexpr int ReconnectMaxMs = 30000;

// The failures in a row of one line, and the wait each earns.
class ReconnectBackoff {
  public:
    // One more failure: the wait before the next attempt, in ms.
    int next(unsigned random);
    // A good connection: the next failure waits the shortest time again.
    void reset() { attempt_ = 0; }

  private:
    int attempt_ = 0;
};
