// A whole unit for tests: worker thread, recording sink and status line, pauses on or off.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "image/disk_image.h"
#include "link/serial_link.h"
#include "service/command_worker.h"
#include "service/unit.h"
#include "test_support.h"

struct TestUnit {
    explicit TestUnit(bool realPauses = false);
    ~TestUnit();

    // Every block short and zero, block 0 as Format leaves it; imageLoaded set.
    void loadFormatted();
    // Feeds a request frame and waits until the worker has finished it.
    // Returns what went out on the line for it.
    std::vector<uint8_t> exchange(uint8_t command, const std::vector<uint8_t>& data);
    void feed(const std::vector<uint8_t>& bytes);
    // Waits until the worker has finished count requests in all.
    bool waitExecuted(uint32_t count, int timeoutMs = 30000);

    Unit unit;
    RecordingSink sink;
    SerialLink link{&sink};
    RecordingStatus status;
    NoSleep noSleep;
    std::thread worker;
};

// The raw file a disk of these blocks would be, whatever their lengths.
std::vector<uint8_t> rawOf(Unit& unit);
// What a command changing block n does, without the worker: 100 bytes of fill, sealed, marked.
void changeBlock(Unit& unit, int n, uint8_t fill);

// 2B then the reply frame.
std::vector<uint8_t> ackThen(int code, const std::vector<uint8_t>& payload);
// A 15-byte name or designation from text, padded with NUL.
std::vector<uint8_t> name15(const char* text);
// Request data for WriteProgram: name, info, 2560 data bytes.
std::vector<uint8_t> writeProgramData(const char* name, uint8_t infoByte, uint8_t seed);
// 15-byte block designation for block n (data bytes 12..14 hold the digits).
std::vector<uint8_t> blockDesignation(const char* digits);
