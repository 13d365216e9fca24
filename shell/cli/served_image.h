// What a running service adds around the unit: the lock on its image and the protocol trace.
#pragma once

#include <string>

#include "link/protocol_trace.h"
#include "options.h"
#include "platform/image_lock.h"

class SerialLink;
struct Unit;

class ServedImage {
  public:
    // Locks the image's file: a second service on the same file, by whatever
    // name, is refused; a lock that cannot be taken only warns. An image not
    // there yet (--create makes it at the load) is locked by a second call
    // after the load. 0, or ExitImageInUse (reported).
    int lock(const std::string& imagePath);
    // Opens --trace (before the service leaves its start directory) and
    // attaches it to the unit's receiver and link. 0, or ExitUsage (reported).
    int startTrace(const Options& options, Unit& unit, SerialLink& link);

  private:
    ImageLock lock_;
    bool lockTried_ = false; // taken, or it could not be and that was said
    ProtocolTrace trace_;
};
