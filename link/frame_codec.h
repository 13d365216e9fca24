// The one frame codec of both directions: the encoder, and the byte-by-byte parser of frames.
#pragma once

#include <climits>
#include <cstdint>

#include "crc16.h"
#include "protocol.h"

class ProtocolTrace;

// Writes one frame (layout in protocol.h) into out, at least Frame::MaxFrame
// bytes, and returns its size, or 0 when the payload is over 9991 bytes.
int encodeFrame(uint8_t* out, uint8_t direction, int code, const uint8_t* payload, int length);

// The parser's states, one per byte position of a frame.
enum ReceiverState : uint8_t {
    WaitSync1 = 0,
    WaitSync2,
    WaitSync3,
    WaitSync4,
    WaitDirection,
    WaitCommand,
    WaitLength1000,
    WaitLength100,
    WaitLength10,
    WaitLength1,
    ReadData,
    WaitCrc1,
    WaitCrc2,
};

// What one byte did to the frame.
enum FrameEvent : uint8_t {
    FrameGoesOn = 0, // taken: still looking for a header, or inside a frame
    FrameBegun,      // sync and direction complete; skipped holds what came before
    FrameSized,      // the fourth length digit: dataLength is known
    FrameAbandoned,  // a length byte that is no digit: looking for a header again
    FrameGood,       // the second CRC byte, and the CRC checks
    FrameBadCrc,     // the second CRC byte, and it does not
};

// How the search for a header treats a byte that breaks it.
enum SyncSearch : uint8_t {
    // The byte is dropped, never looked at again as a first sync byte: the
    // unit's receiver, so AA AA 55 AA 55 '>' is no request.
    DropBreakingByte,
    // The longest end of the bytes seen that still begins a header is kept:
    // after AA 55 AA 55 a further AA leaves AA 55 AA matched, so noise ending
    // in AA 55 cannot hide the reply that follows it.
    KeepHeaderStart,
};

// Bytes passed over outside any frame, as the trace shows them: how many, and the first of them.
struct SkippedBytes {
    static constexpr int Kept = 16;
    uint8_t head[Kept];
    int count = 0;

    void add(uint8_t b) {
        if (count < Kept)
            head[count] = b;
        if (count < INT_MAX)
            ++count;
    }
    void clear() { count = 0; }
};

// One "noise" line for what was skipped, if anything was.
void traceSkipped(ProtocolTrace* trace, uint8_t direction, const SkippedBytes& skipped);

// Frames of one direction, a byte at a time, in constant work per byte: the
// CRC register is loaded afresh at each accepted direction byte, so nothing of
// an abandoned frame carries over. Data goes to the caller's buffer as it
// comes, before the CRC is known.
class FrameParser {
  public:
    FrameParser(uint8_t direction, SyncSearch search, uint8_t* data, int capacity);

    // One FrameEvent.
    int step(uint8_t b);
    // Forgets a frame in progress; the next byte is looked at as a first sync byte.
    void reset();
    bool seekingHeader() const { return state <= WaitDirection; }

    uint8_t state = WaitSync1;
    Crc16 crc{};
    int32_t lengthValue = 0; // the length field's value
    int32_t dataCount = 0;
    uint8_t code = 0;       // command byte (request) or reply code (reply)
    int32_t dataLength = 0; // lengthValue - 8, or 0 when the field says 8 or less

    // What was passed over while seeking a header: at FrameBegun all that
    // came before the header (cleared by the next byte or a reset), while
    // seeking every byte taken since the last frame began.
    SkippedBytes skipped;

  private:
    ReceiverState resync(uint8_t b, ReceiverState kept) const;

    uint8_t direction_;
    SyncSearch search_;
    uint8_t* data_;
    int32_t capacity_;
};
