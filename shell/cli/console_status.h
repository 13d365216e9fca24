// Status texts as lines on standard output, one writer at a time, flushed at once.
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
