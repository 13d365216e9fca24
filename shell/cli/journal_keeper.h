// Keeping the write journal beside the served image: replay at start, a record per change, emptied
// by saves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "image/journal.h"

class ConsoleStatus;
struct Unit;

class JournalKeeper {
  public:
    JournalKeeper(Unit& unit, ConsoleStatus& console) : unit_(unit), console_(console) {}
    JournalKeeper(const JournalKeeper&) = delete;
    JournalKeeper& operator=(const JournalKeeper&) = delete;

    // After the image is loaded, before the worker runs: applies a journal an
    // earlier run left (one line says how many changes), then starts the
    // journal and hooks it into the unit. recovered: changes were applied and
    // are to be saved. 0, or an exit code (reported).
    int begin(const std::string& imagePath, bool& recovered);
    // After a save that succeeded: the changes it held leave the journal.
    void saved();
    // At the end: with nothing left unsaved the journal is removed; otherwise
    // it stays for the next start to recover.
    void end(bool unsaved);

  private:
    static int durable(void* context, uint32_t generation, uint32_t sequence,
                       const BlockChange* blocks, int count);
    static void saving(void* context, const DiskImage& copy, uint32_t sequence);
    void failed(const char* error);

    Unit& unit_;
    ConsoleStatus& console_;
    Journal journal_;
    bool running_ = false;
    std::atomic<bool> failing_{false}; // the last write failed; said once
};
