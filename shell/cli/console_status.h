// Status texts as lines on standard output, never waiting for a reader; failures on stderr.
#pragma once

#include "service/outside.h"

class ConsoleStatus : public StatusSink {
  public:
    // A status text of the unit, one line. The unit's texts carry program
    // names and infos as the controller sent them, in Windows-1252: they
    // are shown converted to UTF-8, as the Windows program shows them;
    // control bytes and undefined ones are written as \xNN so that a text
    // never breaks the line.
    void showStatus(const char* text) override;
    // printf-style, for this program's own texts (already UTF-8, such as
    // paths); control bytes written as \xNN.
    void show(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A reason for a failure, "vestran-emu: ..." as one line on standard error,
// after whatever status lines are already on their way. Queued, as they are.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
