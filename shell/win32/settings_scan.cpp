// Reads the port number out of the settings file's text, byte by byte, without scanf.
#include "settings_scan.h"

#include <climits>

namespace {
bool isBlank(char c) {
    // The C locale's white space, which a scanf pattern's blank skips.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

int scanSettingsText(const char* text, size_t length) {
    if (text == nullptr)
        return 0;
    size_t at = 0;
    auto skipBlanks = [&] {
        while (at < length && isBlank(text[at]))
            ++at;
    };
    auto take = [&](char c) {
        if (at >= length || text[at] != c)
            return false;
        ++at;
        return true;
    };
    if (!take('C') || !take('O') || !take('M'))
        return 0;
    skipBlanks();
    if (!take('='))
        return 0;
    skipBlanks();
    bool negative = false;
    if (at < length && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    if (at >= length || text[at] < '0' || text[at] > '9')
        return 0;
    // Kept negative while read, so INT_MIN fits too.
    long long value = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 - (text[at] - '0');
        if (value < static_cast<long long>(INT_MIN))
            return 0;
    }
    if (!negative) {
        value = -value;
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<int>(value);
}
