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

    void show(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void pause(int milliseconds);
    void sendAck();
    // Sends the reply frame once the change it reports is durable; false when
    // the owner's durable hook failed, and nothing was sent.
    bool reply(const uint8_t* payload, int length, int code);
    // Failure reply: the error byte goes at buffer[0], the frame out, then the text.
    void fail(uint8_t* buffer, uint8_t command, ReplyError error, const char* failureText);
    void zero(uint8_t* buffer);
    void markModified();
    // Under diskLock, after block n was changed: stages its new contents.
    void noteChanged(int n);
    // The image test, made once at the start of a command. It also notes which
    // disk is served, so that a command whose disk was replaced by a load or
    // taken away by a drop during its pauses leaves it alone.
    bool loaded();
    // Under diskLock: the disk that passed the image test is still served.
    bool sameDisk() const { return unit.imageLoaded != 0 && unit.diskGeneration == generation; }
};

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

// Block number from the three digits at data bytes 12..14, on raw byte values.
int requestBlockNumber(const Request& request);
