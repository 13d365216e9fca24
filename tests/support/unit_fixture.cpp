// A whole unit for tests.
#include "unit_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// Wires a Unit to recording fakes and starts its command worker, so that a test can feed request
// bytes and look at what went out. The test thread feeds the receiver, the worker executes, and
// requestsExecuted tells the test when it is done. The disk is shared with the worker, so the
// helpers touching it hold diskLock. The other helpers build names, request data and expected
// replies.
TestUnit::TestUnit(bool realPauses) {
    unit.link = &link;
    unit.status = &status;
    unit.sleeper = realPauses ? &realSleeper() : static_cast<Sleeper*>(&noSleep);
    worker = startCommandWorker(unit);
}

TestUnit::~TestUnit() {
    // Stopped in the body because the members the worker uses are destroyed after it; a
    // std::thread still joinable at its destruction would end the program.
    stopCommandWorker(unit, worker);
}

void TestUnit::loadFormatted() {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    for (int n = 0; n < BlockCount; ++n)
        formatBlock(*unit.disk, n);
    unit.imageLoaded = FlagSet;
}

void TestUnit::feed(const std::vector<uint8_t>& bytes) {
    unit.receiver.feed(static_cast<int>(bytes.size()), bytes.data());
}

bool TestUnit::waitExecuted(uint32_t count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (unit.requestsExecuted < count) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::vector<uint8_t> TestUnit::exchange(uint8_t command, const std::vector<uint8_t>& data) {
    // Read before feeding: a quick worker could otherwise finish first, and the wait would be for
    // a request that is not coming.
    const uint32_t before = unit.requestsExecuted;
    sink.clear();
    feed(requestFrame(command, data));
    if (!waitExecuted(before + 1))
        return {};
    return sink.bytes();
}

std::vector<uint8_t> ackThen(int code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out{0x2B};
    const std::vector<uint8_t> frame = replyFrame(code, payload);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::vector<uint8_t> name15(const char* text) {
    std::vector<uint8_t> out(15, 0);
    // A longer text is cut to 15 bytes and then has no NUL.
    std::memcpy(out.data(), text, std::min<size_t>(15, std::strlen(text)));
    return out;
}

std::vector<uint8_t> writeProgramData(const char* name, uint8_t infoByte, uint8_t seed) {
    std::vector<uint8_t> data = name15(name);
    for (int i = 0; i < 15; ++i)
        data.push_back(static_cast<uint8_t>(infoByte + i));
    // Wraps at 256: from seed 0 come 0, 13, 26, and at i = 20 the value 260, stored as 4.
    for (int i = 0; i < 2560; ++i)
        data.push_back(static_cast<uint8_t>(seed + i * 13));
    return data;
}

std::vector<uint8_t> blockDesignation(const char* digits) {
    std::vector<uint8_t> out = name15("BLOCK-DESIG-");
    // The prefix fills bytes 0 to 11, so the digits replace the three NULs; digits must hold three
    // characters.
    out[12] = static_cast<uint8_t>(digits[0]);
    out[13] = static_cast<uint8_t>(digits[1]);
    out[14] = static_cast<uint8_t>(digits[2]);
    return out;
}

std::vector<uint8_t> rawOf(Unit& unit) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    std::vector<uint8_t> out;
    for (int n = 0; n < BlockCount; ++n) {
        const BlockSlot* b = blockAt(*unit.disk, n);
        out.insert(out.end(), b->data, b->data + blockLength(b));
    }
    return out;
}

void changeBlock(Unit& unit, int n, uint8_t fill) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    BlockSlot* b = blockAt(*unit.disk, n);
    std::memset(b->data, fill, 100);
    // Sealed after the fill, since the seal has to belong to the new contents.
    sealBlock(b->data, blockLength(b));
    unit.imageModified = FlagSet;
}
