// Status texts as lines on standard output, queued for the output's own writer; reasons for
// failures on stderr.
#include "console_status.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "image/name_form.h"
#include "output_writer.h"
#include "service/command_worker.h"
#include "service_notify.h"

namespace {
// Whether standard error is the system journal's stream: systemd names it in JOURNAL_STREAM
// ("DEVICE:INODE"), which a child that inherits the variable but not the stream does not match.
bool standardErrorIsJournal() {
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        unsigned long long device = 0;
        unsigned long long inode = 0;
        struct stat info;
        return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
               fstat(STDERR_FILENO, &info) == 0 &&
               static_cast<unsigned long long>(info.st_dev) == device &&
               static_cast<unsigned long long>(info.st_ino) == inode;
    }();
    return journal;
}

// Keeps systemd's copy of the status in the order the lines are queued. Neither call under it
// waits for a reader.
std::mutex outputLock;

// One line, queued whole. Control bytes are written as \xNN, so that a text
// never breaks the line; a unit's text goes through the name form that every
// front end shows names in.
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
    // The journal takes a stream's lines at priority info unless they say otherwise
    // (SyslogLevelPrefix=, on by default): a failure's reason is an error, found by
    // "journalctl -p err".
    const int length = std::snprintf(line, sizeof line, "%svestran-emu: %s\n",
                                     standardErrorIsJournal() ? "<3>" : "", text);
    // One queue for both streams keeps their order on a shared terminal or journal.
    outputWriter().post(OutputWriter::StandardError, line,
                        length < static_cast<int>(sizeof line) ? length : sizeof line - 1);
}
