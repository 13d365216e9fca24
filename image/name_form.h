// Program names and infos as people read and type them: Windows-1252 bytes to UTF-8 text and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A controller writes names and infos in Windows-1252, the code page its
// operators' PCs use, and the Windows program shows those bytes through the
// ANSI functions: that is what a name looks like. Text form, byte by byte:
//
//   byte                                  text
//   0x20..0x7E but '\'                    itself
//   '\'                                   \\               (so that \xNN stays one byte)
//   a printable Windows-1252 character    its UTF-8 bytes  (0xD8 -> "Ø", 0x80 -> "€")
//   anything else                         \xNN, two upper-case hex digits: controls, 0x7F,
//                                         the five bytes the code page leaves undefined
//                                         (0x81 0x8D 0x8F 0x90 0x9D), 0xA0 and 0xAD, which
//                                         print as nothing
//
// The shown form is that text, in double quotes (a quote inside as \") when
// it begins or ends with a space or begins with a quote, so that trailing
// spaces can be seen and the quotes are never read as the name's.

// Room for the shown form of 15 bytes: each as \xNN, two quotes, a NUL.
constexpr int ShownNameSize = 15 * 4 + 3;

// The text form of length bytes, up to the first NUL among them, into out
// (NUL-terminated, never more than size bytes with it, never a character cut
// in two). Returns the number of bytes written before the NUL.
int decodeNameText(const uint8_t* bytes, int length, char* out, int size);

// The shown form of a name or info field (up to its first NUL).
std::string shownName(const uint8_t* bytes, int length);

enum NameEncodeResult {
    NameEncoded = 0,
    NameTooLong = -1,     // more bytes than capacity; *length holds how many it would take
    NameUnencodable = -2, // a character Windows-1252 has not, a bad escape, bad UTF-8, \x00
};

// The bytes text stands for: UTF-8 characters of Windows-1252, \xNN, \\ and
// \" as decodeNameText and shownName write them, the whole in the quoted form
// or not. Writes at most capacity bytes to out and the count to *length; on
// NameUnencodable, why (naming the character or escape) goes to error.
int encodeNameText(const char* text, uint8_t* out, int capacity, int* length, char* error,
                   size_t errorSize);

// The value of a hexadecimal digit (either case), or -1: the \xNN of the name form, and other
// escapes written the same way.
int hexDigit(char c);
