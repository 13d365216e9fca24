// An alert as a small text file: writing it with every value escaped, and reading it strictly.
#include "keeping/alert_file.h"

#include <cstdio>
#include <cstring>

#include "image/name_form.h"

namespace {

// Turns an alert into KEY=value lines and reads such text back. Field is the shared index: the key
// table, the value arrays and the parser's seen flags all follow its order. Writing escapes each
// value, so a raw newline only ever ends a line. Reading therefore splits at newlines first,
// unescapes each value second and converts the fields last, and the caller's alert and host are
// filled only once every check has passed.
enum Field { FieldUnit = 0, FieldEvent, FieldText, FieldTime, FieldHost, FieldSuppressed, FieldCount };

// Must stay in the order of Field, since both writer and parser pair keys and values by index.
const char* const FieldKeys[FieldCount] = {"VESTRAN_UNIT", "VESTRAN_EVENT",
                                           "VESTRAN_TEXT", "VESTRAN_TIME",
                                           "VESTRAN_HOST", "VESTRAN_SUPPRESSED"};

constexpr int MaxSuppressed = 1000000;

void escapeInto(std::string& out, const std::string& value) {
    static const char Hex[] = "0123456789abcdef";
    for (const char c : value) {
        // Where char is signed, bytes from 0x80 up are negative: they would pass the test below
        // 0x20 and index Hex out of range.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            // High digit first: byte 0x1B becomes \x1b.
            out += Hex[byte >> 4];
            out += Hex[byte & 0xF];
        } else {
            out += c;
        }
    }
}

// On false, value holds whatever was decoded before the bad escape.
bool unescape(const std::string& escaped, std::string& value) {
    value.clear();
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            value += escaped[i];
            continue;
        }
        if (++i == escaped.size())
            return false;
        switch (escaped[i]) {
        case '\\':
            value += '\\';
            break;
        case 'n':
            value += '\n';
            break;
        case 'r':
            value += '\r';
            break;
        case 'x': {
            // The bounds are tested before each digit is read, so an escape cut off by the end of
            // the line counts as a bad digit.
            const int high = i + 1 < escaped.size() ? hexDigit(escaped[i + 1]) : -1;
            const int low = i + 2 < escaped.size() ? hexDigit(escaped[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            value += static_cast<char>(high * 16 + low);
            // Stops on the second digit; the loop's own increment then steps past it.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t year, int month, int day) {
    // January and February count as the end of the year before, which puts a leap day last in its
    // year.
    year -= month <= 2;
    // Rounds down for negative years too: -1 gives -400 / 400 = -1, where plain division would
    // give 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Counts days from 1 March: 1 April gives (153 * 1 + 2) / 5 + 0 = 31.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// "2024-05-01T12:00:00Z", and nothing else: what alertTimeText writes, read back the same.
bool parseTime(const std::string& text, int64_t& utcSeconds) {
    int year, month, day, hour, minute, second;
    char zone = 0;
    int used = 0;
    // %n is not counted among the seven conversions; used being 20 shows that they consumed the
    // whole text.
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day, &hour,
                    &minute, &second, &zone, &used) != 7 ||
        used != 20 || zone != 'Z')
        return false;
    // Negative hours, minutes and seconds get through here; the comparison with the rewritten text
    // refuses them.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    utcSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // 31 February and the like come back as another date.
    return alertTimeText(utcSeconds) == text;
}

bool parseCount(const std::string& text, int& count) {
    // Seven digits at most, so the sum below cannot overflow an int.
    if (text.empty() || text.size() > 7)
        return false;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // Each count has one spelling: "0" passes, "007" does not.
    if (value > MaxSuppressed || (text.size() > 1 && text[0] == '0'))
        return false;
    count = value;
    return true;
}

// The format must hold exactly one %s, so callers with nothing to quote pass an empty string. At
// most 64 bytes of what are quoted.
int refuse(char* error, size_t errorSize, const char* format, const std::string& what) {
    std::snprintf(error, errorSize, format, what.substr(0, 64).c_str());
    return -1;
}

} // namespace

std::string alertHookValue(const std::string& value) {
    std::string escaped;
    escapeInto(escaped, value);
    return escaped;
}

std::string alertFileText(const Alert& alert, const std::string& host) {
    const std::string values[FieldCount] = {
        alert.unit, alertKind(alert.event).key, alert.text, alertTimeText(alert.utcSeconds),
        host,       std::to_string(alert.suppressed)};
    std::string text;
    for (int field = 0; field < FieldCount; ++field) {
        text += FieldKeys[field];
        text += '=';
        escapeInto(text, values[field]);
        text += '\n';
    }
    return text;
}

int parseAlertFile(const std::string& text, Alert& alert, std::string& host, char* error,
                   size_t errorSize) {
    if (text.size() > AlertFileMaxSize)
        return refuse(error, errorSize, "larger than an alert can be%s", "");
    // With a newline guaranteed at the end, the find in the loop below always succeeds.
    if (text.empty() || text.back() != '\n')
        return refuse(error, errorSize, "cut short: the last line has no end%s", "");
    std::string values[FieldCount];
    bool seen[FieldCount] = {};
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only the first '=' separates, so VESTRAN_TEXT=a=b gives the value a=b.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            return refuse(error, errorSize, "a line without '=': %s", line);
        const std::string key = line.substr(0, equals);
        int field = 0;
        while (field < FieldCount && key != FieldKeys[field])
            ++field;
        if (field == FieldCount)
            return refuse(error, errorSize, "an unknown key %s", key);
        if (seen[field])
            return refuse(error, errorSize, "the key %s given twice", key);
        seen[field] = true;
        if (!unescape(line.substr(equals + 1), values[field]))
            return refuse(error, errorSize, "a bad escape in %s", key);
    }
    for (int field = 0; field < FieldCount; ++field)
        if (!seen[field])
            return refuse(error, errorSize, "no %s", FieldKeys[field]);

    // Filled apart from the caller's alert, which a refusal further down thus leaves untouched.
    Alert read;
    if (values[FieldUnit].empty())
        return refuse(error, errorSize, "an empty VESTRAN_UNIT%s", "");
    read.unit = values[FieldUnit];
    if (!alertEventOfKey(values[FieldEvent].c_str(), read.event))
        return refuse(error, errorSize, "no event %s", values[FieldEvent]);
    read.text = values[FieldText];
    if (!parseTime(values[FieldTime], read.utcSeconds))
        return refuse(error, errorSize, "a time not in the form 2024-05-01T12:00:00Z: %s",
                      values[FieldTime]);
    if (!parseCount(values[FieldSuppressed], read.suppressed))
        return refuse(error, errorSize, "VESTRAN_SUPPRESSED is no count: %s",
                      values[FieldSuppressed]);
    // No key carries this flag; it is set on every alert read from a file.
    read.hooksRun = true;
    alert = read;
    host = values[FieldHost];
    return 0;
}
