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
    // Attaches the trace without a file too, for its followers (the control socket's TRACE):
    // it stays silent until one follows.
    void attachTrace(Unit& unit, SerialLink& link);
    ProtocolTrace& trace() { return trace_; }

  private:
    ProtocolTrace trace_;
};
