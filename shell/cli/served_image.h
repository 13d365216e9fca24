// What a running service adds around the unit: the protocol trace.
#pragma once

#include <string>

#include "link/protocol_trace.h"
#include "options.h"

class SerialLink;
struct Unit;

class ServedImage {
  public:
    // Opens --trace (before the service leaves its start directory) and
    // attaches it to the unit's receiver and link. 0, or ExitUsage (reported).
    int startTrace(const Options& options, Unit& unit, SerialLink& link);

  private:
    ProtocolTrace trace_;
};
