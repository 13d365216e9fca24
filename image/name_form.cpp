// Program names and infos as people read and type them: Windows-1252 bytes to UTF-8 text and back.
#include "name_form.h"

#include <cstdio>
#include <cstring>

namespace {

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

constexpr uint8_t NoBreakSpace = 0xA0;
constexpr uint8_t SoftHyphen = 0xAD;

// The character a byte shows as, or 0 when it shows as none.
unsigned characterOf(uint8_t b) {
    if (b < 0x20 || b == 0x7F || b == NoBreakSpace || b == SoftHyphen)
        return 0;
    // The table's own zeros pass through here, so a byte the code page leaves undefined, such as
    // 0x81, also comes back as 0 and is written as \x81.
    if (b >= 0x80 && b < 0xA0)
        return Cp1252High[b - 0x80];
    return b;
}

// Writes no NUL and returns how many bytes it wrote. Three bytes are the most it handles, which is
// enough because the codes from characterOf go no higher than 0x2122. For 0x20AC the bytes are
// 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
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

// The byte of Windows-1252 for a character, or -1 when the code page has none.
int byteOf(unsigned code) {
    // Codes 0x80..0x9F are left out on purpose: in Unicode they are control characters, while the
    // bytes of the same numbers stand for other characters. U+0080 therefore ends at -1, and byte
    // 0x80 is reached only through U+20AC.
    if ((code >= 0x01 && code < 0x80) || (code >= 0xA0 && code <= 0xFF))
        return static_cast<int>(code);
    // The test for 0 skips the holes in the table. Without it code 0 would match the first hole
    // and come back as byte 0x81.
    for (int i = 0; i < 32; ++i)
        if (Cp1252High[i] != 0 && Cp1252High[i] == code)
            return 0x80 + i;
    return -1;
}

// One UTF-8 character from p: its length in bytes (0 when p holds none), its code in *code.
int readUtf8(const unsigned char* p, unsigned* code) {
    const unsigned c = p[0];
    int extra;
    unsigned value, least;
    if (c < 0x80)
        return *code = c, 1;
    if ((c & 0xE0) == 0xC0)
        extra = 1, value = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0)
        extra = 2, value = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0)
        extra = 3, value = c & 0x07, least = 0x10000;
    else
        return 0;
    // A NUL is no continuation byte, so a character cut off by the end of the string stops the
    // loop there and nothing behind the NUL is read.
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // least refuses a character written in more bytes than it needs: C1 81 would give 0x41, below
    // the 0x80 that two bytes must reach. Surrogates and values past the end of Unicode are
    // refused as well.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return extra + 1;
}

bool quotedForm(const char* text, size_t length) {
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (length < 2 || text[0] != '"' || text[length - 1] != '"')
        return false;
    // The closing quote is not an escaped one: an even run of backslashes before it.
    size_t backslashes = 0;
    // Stopping at i > 1 keeps the opening quote out of the run. One backslash before the last
    // quote makes it an escaped quote and the text unquoted; two are an escaped backslash, so the
    // quote closes.
    for (size_t i = length - 1; i > 1 && text[i - 1] == '\\'; --i)
        ++backslashes;
    return backslashes % 2 == 0;
}

} // namespace

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}


int decodeNameText(const uint8_t* bytes, int length, char* out, int size) {
    // Without room for even the NUL, out is left untouched.
    if (size <= 0)
        return 0;
    int used = 0;
    for (int i = 0; i < length && bytes[i] != 0; ++i) {
        char piece[8];
        int pieceLength;
        const unsigned code = characterOf(bytes[i]);
        // The backslash comes first because characterOf would return it as an ordinary character,
        // and a single one could not be told from the start of an escape.
        if (bytes[i] == '\\')
            pieceLength = std::snprintf(piece, sizeof piece, "\\\\");
        else if (code == 0)
            pieceLength = std::snprintf(piece, sizeof piece, "\\x%02X", bytes[i]);
        else
            pieceLength = putUtf8(piece, code);
        // A piece goes in whole or not at all, and >= keeps one byte for the NUL. With size 5, a
        // \xNN fills four bytes and the next piece ends the loop.
        if (used + pieceLength >= size)
            break;
        std::memcpy(out + used, piece, static_cast<size_t>(pieceLength));
        used += pieceLength;
    }
    out[used] = 0;
    return used;
}

std::string shownName(const uint8_t* bytes, int length) {
    char text[ShownNameSize];
    // Bytes after the fifteenth are not shown. Fifteen pieces of at most four bytes and the NUL
    // take 61 bytes, so the text is never cut for lack of room.
    const int n = decodeNameText(bytes, length < 15 ? length : 15, text, sizeof text);
    const bool quoted = n > 0 && (text[0] == ' ' || text[n - 1] == ' ' || text[0] == '"');
    if (!quoted)
        return text;
    std::string out = "\"";
    for (int i = 0; i < n; ++i) {
        // Only quotes are escaped here, since decodeNameText has already doubled the backslashes.
        // A second escaping would change the name when it is read back.
        if (text[i] == '"')
            out += '\\';
        out += text[i];
    }
    return out + "\"";
}

int encodeNameText(const char* text, uint8_t* out, int capacity, int* length, char* error,
                   size_t errorSize) {
    size_t end = std::strlen(text);
    size_t i = 0;
    // From here on i and end enclose the content alone. The bounds below test against end, not the
    // NUL, so the closing quote never becomes part of an escape.
    if (quotedForm(text, end))
        ++i, --end;
    int count = 0;
    // Counting goes on past capacity while writing stops, so the caller learns the full size: 17
    // characters into 15 bytes give *length 17 and NameTooLong.
    auto put = [&](int b) {
        if (count < capacity)
            out[count] = static_cast<uint8_t>(b);
        ++count;
    };
    while (i < end) {
        const auto* p = reinterpret_cast<const unsigned char*>(text + i);
        if (p[0] == '\\') {
            if (i + 1 < end && (p[1] == '\\' || p[1] == '"')) {
                put(p[1]);
                i += 2;
                continue;
            }
            if (i + 3 < end && p[1] == 'x' && hexDigit(static_cast<char>(p[2])) >= 0 &&
                hexDigit(static_cast<char>(p[3])) >= 0) {
                const int b =
                    hexDigit(static_cast<char>(p[2])) * 16 + hexDigit(static_cast<char>(p[3]));
                // decodeNameText stops at the first NUL, so a name holding one would lose
                // everything after it.
                if (b == 0) {
                    std::snprintf(error, errorSize,
                                  "\\x00 cannot be part of it: a NUL byte ends a name");
                    return NameUnencodable;
                }
                put(b);
                i += 4;
                continue;
            }
            if (i + 1 < end && p[1] > 0x20 && p[1] < 0x7F)
                std::snprintf(error, errorSize, "\\%c is not an escape", p[1]);
            else
                std::snprintf(error, errorSize, "a backslash must begin an escape");
            // The hint is appended to whichever message was just written. The first snprintf ended
            // it within errorSize, which must be at least 1, so the space left for the second is
            // never zero.
            const size_t used = std::strlen(error);
            std::snprintf(error + used, errorSize - used,
                          ": a byte is \\x and two hex digits, a backslash \\\\, a quote \\\"");
            return NameUnencodable;
        }
        unsigned code = 0;
        const int taken = readUtf8(p, &code);
        // The message names the first byte of the sequence, even when a later one is at fault: C3
        // 41 is reported as 0xC3.
        if (taken == 0 || i + static_cast<size_t>(taken) > end) {
            std::snprintf(error, errorSize,
                          "byte 0x%02X is not UTF-8 text; give a byte of the name as \\xNN", p[0]);
            return NameUnencodable;
        }
        const int b = byteOf(code);
        if (b < 0) {
            std::snprintf(error, errorSize,
                          "%.*s (U+%04X) is not a character of Windows-1252, the code page of "
                          "the unit's names; give a byte as \\xNN",
                          taken, text + i, code);
            return NameUnencodable;
        }
        put(b);
        i += static_cast<size_t>(taken);
    }
    *length = count;
    // Length is judged only after the whole text was read, so a bad character is reported even in
    // a text that is also too long. Only this path sets *length.
    return count > capacity ? NameTooLong : NameEncoded;
}
