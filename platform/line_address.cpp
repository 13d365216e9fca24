// Line addresses: telling a device path from rfc2217://, tcp:// and a listening line.
#include "line_address.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Sorts the text of a serial line's address into a kind, takes host and port out of the network
// forms, words the message for a bad one, and works out the wait before a reconnect.
// parseLineAddress goes through the scheme table and gives the rest after a matching prefix to
// parseHostPort, whose fault, if there is one, takes the place of the table's kind.
// describeLineAddressError must get the same text again, as the parsed address does not carry it.
// The reconnect part stands apart: ReconnectBackoff holds the count, and reconnectDelayMs keeps no
// state.
struct SchemeEntry {
    const char* prefix;
    LineKind kind;
};

// clang-format off
const SchemeEntry Schemes[] = {
    {"rfc2217://",     LineRfc2217},
    {"tcp://",         LineTcp},
    {"listen:tcp://",  LineListen},
};
// clang-format on

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// HOST:PORT or [V6HOST]:PORT, nothing after the port.
LineKind parseHostPort(const char* rest, LineAddress& out) {
    const char* hostStart = rest;
    const char* hostEnd;
    const char* colon;
    if (*rest == '[') {
        hostStart = rest + 1;
        hostEnd = std::strchr(hostStart, ']');
        if (hostEnd == nullptr)
            return LineBadHost;
        // In "[::1]:23" the host ends at the bracket and the colon right after it leads the port.
        // Anything else after the bracket leaves colon null, which ends as LineBadPort.
        colon = hostEnd[1] == ':' ? hostEnd + 1 : nullptr;
    } else {
        colon = std::strrchr(rest, ':');
        hostEnd = colon != nullptr ? colon : rest + std::strlen(rest);
    }
    const size_t hostLength = static_cast<size_t>(hostEnd - hostStart);
    if (hostLength == 0 || hostLength >= sizeof out.host ||
        std::memchr(hostStart, ',', hostLength) != nullptr)
        return LineBadHost;
    std::memcpy(out.host, hostStart, hostLength);
    out.host[hostLength] = '\0';
    if (colon == nullptr || colon[1] == '\0')
        return LineBadPort;
    char* end = nullptr;
    const long port = std::strtol(colon + 1, &end, 10);
    // strtol alone would accept a leading blank or sign, so the first character must be a digit:
    // "+23" is refused. A number too big for long comes back as LONG_MAX and fails the upper
    // limit.
    if (*end != '\0' || colon[1] < '0' || colon[1] > '9' || port < 1 || port > 65535)
        return LineBadPort;
    out.port = static_cast<int>(port);
    return LineDevice; // no fault
}

} // namespace

LineAddress parseLineAddress(const char* text) {
    LineAddress out;
    if (text == nullptr)
        return out;
    for (const SchemeEntry& scheme : Schemes) {
        if (!startsWith(text, scheme.prefix))
            continue;
        const LineKind fault = parseHostPort(text + std::strlen(scheme.prefix), out);
        out.kind = fault != LineDevice ? fault : scheme.kind;
        return out;
    }
    // SCHEME:// with a scheme of letters, digits, '+', '-', '.': an address we do not speak.
    const char* mark = std::strstr(text, "://");
    if (mark != nullptr && mark != text) {
        bool schemeLike = true;
        for (const char* c = text; c < mark; ++c) {
            const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                            (*c >= '0' && *c <= '9') || *c == '+' || *c == '-' || *c == '.' ||
                            *c == ':';
            schemeLike = schemeLike && ok;
        }
        if (schemeLike)
            out.kind = LineBadScheme;
    }
    return out;
}

void describeLineAddressError(const char* text, const LineAddress& address, char* out, int size) {
    if (size <= 0)
        return;
    out[0] = '\0';
    switch (address.kind) {
    case LineBadScheme: {
        const char* mark = std::strstr(text, "://");
        // mark is not null here: parseLineAddress sets LineBadScheme only after it found "://" in
        // this same text.
        const int length = static_cast<int>(mark - text);
        std::snprintf(out, static_cast<size_t>(size),
                      "%s: unknown line address scheme \"%.*s\" (rfc2217://HOST:PORT or "
                      "tcp://HOST:PORT)",
                      text, length > 64 ? 64 : length, text);
        break;
    }
    case LineBadPort:
        std::snprintf(out, static_cast<size_t>(size),
                      "%s: the port must be a number from 1 to 65535 after the host and a colon",
                      text);
        break;
    case LineBadHost:
        std::snprintf(out, static_cast<size_t>(size),
                      "%s: no host before the port (HOST:PORT, [IPv6]:PORT)", text);
        break;
    default:
        break;
    }
}

// Attempt 3 gives a ceiling of 8000 and a spread of 2000, so 6000 to 8000 ms; attempt 5 reaches
// 32000, is cut to 30000 and gives 22500 to 30000.
int reconnectDelayMs(int attempt, unsigned random) {
    int ceiling = ReconnectFirstMs;
    for (int i = 0; i < attempt && ceiling < ReconnectMaxMs; ++i)
        ceiling *= 2;
    if (ceiling > ReconnectMaxMs)
        ceiling = ReconnectMaxMs;
    const int spread = ceiling / 4;
    const int delay = ceiling - static_cast<int>(random % static_cast<unsigned>(spread + 1));
    return delay < ReconnectFirstMs ? ReconnectFirstMs : delay;
}

int ReconnectBackoff::next(unsigned random) {
    const int delay = reconnectDelayMs(attempt_, random);
    // Past the cap the count need not grow.
    if (attempt_ < 16)
        ++attempt_;
    return delay;
}
