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

// Pauses of the protocol, in milliseconds, counted from the request's last byte and then from
// whatever went last: before the acknowledge (the commands whose row says so), after every
// acknowledge before its reply, and before each of Format's acknowledges.
constexpr int PauseBeforeAck = 100;
constexpr int PauseAfterAck = 30;
constexpr int PauseFormatBlock = 20;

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

// What a success reply's data holds. A failure reply holds one error byte, whatever the command.
enum class ReplyShape : uint8_t {
    Listing,          // a 50-byte directory entry per program listed, then 00 00
    Exactly,          // replyLength bytes
    Echo,             // the request's first replyLength bytes, as they came
    DesignationBlock, // the designation echoed (replyLength bytes), then a block of 2560 or 3840
    BlockNumbers,     // one reply per block, each after its own acknowledge: the number, 1 byte
};

// Whether a controller may send the request again when its answer did not come.
enum class Repeat : uint8_t {
    Safe,         // a second one reads again, or leaves the disk as the first one did
    CheckListing, // a repeat refused as not found may follow a first that was done: list to see
    Never,        // a second one would do its work again (Format)
};

// The protocol's facts of one command. Adding a command: a row here (and a CommandCode), a
// handler row in service/worker_context.h, the row of tests/e2e/command_table.py, the docs.
struct CommandFacts {
    CommandCode code;
    const char* name;  // as traces, logs and STATUS show the command
    int requestLength; // the request's data: this many bytes (a name 15, a designation 15, ...)
    bool thenBlock;    // ... followed by a block of 2560 or 3840 bytes
    ReplyShape reply;
    int replyLength; // Exactly, Echo, DesignationBlock: see ReplyShape; BlockNumbers: 1
    int pauseBeforeAckMs;
    Repeat repeat;
};

// One row per command, by code.
// clang-format off
inline constexpr CommandFacts commandTable[] = {
//   code            name           request         reply: shape, length           pause before ack  repeat
    {ReadEntries,    "ReadEntries",      0, false, ReplyShape::Listing,             0, PauseBeforeAck,  Repeat::Safe},
    {DeleteProgram,  "DeleteProgram",   15, false, ReplyShape::Echo,               15, PauseBeforeAck,  Repeat::Safe},
    {Format,         "Format",           0, false, ReplyShape::BlockNumbers,        1, PauseBeforeAck,  Repeat::Never},
    {Repair,         "Repair",           0, false, ReplyShape::Exactly,             1, PauseBeforeAck,  Repeat::Safe},
    {ReadBlock,      "ReadBlock",       15, false, ReplyShape::DesignationBlock,   15, 0,               Repeat::Safe},
    {ReadProgram,    "ReadProgram",     15, false, ReplyShape::Exactly,          2590, PauseBeforeAck,  Repeat::Safe},
    {WriteBlock,     "WriteBlock",      15, true,  ReplyShape::Echo,               15, 0,               Repeat::Safe},
    {WriteProgram,   "WriteProgram",  2590, false, ReplyShape::Echo,               15, PauseBeforeAck,  Repeat::Safe},
    {RenameProgram,  "RenameProgram",   30, false, ReplyShape::Echo,               30, PauseBeforeAck,  Repeat::CheckListing},
};
// clang-format on
constexpr int CommandCount = static_cast<int>(sizeof commandTable / sizeof commandTable[0]);

// The row of a request's command byte, taken exactly (a failure code is no command); -1 for none.
constexpr int commandIndex(int code) {
    for (int i = 0; i < CommandCount; ++i)
        if (commandTable[i].code == code)
            return i;
    return -1;
}
constexpr const CommandFacts* commandFacts(int code) {
    const int i = commandIndex(code);
    return i < 0 ? nullptr : &commandTable[i];
}

// Failure replies carry the command byte with bit 7 set and one of these.
constexpr int FailureBit = 0x80;

enum ReplyError : uint8_t {
    ErrorNoImage = '1',
    ErrorBadBlock = '3',
    ErrorNotFound = '7',
    ErrorDiskFull = '8',
};
