// Status texts as lines on standard output, one writer at a time; reasons for failures on stderr.
#include "console_status.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "image/name_form.h"
#include "service/command_worker.h"
#include "service_notify.h"

namespace {
std::mutex outputLock;

// One line out in one write, under the lock. Control bytes are written as
// \xNN, so that a text never breaks the line; a unit's text goes through the
// name form that every front end shows names in.
void writeLine(const char* text, bool fromWindows1252) {
    char line[StatusTextSize * 4 + 2];
    int used = 0;
    if (fromWindows1252) {
        used = decodeNameText(reinterpret_cast<const uint8_t*>(text),
                              static_cast<int>(std::strlen(text)), line, sizeof line - 1);
    } else {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
             *p != 0 && used < static_cast<int>(sizeof line) - 6; ++p) {
            if (*p < 0x20 || *p == 0x7F)
                used += std::snprintf(line + used, sizeof line - used, "\\x%02X", *p);
            else
                line[used++] = static_cast<char>(*p);
        }
    }
    line[used] = 0;
    std::lock_guard<std::mutex> hold(outputLock);
    serviceNotifier().status(line); // in line order, so the last one stays shown
    line[used++] = '\n';
    std::fwrite(line, 1, used, stdout);
    std::fflush(stdout);
}
} // namespace

void ConsoleStatus::showStatus(const char* text) {
    writeLine(text, true);
}

void ConsoleStatus::show(const char* format, ...) {
    char text[StatusTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    writeLine(text, false);
}

void complain(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(outputLock);
    std::fflush(stdout); // keep the order of the two streams on a shared terminal
    std::fprintf(stderr, "vestran-emu: %s\n", text);
}
