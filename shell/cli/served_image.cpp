// The protocol trace: a small hook the service calls at start.
#include "served_image.h"

#include "console_status.h"
#include "link/serial_link.h"
#include "service/unit.h"

int ServedImage::startTrace(const Options& options, Unit& unit, SerialLink& link) {
    if (options.trace == nullptr)
        return 0;
    char error[1024];
    // Opened before attaching, so a trace file that cannot be opened leaves the receiver and link
    // untouched.
    if (trace_.open(options.trace, options.traceFull, error, sizeof error) != 0) {
        complain("%s", error);
        return ExitUsage;
    }
    attachTrace(unit, link);
    return 0;
}

void ServedImage::attachTrace(Unit& unit, SerialLink& link) {
    // Receiver and link are handed the address of the same member, so this object must outlive
    // their use of it.
    unit.receiver.setTrace(&trace_);
    link.setTrace(&trace_);
}
