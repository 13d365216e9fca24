// The control socket's requests as they arrive: lines split off the bytes read, each read into
// a request, and FRAMES' request frames. No sockets here: the server and the fuzzers call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../link/frame_codec.h"
#include "../link/request.h"

// A request line's longest, without its LF (and a CR before it).
constexpr int ControlLineMax = 1024;

enum ControlLineResult {
    ControlLineNone = 0,  // no whole line yet: read more
    ControlLineWhole = 1, // line holds the next one
    ControlLineLong = 2,  // a line over ControlLineMax: passed over up to its LF
};

// The next line of in from from on, from moved past what was taken. skipping (the caller's,
// false at first) carries a long line's rest over to the next call. Gives the same lines
// however the bytes are cut into reads.
int nextControlLine(const std::string& in, size_t& from, bool& skipping, std::string& line);

enum ControlVerb {
    ControlBad = 0, // errorWord and errorText say why
    ControlHello,
    ControlStatus,
    ControlSave,
    ControlBackups,
    ControlFetch,
    ControlSnapshot,
    ControlTrace,
    ControlFrames,
    ControlAs,
    ControlQuit,
};

struct ControlRequest {
    ControlVerb verb = ControlBad;
    std::string argument;            // HELLO's version, FETCH's name, AS's user
    const char* errorWord = nullptr; // ControlBad: "bad-request" or "unknown"
    std::string errorText;           // ControlBad: printable, at most 100 bytes
};

// One line read as a request. first: the connection's first line, which must be HELLO with
// an argument (its version is the caller's to judge); spokenFor: AS was said already.
ControlRequest parseControlRequest(const std::string& line, bool first, bool spokenFor);

enum ControlFrameEvent {
    ControlFrameNone = 0,   // all bytes taken, no frame ended
    ControlFrameGood = 1,   // request() holds the frame
    ControlFrameBadCrc = 2, // a frame with a bad CRC ended (badCode its command), not answered
};

// After FRAMES: the client's frame parser and request store, kept as the line's receiver keeps
// them (a frame's own bytes copied into the store, the rest of the store as it was).
class ControlFrameReader {
  public:
    ControlFrameReader();
    ControlFrameReader(const ControlFrameReader&) = delete;
    ControlFrameReader& operator=(const ControlFrameReader&) = delete;

    // false when its buffers could not be taken.
    bool ready() const { return parser_ != nullptr; }

    // Takes bytes until a frame ends; the count taken, event what ended it.
    size_t feed(const uint8_t* bytes, size_t count, int& event);
    const Request& request() const { return *store_; }
    uint8_t badCode() const { return parser_->code; }

  private:
    std::unique_ptr<uint8_t[]> data_;
    std::unique_ptr<Request> store_;
    std::unique_ptr<FrameParser> parser_;
};
