// Fuzzes the control socket's request lines: splitting the bytes read into lines, and each line
// read into a request.
//
// The first input byte chooses how the rest is cut into reads. The lines found must be the same
// whether the bytes come at once or in those pieces, and the same as an independent split
// (LF ends a line, one CR before it is dropped, longer than 1024 bytes is refused). Each line
// read as a request must give what a small grammar written here again says: a verb only for
// its exact form, an error word and a short printable text otherwise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "service/control_request.h"

namespace {

struct Event {
    int kind;
    std::string line;
    bool operator==(const Event& o) const { return kind == o.kind && line == o.line; }
};

// As the server takes them: bytes appended as they are read, lines taken, the rest kept.
std::vector<Event> split(const std::string& bytes, uint8_t cutting) {
    std::vector<Event> events;
    std::string in;
    bool skipping = false;
    uint32_t state = cutting * 2654435761u + 1;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t piece = bytes.size() - at;
        if (cutting != 0) {
            state = state * 1103515245u + 12345u;
            const size_t most = 1 + (state >> 16) % 1100;
            piece = piece < most ? piece : most;
        }
        in.append(bytes, at, piece);
        at += piece;
        size_t from = 0;
        std::string line;
        for (;;) {
            const int got = nextControlLine(in, from, skipping, line);
            check(from <= in.size(), "taken past the bytes read");
            if (got == ControlLineNone)
                break;
            events.push_back({got, got == ControlLineWhole ? line : std::string()});
        }
        in.erase(0, from);
        check(in.size() <= static_cast<size_t>(ControlLineMax) + 1,
              "more than a line kept waiting");
    }
    return events;
}

std::vector<Event> reference(const std::string& bytes) {
    std::vector<Event> events;
    size_t start = 0;
    for (;;) {
        const size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            const size_t pending = bytes.size() - start;
            if (pending > 1025 || (pending == 1025 && bytes.back() != '\r'))
                events.push_back({ControlLineLong, std::string()});
            return events;
        }
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 1024)
            events.push_back({ControlLineLong, std::string()});
        else
            events.push_back({ControlLineWhole, line});
    }
}

bool printable(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

bool userName(const std::string& name) {
    if (name.empty() || name.size() > 32)
        return false;
    for (const char c : name)
        if (!std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.@", c) ||
            c == 0)
            return false;
    return true;
}

// What the line must be read as.
ControlVerb expected(const std::string& line, bool first, bool spokenFor, std::string& argument) {
    argument.clear();
    if (!printable(line))
        return ControlBad;
    if (first) {
        if (line.compare(0, 6, "HELLO ") != 0)
            return ControlBad;
        argument = line.substr(6);
        return ControlHello;
    }
    struct Bare {
        const char* text;
        ControlVerb verb;
    };
    static const Bare bare[] = {{"STATUS", ControlStatus},   {"SAVE", ControlSave},
                                {"BACKUPS", ControlBackups}, {"SNAPSHOT", ControlSnapshot},
                                {"TRACE", ControlTrace},     {"FRAMES", ControlFrames},
                                {"QUIT", ControlQuit}};
    for (const Bare& b : bare)
        if (line == b.text)
            return b.verb;
    if (line.size() > 6 && line.compare(0, 6, "FETCH ") == 0) {
        argument = line.substr(6);
        return ControlFetch;
    }
    if (!spokenFor && line.compare(0, 3, "AS ") == 0 && userName(line.substr(3))) {
        argument = line.substr(3);
        return ControlAs;
    }
    return ControlBad;
}

void judge(const std::string& line, bool first, bool spokenFor) {
    const ControlRequest got = parseControlRequest(line, first, spokenFor);
    std::string argument;
    const ControlVerb want = expected(line, first, spokenFor, argument);
    check(got.verb == want, "read as another request than its form says");
    if (got.verb == ControlBad) {
        check(got.errorWord != nullptr && (std::strcmp(got.errorWord, "bad-request") == 0 ||
                                           std::strcmp(got.errorWord, "unknown") == 0),
              "a bad request without its ERR word");
        check(!got.errorText.empty() && got.errorText.size() <= 100 && printable(got.errorText),
              "a bad request's text is empty, long or not printable");
    } else {
        check(got.argument == argument, "the request's argument is not the line's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<Event> whole = split(bytes, 0);
    check(whole == split(bytes, data[0]), "other lines when the bytes come in other pieces");
    check(whole == reference(bytes), "lines other than the bytes hold");
    bool first = true;
    for (const Event& event : whole) {
        if (event.kind != ControlLineWhole)
            continue;
        check(event.line.find('\n') == std::string::npos && event.line.size() <= 1024,
              "a line with a LF in it, or too long");
        judge(event.line, first, false);
        judge(event.line, first, true);
        first = false;
    }
    return 0;
}
