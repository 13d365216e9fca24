// What a running service adds around the unit: the lock on its image and the protocol trace.
#pragma once

#include <string>

#include "link/protocol_trace.h"
#include "options.h"
#include "service/image_lock.h"

class SerialLink;
struct Unit;

class ServedImage {
  public:
    // Takes IMAGE.lock beside the image: a second service on the same image
    // is refused; a lock that cannot be made (a read-only folder) only warns.
    // 0, or ExitImageInUse (reported).
    int lock(const std::string& imagePath);
    // Opens --trace (before the service leaves its start directory) and
    // attaches it to the unit's receiver and link. 0, or ExitUsage (reported).
    int startTrace(const Options& options, Unit& unit, SerialLink& link);

  private:
    ImageLock lock_;
    ProtocolTrace trace_;
};
