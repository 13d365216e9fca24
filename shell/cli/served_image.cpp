// The served image's lock and the protocol trace: small hooks the service calls at start.
#include "served_image.h"

#include <sys/stat.h>

#include "console_status.h"
#include "link/serial_link.h"
#include "service/unit.h"

int ServedImage::lock(const std::string& imagePath) {
    if (lockTried_)
        return 0;
    // What the load will refuse (not there, not a file) it says why itself;
    // an image the load makes is locked at the call after it.
    struct stat facts;
    if (stat(imagePath.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode))
        return 0;
    lockTried_ = true;
    char message[1024] = {};
    const int result = lock_.acquire(imagePath.c_str(), "vestran-emu", message, sizeof message);
    if (result == 1) {
        complain("%s; one image is served by one service at a time", message);
        return ExitImageInUse;
    }
    if (result < 0)
        complain("%s; serving without the lock, so vestran-disk cannot tell that the image is "
                 "served",
                 message);
    return 0;
}

int ServedImage::startTrace(const Options& options, Unit& unit, SerialLink& link) {
    if (options.trace == nullptr)
        return 0;
    char error[1024];
    if (trace_.open(options.trace, options.traceFull, error, sizeof error) != 0) {
        complain("%s", error);
        return ExitUsage;
    }
    unit.receiver.setTrace(&trace_);
    link.setTrace(&trace_);
    return 0;
}
