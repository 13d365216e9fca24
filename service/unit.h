// One emulated unit: the state its receiver, command worker and image load/save share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "../image/disk_image.h"
#include "../image/journal.h"
#include "../link/auto_reset_event.h"
#include "../link/frame_receiver.h"
#include "../link/request.h"
#include "outside.h"

class SerialLink;

constexpr int32_t FlagSet = 255;
constexpr int32_t FlagClear = 0;
constexpr int LoadedImagePathSize = 8192;
constexpr int SaveFailureSize = 512;

// Where the last save failed: before the image file was touched (memory, the temporary file,
// the library, a disk its format cannot hold), or while the library wrote the file itself,
// where the file and its folder tell the rest.
// SaveFailedUnsynced: the new file has the image's name, but its folder could not be synced, so
// the name may not survive a power cut.
enum SaveFailurePlace { SaveFailedNowhere, SaveFailedBefore, SaveFailedAtTarget, SaveFailedUnsynced };

// How a request from the line ended: a success reply, a failure reply, or no reply at all (a
// change that could not be journaled, a command the unit does not know).
enum RequestOutcome { RequestDone, RequestFailed, RequestNoReply, RequestOutcomes };

struct Unit {
    Unit();
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Request path: the receiver publishes good frames under requestLock and
    // sets wakeEvent; the worker copies the request under the same lock.
    Request request{};
    std::mutex requestLock;
    AutoResetEvent wakeEvent;
    FrameReceiver receiver;

    // The disk. diskLock is held by a command while it reads or changes the
    // disk and by image load and save; never across showStatus or a pause, so
    // a load or save waits for it no longer than a block's copy. diskGeneration
    // changes with every load and every takeDiskAway, so a long command can
    // tell that the disk it started on was replaced or taken away, also in the
    // pause between its work and its reply.
    DiskImage* disk = nullptr; // 614560 bytes, zeroed, taken once
    std::mutex diskLock;
    uint32_t diskGeneration = 0;

    // Under diskLock: rises with every block a command changes. saveImage puts
    // the value its copy of the disk holds into savedSequence, so the journal
    // keeps only the changes made after that copy.
    uint32_t changeSequence = 0;
    uint32_t savedSequence = 0;
    // The change sequence of the latest change that may have erased what the
    // directory listed (a Format, a Delete Program, a Write Block of a
    // directory block): the backup before the save that holds it is kept longer.
    std::atomic<uint32_t> erasingSequence{0};
    // The image file as last loaded or saved: its size and the CRC-32 of its
    // bytes, by which a journal knows the disk it applies to.
    DiskIdentity savedIdentity{};

    std::atomic<int32_t> imageLoaded{FlagClear};
    std::atomic<int32_t> imageModified{FlagClear};
    int32_t sourceLoaderId = 0;
    char loadedImagePath[LoadedImagePathSize] = {};
    int32_t currentPort = 0;
    // Why the last saveImage or saveImageAs failed, on the saving thread; empty after a success.
    char saveFailure[SaveFailureSize] = {};
    SaveFailurePlace saveFailurePlace = SaveFailedNowhere;

    // Outside world. link may be null: replies then go nowhere.
    SerialLink* link = nullptr;
    StatusSink* status = nullptr;
    Sleeper* sleeper = nullptr;
    // Called on the worker thread after a command changed the disk.
    void (*changed)(void* context) = nullptr;
    void* changedContext = nullptr;
    // Called on the worker thread, under no lock, after a command changed the
    // disk and before the reply that reports it leaves: right after the
    // change, within the 30 ms after the acknowledge, and the reply waits for
    // it when it takes longer (the journal makes the change durable there).
    // Non-zero: the change could not be made durable, and no reply is sent;
    // the change stays in memory.
    int (*durable)(void* context, uint32_t generation, uint32_t sequence, const BlockChange* blocks,
                   int count) = nullptr;
    void* durableContext = nullptr;

    // Called by saveImage on its thread once the disk is copied and the
    // exclusion released, before the file is written, with the copy and the
    // change sequence it holds (the journal marks the save there; a test can
    // hold the save there to see that commands are answered meanwhile).
    void (*saveCopied)(void* context, const DiskImage& copy, uint32_t sequence) = nullptr;
    void* saveCopiedContext = nullptr;
    // Called by saveImage once the file's bytes are made, before they take the
    // image's name, with their identity and the change sequence they hold:
    // the journal marks the save there, so a crash right after it still finds
    // the journal's disk.
    void (*saveWriting)(void* context, const DiskIdentity& bytes, uint32_t sequence) = nullptr;
    void* saveWritingContext = nullptr;

    // One command at a time: held by the line's worker around each request it executes and by
    // a command runner around each request from elsewhere (the control socket).
    std::mutex commandLock;
    // The line's worker waits for commandLock: a runner lets it go first, so that a client
    // with many requests queued cannot keep the controller waiting.
    std::atomic<int> lineWaiting{0};

    std::atomic<bool> stopping{false};
    // Requests the worker has finished, unknown commands included.
    std::atomic<uint32_t> requestsExecuted{0};
    // The line's last request: its command byte (-1 before the first) and when it began, in
    // milliseconds of the wall clock.
    std::atomic<int> lastLineCommand{-1};
    // The line's requests by command byte and how each ended (RequestOutcome).
    std::atomic<uint32_t> lineOutcomes[256][RequestOutcomes] = {};
    std::atomic<int64_t> lastLineRequestMs{0};
};

// Stops serving the disk (a drop, before it saves and loads): under diskLock,
// imageLoaded is cleared and the generation moved on in one step, so a command
// that passed its image test before, even one still in its pauses, neither
// reads nor changes the disk from then on and answers that no image is
// loaded. Everything a command changed before this is on the disk, for the
// drop's save. Returns imageLoaded as it was.
int32_t takeDiskAway(Unit& unit);
// Serves the disk from now on: after a load, or when a drop is abandoned and
// the old disk kept. The generation stays where it is (a command that started
// before the drop still answers no image); returns it, for whatever follows
// the disk by its generation.
uint32_t serveDisk(Unit& unit);
