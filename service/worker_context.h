// What the command handlers share while one request executes: buffers, the request copy, replies.
#pragma once

#include <cstdint>

#include "command_worker.h"

struct WorkerContext {
    Unit& unit;
    uint8_t* bufferA;
    uint8_t* bufferB;
    Request* current; // the worker's own copy of the request in execution
    char text[StatusTextSize];
    bool changedDisk;    // set by markModified during the current command
    uint32_t generation; // the disk that passed the image test (see loaded)

    // Copies of the blocks the command changed, taken under diskLock, that the
    // next reply makes durable before it leaves.
    uint8_t staged[ChangeMaxBlocks][LongBlockLength];
    BlockChange stagedBlocks[ChangeMaxBlocks];
    int stagedCount;
    uint32_t stagedSequence;
    uint32_t stagedGeneration;

    // The pauses' clock: the deadline the next pause is counted from, in nanoseconds of
    // lineClockNs(). It starts at the request's last byte, and what is sent moves it on to the
    // moment it went, so a pause after a late send is still whole.
    int64_t due = 0;
    int replyCode = -1;      // the reply frame sent for the request, -1 when none went
    bool ackPending = false; // an acknowledge went out; the next frame waits 30 ms after it
    bool consulted = false;  // the answer rests on the disk that passed the image test

    // Where the answer goes and how the pauses pass: the line's worker takes the unit's link and
    // sleeper per request, a command runner its own memory link and no pauses. by names who
    // asked, when not the controller: every status text of the command ends with " by <by>".
    SerialLink* link = nullptr;
    Sleeper* sleeper = nullptr;
    const char* by = nullptr;

    void show(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Waits until milliseconds after the last deadline (or the last send).
    void pause(int milliseconds);
    // The command's pause before its acknowledge, as its row in commandTable says: none for
    // the commands that acknowledge at once.
    void pauseBeforeAck();
    // Sends the acknowledge at once; the 30 ms after it are waited out by the reply, so that
    // the command does its work, the journal's sync included, within them.
    void sendAck();
    // Sends the reply frame once the change it reports is durable and 30 ms have passed since
    // the acknowledge; false when the owner's durable hook failed and nothing was sent, or
    // when the disk the answer rests on was replaced or taken away meanwhile, and the command
    // answered that no image is loaded instead.
    bool reply(const uint8_t* payload, int length, int code);
    // Failure reply: the error byte goes at buffer[0], the frame out, then the text.
    void fail(uint8_t* buffer, uint8_t command, ReplyError error, const char* failureText);
    // The command's failure for a disk that is not (or no longer) served, and its text.
    void failNoImage();
    void zero(uint8_t* buffer);
    void markModified();
    // Under diskLock, after block n was changed: stages its new contents.
    void noteChanged(int n);
    // The image test, made once at the start of a command. It also notes which
    // disk is served, so that a command whose disk was replaced by a load or
    // taken away by a drop during its pauses leaves it alone.
    bool loaded();
    // Under diskLock: the disk that passed the image test is still served. From a true answer
    // on, the command's answer rests on that disk: its reply looks again after its pause.
    bool sameDisk() {
        const bool same = unit.imageLoaded != 0 && unit.diskGeneration == generation;
        consulted = consulted || same;
        return same;
    }

  private:
    void sent();
};

// Runs the request in w.current: the command's handler, then the owner's changed callback when
// the disk changed. The caller holds unit.commandLock.
void executeRequest(WorkerContext& w);

// Command handlers, one per command byte.
void readEntries(WorkerContext& w);
void readProgram(WorkerContext& w);
void writeProgram(WorkerContext& w);
void deleteProgram(WorkerContext& w);
void renameProgram(WorkerContext& w);
void readBlock(WorkerContext& w);
void writeBlock(WorkerContext& w);
void formatDisk(WorkerContext& w);
void repair(WorkerContext& w);

// How the unit answers a command: its handler, and the text it shows when it answers that no
// image is loaded. The protocol's facts of the command are its row in commandTable.
struct CommandHandler {
    CommandCode code;
    void (*run)(WorkerContext& w);
    const char* noImageText;
};

// A row per row of commandTable, in its order.
// clang-format off
inline constexpr CommandHandler commandHandlers[] = {
    {ReadEntries,   readEntries,   "Read Entries - No image loaded!"},
    {DeleteProgram, deleteProgram, "Delete Program - No image loaded!"},
    {Format,        formatDisk,    "Format - No image loaded!"},
    {Repair,        repair,        "Repair - No image loaded!"},
    {ReadBlock,     readBlock,     "Read Block - No image loaded!"},
    {ReadProgram,   readProgram,   "Read Program - No image loaded!"},
    {WriteBlock,    writeBlock,    "Write Block - No image loaded!"},
    {WriteProgram,  writeProgram,  "Write Program - No image loaded!"},
    {RenameProgram, renameProgram, "Rename Program - No image loaded!"},
};
// clang-format on

constexpr bool handlersFollowTheTable() {
    if (sizeof commandHandlers / sizeof commandHandlers[0] != CommandCount)
        return false;
    for (int i = 0; i < CommandCount; ++i)
        if (commandHandlers[i].code != commandTable[i].code)
            return false;
    return true;
}
static_assert(handlersFollowTheTable(), "a command without its handler row, or out of order");

// The handler of a request's command byte; nullptr for an unknown one.
constexpr const CommandHandler* commandHandler(int code) {
    const int i = commandIndex(code);
    return i < 0 ? nullptr : &commandHandlers[i];
}

// Block number from the three digits at data bytes 12..14, on raw byte values.
int requestBlockNumber(const Request& request);
