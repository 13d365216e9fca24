// The command worker thread: dispatch on the command byte and the conventions all commands share.
#include "command_worker.h"

#include <cassert>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "../image/directory.h"
#include "../link/serial_link.h"
#include "platform/line_timer.h"
#include "worker_context.h"

namespace {
constexpr int64_t NsPerMs = 1000000;

const char* noImageText(uint8_t command) {
    const CommandHandler* handler = commandHandler(command);
    return handler != nullptr ? handler->noImageText : "No image loaded!";
}
} // namespace

void WorkerContext::show(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (by != nullptr && length >= 0 && static_cast<size_t>(length) < sizeof text)
        std::snprintf(text + length, sizeof text - static_cast<size_t>(length), " by %s", by);
    if (unit.status != nullptr)
        unit.status->showStatus(text);
}

void WorkerContext::pause(int milliseconds) {
    Sleeper& sleeper = this->sleeper != nullptr ? *this->sleeper : realSleeper();
    due += milliseconds * NsPerMs;
    sleeper.sleepUntil(due, milliseconds);
}

void WorkerContext::pauseBeforeAck() {
    const CommandFacts* facts = commandFacts(current->command);
    if (facts != nullptr && facts->pauseBeforeAckMs > 0)
        pause(facts->pauseBeforeAckMs);
}

void WorkerContext::sent() {
    const int64_t now = lineClockNs();
    if (now > due)
        due = now;
}

void WorkerContext::sendAck() {
    static const uint8_t ack = AckByte;
    if (link != nullptr)
        link->sendRaw(&ack, 1);
    sent();
    ackPending = true;
}

bool WorkerContext::reply(const uint8_t* payload, int length, int code) {
    if (stagedCount > 0) {
        const int durable = unit.durable != nullptr
                                ? unit.durable(unit.durableContext, stagedGeneration,
                                               stagedSequence, stagedBlocks, stagedCount)
                                : 0;
        stagedCount = 0;
        if (durable != 0) {
            // A success reply would promise what a crash could take back. No
            // reply at all: the controller times out and repeats the request
            // (WriteProgram, WriteBlock and DeleteProgram come out the same
            // when repeated). The change stays in memory, marked, and the next
            // save writes it.
            ackPending = false;
            show("Change kept in memory, not journaled: no reply");
            return false;
        }
    }
    if (ackPending) {
        ackPending = false;
        pause(PauseAfterAck);
    }
    if (consulted) {
        // The disk was read or changed before the pause; one loaded or taken away during it
        // is not the disk this answer speaks of.
        bool same;
        {
            std::lock_guard<std::mutex> hold(unit.diskLock);
            same = sameDisk();
        }
        if (!same) {
            failNoImage();
            return false;
        }
    }
    if (link != nullptr)
        link->sendFrame(payload, length, code);
    replyCode = code;
    sent();
    return true;
}

void WorkerContext::failNoImage() {
    const uint8_t command = current->command;
    const uint8_t error = ErrorNoImage;
    consulted = false; // this answer rests on no disk
    if (reply(&error, 1, command | FailureBit))
        show("%s", noImageText(command));
}

void WorkerContext::fail(uint8_t* buffer, uint8_t command, ReplyError error,
                         const char* failureText) {
    buffer[0] = error;
    if (reply(buffer, 1, command | FailureBit))
        show("%s", failureText);
}

void WorkerContext::zero(uint8_t* buffer) {
    std::memset(buffer, 0, WorkBufferSize);
}

void WorkerContext::markModified() {
    unit.imageModified = FlagSet;
    changedDisk = true;
}

void WorkerContext::noteChanged(int n) {
    const BlockSlot* block = blockAt(*unit.disk, n);
    int slot = 0;
    while (slot < stagedCount && stagedBlocks[slot].number != n)
        ++slot;
    assert(slot < ChangeMaxBlocks); // no command changes more blocks before its reply
    if (slot == stagedCount)
        ++stagedCount;
    const int length = blockLength(block);
    std::memcpy(staged[slot], block->data, static_cast<size_t>(length));
    stagedBlocks[slot] = BlockChange{n, length, staged[slot]};
    stagedSequence = ++unit.changeSequence;
    stagedGeneration = unit.diskGeneration;
    const uint8_t command = current != nullptr ? current->command : 0;
    if (command == Format || command == DeleteProgram ||
        (command == WriteBlock && n >= FirstDirectoryBlock &&
         n < FirstDirectoryBlock + ListedDirectoryBlocks))
        unit.erasingSequence = stagedSequence;
}

bool WorkerContext::loaded() {
    if (unit.disk == nullptr)
        return false;
    // Both at one moment: a drop clears the flag and moves the generation on
    // together (takeDiskAway).
    std::lock_guard<std::mutex> hold(unit.diskLock);
    generation = unit.diskGeneration;
    return unit.imageLoaded != 0;
}

int requestBlockNumber(const Request& request) {
    return request.data[12] * 100 + request.data[13] * 10 + request.data[14] - 5328;
}

namespace {
void unknownCommand(WorkerContext& w) {
    w.show("Unknown command : 0x%.2X (%d data bytes)!!!", w.current->command,
           static_cast<int>(w.current->dataLength));
}

int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

void executeRequest(WorkerContext& w) {
    const uint8_t command = w.current->command;
    w.changedDisk = false;
    w.stagedCount = 0;
    w.replyCode = -1;
    w.due = w.current->lastByteNs;
    w.ackPending = false;
    w.consulted = false;
    const CommandHandler* handler = commandHandler(command);
    if (handler == nullptr) {
        unknownCommand(w);
        return;
    }
    handler->run(w);
    // The owner hears of every change once the command has ended (autosave).
    if (w.changedDisk && w.unit.changed != nullptr)
        w.unit.changed(w.unit.changedContext);
}

int CommandWorker(Unit& unit) {
    keepLineTime();
    uint8_t* bufferA = new (std::nothrow) uint8_t[WorkBufferSize]();
    uint8_t* bufferB = new (std::nothrow) uint8_t[WorkBufferSize]();
    Request* current = new (std::nothrow) Request();
    WorkerContext* w = nullptr;
    if (bufferA != nullptr && bufferB != nullptr && current != nullptr)
        w = new (std::nothrow)
            WorkerContext{unit, bufferA, bufferB, current, {}, false, 0, {}, {}, 0, 0, 0};
    if (w == nullptr) {
        delete[] bufferA;
        delete[] bufferB;
        delete current;
        return 0;
    }
    for (;;) {
        unit.wakeEvent.wait();
        if (unit.stopping)
            break;
        {
            // The worker runs its own copy: bytes that arrive meanwhile cannot change it.
            std::lock_guard<std::mutex> hold(unit.requestLock);
            *current = unit.request;
        }
        {
            ++unit.lineWaiting;
            std::lock_guard<std::mutex> one(unit.commandLock);
            --unit.lineWaiting;
            w->link = unit.link;
            w->sleeper = unit.sleeper;
            unit.lastLineCommand = current->command;
            unit.lastLineRequestMs = wallClockMs();
            executeRequest(*w);
        }
        const int outcome = w->replyCode < 0                  ? RequestNoReply
                            : (w->replyCode & FailureBit) != 0 ? RequestFailed
                                                               : RequestDone;
        unit.lineOutcomes[current->command][outcome].fetch_add(1, std::memory_order_relaxed);
        ++unit.requestsExecuted;
    }
    delete w;
    delete[] bufferA;
    delete[] bufferB;
    delete current;
    return 0;
}

std::thread startCommandWorker(Unit& unit) {
    unit.stopping = false;
    // No exception leaves the core: a thread that cannot be started is an
    // empty (not joinable) handle, and no request is then answered.
    try {
        return std::thread([&unit] { CommandWorker(unit); });
    } catch (const std::system_error&) {
        return std::thread();
    }
}

void stopCommandWorker(Unit& unit, std::thread& worker) {
    unit.stopping = true;
    unit.wakeEvent.set();
    if (worker.joinable())
        worker.join();
}
