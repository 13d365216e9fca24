// Status texts as lines on standard output, one writer at a time; reasons for failures on stderr.
#pragma once

#include "service/outside.h"

class ConsoleStatus : public StatusSink {
  public:
    // One line; control characters (names sent by the controller may hold
    // any byte) are written as \xNN so that a text never breaks the line.
    void showStatus(const char* text) override;
    // printf-style, through the same line writer.
    void show(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A reason for a failure, "vestran-emu: ..." as one line on standard error,
// after whatever status lines are already on their way.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
