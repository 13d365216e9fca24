// The per-unit record: the disk is taken once and zeroed, the receiver bound to the request.
#include "unit.h"

#include <new>

#include "platform/line_timer.h"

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
class LineSleeper : public Sleeper {
  public:
    void sleepMs(int milliseconds) override {
        waitUntilNs(lineClockNs() + static_cast<int64_t>(milliseconds) * 1000000);
    }
    void sleepUntil(int64_t deadline, int) override { waitUntilNs(deadline); }
};
} // namespace

Sleeper& realSleeper() {
    static LineSleeper sleeper;
    return sleeper;
}
