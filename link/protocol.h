// Constants of the serial line protocol: frame bytes, command codes, error bytes.
#pragma once

#include <cstdint>

// Frame, in order of transmission (N = data bytes + 8, four ASCII digits):
//   offset 0      4 bytes   AA 55 AA 55 sync
//   offset 4      1 byte    direction: '>' request, '<' reply
//   offset 5      1 byte    command byte (request) or reply code (reply)
//   offset 6      4 bytes   N as decimal digits, most significant first
//   offset 10     N-8 bytes data, no escaping
//   offset N+2    2 bytes   CRC-16/ARC over code, digits and data, low byte first
namespace Frame {
constexpr uint8_t Sync1 = 0xAA;
constexpr uint8_t Sync2 = 0x55;
constexpr uint8_t DirectionRequest = 0x3E; // '>'
constexpr uint8_t DirectionReply = 0x3C;   // '<'
constexpr int HeaderSize = 10;             // sync, direction, code, four digits
constexpr int MaxPayload = 9991;           // length field 9999
constexpr int MaxFrame = MaxPayload + 12;  // 10003
constexpr int RequestStore = 10000;        // size of Request::data
} // namespace Frame

constexpr uint8_t AckByte = 0x2B; // '+', sent bare before every answer

enum CommandCode : uint8_t {
    ReadEntries = 'd',
    DeleteProgram = 'e',
    Format = 'f',
    Repair = 'k',
    ReadBlock = 'l',
    ReadProgram = 'r',
    WriteBlock = 's',
    WriteProgram = 'w',
    RenameProgram = 'x',
};

// Failure replies carry the command byte with bit 7 set and one of these.
constexpr int FailureBit = 0x80;

enum ReplyError : uint8_t {
    ErrorNoImage = '1',
    ErrorBadBlock = '3',
    ErrorNotFound = '7',
    ErrorDiskFull = '8',
};
