// The per-unit record: the disk is taken once and zeroed, the receiver bound to the request.
#include "unit.h"

#include <chrono>
#include <new>
#include <thread>

Unit::Unit() {
    receiver.attach({&request, &requestLock, &wakeEvent});
    disk = new (std::nothrow) DiskImage(); // value-initialised: all zeros
}

Unit::~Unit() {
    delete disk;
}

int32_t takeDiskAway(Unit& unit) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    ++unit.diskGeneration;
    return unit.imageLoaded.exchange(FlagClear);
}

uint32_t serveDisk(Unit& unit) {
    std::lock_guard<std::mutex> hold(unit.diskLock);
    unit.imageLoaded = FlagSet;
    return unit.diskGeneration;
}

namespace {
class ThreadSleeper : public Sleeper {
  public:
    void sleepMs(int milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};
} // namespace

Sleeper& realSleeper() {
    static ThreadSleeper sleeper;
    return sleeper;
}
