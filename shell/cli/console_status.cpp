// Status texts as lines on standard output, queued for the output's own writer; reasons for
// failures on stderr.
#include "console_status.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "output_writer.h"
#include "service/command_worker.h"
#include "service_notify.h"

namespace {
// Keeps systemd's copy of the status in the order the lines are queued. Neither call under it
// waits for a reader.
std::mutex outputLock;

// The characters of Windows-1252 at 0x80..0x9F, as Unicode; 0 where the code
// page has none. 0xA0..0xFF are the same numbers in Unicode.
// clang-format off
const uint16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};
// clang-format on

int putUtf8(char* out, unsigned code) {
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
}

// One line, queued whole. Control bytes, and with
// fromWindows1252 the bytes that code page leaves undefined, are written as
// \xNN, so that a text never breaks the line.
void writeLine(const char* text, bool fromWindows1252) {
    char line[StatusTextSize * 4 + 2];
    int used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
         *p != 0 && used < static_cast<int>(sizeof line) - 6; ++p) {
        unsigned code = *p;
        if (fromWindows1252 && code >= 0x80)
            code = code < 0xA0 ? Cp1252High[code - 0x80] : code;
        if (*p < 0x20 || *p == 0x7F || code == 0)
            used += std::snprintf(line + used, sizeof line - used, "\\x%02X", *p);
        else if (fromWindows1252)
            used += putUtf8(line + used, code);
        else
            line[used++] = static_cast<char>(*p);
    }
    line[used] = 0;
    std::lock_guard<std::mutex> hold(outputLock);
    serviceNotifier().status(line); // in line order, so the last one stays shown
    line[used++] = '\n';
    outputWriter().post(OutputWriter::StandardOutput, line, used);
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
    char line[sizeof text + 16];
    const int length = std::snprintf(line, sizeof line, "vestran-emu: %s\n", text);
    // One queue for both streams keeps their order on a shared terminal or journal.
    outputWriter().post(OutputWriter::StandardError, line,
                        length < static_cast<int>(sizeof line) ? length : sizeof line - 1);
}
