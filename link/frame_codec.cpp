// Frames out and in: the encoder, and one transition per byte of the parser.
#include "frame_codec.h"

#include <cstdio>

#include "protocol_trace.h"

namespace {
// Writes frames and reads them back: sync, direction, code, a length of four decimal digits, data
// and two CRC bytes. The CRC covers everything from the code on. step keeps its place in the
// parser's fields, so a frame may arrive split at any byte, and the caller acts on the event each
// byte returns. Bytes seen while seeking a header gather in skipped, which traceSkipped passes to
// a trace.
constexpr int HeaderBytes = 5; // four sync bytes and the direction byte

bool isDigit(uint8_t b) {
    return b >= '0' && b <= '9';
}
} // namespace

// The length field counts the data plus 8, and the whole frame is 4 bytes longer than that. Three
// data bytes give the digits "0011", the CRC at out[13] and out[14], and a result of 15. A null
// payload or negative length makes a frame without data.
int encodeFrame(uint8_t* out, uint8_t direction, int code, const uint8_t* payload, int length) {
    if (payload == nullptr || length < 0)
        length = 0;
    // 9991 + 8 = 9999 is the most that four digits can hold.
    if (length > Frame::MaxPayload)
        return 0;
    const int n = length + 8;
    Crc16 crc;
    crc.init(CrcPolynomial, CrcInitial);
    out[0] = Frame::Sync1;
    out[1] = Frame::Sync2;
    out[2] = Frame::Sync1;
    out[3] = Frame::Sync2;
    out[4] = direction;
    out[5] = static_cast<uint8_t>(code & 0xFF);
    crc.stepByte(bitReverse[out[5]]);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%.4d", n);
    for (int i = 0; i < 4; ++i) {
        out[6 + i] = static_cast<uint8_t>(digits[i]);
        crc.stepByte(bitReverse[out[6 + i]]);
    }
    for (int i = 0; i < length; ++i) {
        out[Frame::HeaderSize + i] = payload[i];
        crc.stepByte(bitReverse[payload[i]]);
    }
    // High byte first and bit-reversed: the parser reverses them again, which brings its register
    // to zero.
    out[n + 2] = bitReverse[crc.high];
    out[n + 3] = bitReverse[crc.low];
    return n + 4;
}

void traceSkipped(ProtocolTrace* trace, uint8_t direction, const SkippedBytes& skipped) {
    if (trace != nullptr && skipped.count > 0)
        trace->noise(direction, skipped.head, skipped.count, SkippedBytes::Kept);
}

FrameParser::FrameParser(uint8_t direction, SyncSearch search, uint8_t* data, int capacity)
    : direction_(direction), search_(search), data_(data), capacity_(capacity) {}

void FrameParser::reset() {
    // In the seeking states skipped is kept, since those bytes have not been reported yet.
    if (state == WaitCommand)
        skipped.clear(); // told at FrameBegun already
    state = WaitSync1;
    lengthValue = 0;
    dataCount = 0;
}

// Where a byte that breaks the header leaves the search: kept is the state
// when b, a first sync byte, ends the longest part of a header still seen.
ReceiverState FrameParser::resync(uint8_t b, ReceiverState kept) const {
    return search_ == KeepHeaderStart && b == Frame::Sync1 ? kept : WaitSync1;
}

int FrameParser::step(uint8_t b) {
    // Relies on the enum's order: the states up to WaitDirection are those outside a frame.
    if (state <= WaitDirection)
        skipped.add(b);
    switch (state) {
    case WaitSync1:
        state = (b == Frame::Sync1) ? WaitSync2 : WaitSync1;
        return FrameGoesOn;
    case WaitSync2:
        state = (b == Frame::Sync2) ? WaitSync3 : resync(b, WaitSync2);
        return FrameGoesOn;
    case WaitSync3:
        // No resync here: the byte wanted is itself the first sync byte, so one that fails cannot
        // begin a header.
        state = (b == Frame::Sync1) ? WaitSync4 : WaitSync1;
        return FrameGoesOn;
    case WaitSync4:
        // After AA 55 AA a second AA can only be the first byte of a new header.
        state = (b == Frame::Sync2) ? WaitDirection : resync(b, WaitSync2);
        return FrameGoesOn;
    case WaitDirection:
        if (b != direction_) {
            state = resync(b, WaitSync4);
            return FrameGoesOn;
        }
        crc.init(CrcPolynomial, CrcInitial);
        state = WaitCommand;
        // The header belongs to the frame, not to what was skipped.
        skipped.count = skipped.count > HeaderBytes ? skipped.count - HeaderBytes : 0;
        // With 3 noise bytes the count was 8 and is now 3. The head array still holds header bytes
        // beyond the count.
        return FrameBegun;
    case WaitCommand:
        skipped.clear();
        code = b;
        crc.stepByte(bitReverse[b]);
        state = WaitLength1000;
        return FrameGoesOn;
    case WaitLength1000:
    case WaitLength100:
    case WaitLength10:
    case WaitLength1: {
        crc.stepByte(bitReverse[b]);
        if (!isDigit(b)) {
            state = WaitSync1;
            return FrameAbandoned;
        }
        static const int weight[] = {1000, 100, 10, 1};
        const int digit = b - '0';
        // The first digit assigns, so nothing of an earlier length remains; "0011" builds up as 0,
        // 0, 10, 11.
        if (state == WaitLength1000)
            lengthValue = digit * weight[0];
        else
            lengthValue += digit * weight[state - WaitLength1000];
        if (state != WaitLength1) {
            // Needs the four length states to stay consecutive in the enum, as does the index into
            // weight.
            state = static_cast<uint8_t>(state + 1);
            return FrameGoesOn;
        }
        dataCount = 0;
        // A field of 11 means 3 data bytes; 8 or less goes straight to the CRC.
        if (lengthValue > 8) {
            dataLength = lengthValue - 8;
            state = ReadData;
        } else {
            dataLength = 0;
            state = WaitCrc1;
        }
        return FrameSized;
    }
    case ReadData:
        // Data beyond the capacity is dropped but still counted and run through the CRC, so the
        // frame's end is found all the same. dataLength can therefore exceed what the buffer
        // holds.
        if (dataCount < capacity_)
            data_[dataCount] = b;
        ++dataCount;
        crc.stepByte(bitReverse[b]);
        if (dataCount == dataLength)
            state = WaitCrc1;
        return FrameGoesOn;
    case WaitCrc1:
        crc.stepByte(bitReverse[b]);
        state = WaitCrc2;
        return FrameGoesOn;
    case WaitCrc2:
        // Running the received CRC through the register as well leaves zero when the frame is
        // intact.
        crc.stepByte(bitReverse[b]);
        state = WaitSync1;
        return (crc.high == 0 && crc.low == 0) ? FrameGood : FrameBadCrc;
    default:
        state = WaitSync1;
        return FrameGoesOn;
    }
}
