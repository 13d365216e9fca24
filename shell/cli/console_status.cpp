// Status texts as lines on standard output, one writer at a time; reasons for failures on stderr.
#include "console_status.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "service/command_worker.h"

namespace {
std::mutex outputLock;
}

void ConsoleStatus::showStatus(const char* text) {
    // Built apart so the line goes out in one write, under the lock.
    char line[StatusTextSize * 4 + 2];
    int used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
         *p != 0 && used < static_cast<int>(sizeof line) - 6; ++p) {
        if (*p < 0x20 || *p == 0x7F)
            used += std::snprintf(line + used, sizeof line - used, "\\x%02X", *p);
        else
            line[used++] = static_cast<char>(*p);
    }
    line[used++] = '\n';
    std::lock_guard<std::mutex> hold(outputLock);
    std::fwrite(line, 1, used, stdout);
    std::fflush(stdout);
}

void ConsoleStatus::show(const char* format, ...) {
    char text[StatusTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    showStatus(text);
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
