// JSON written and read through one library, and text that may not be UTF-8 in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Members kept in the order they are written: what people and the documentation read.
using Json = nlohmann::ordered_json;

// Every text we write may hold bytes that are no UTF-8 (a file name in Latin-1, a path in an
// alert): JSON cannot. Such a string member KEY is written as
//
//   "KEY": its text, each byte that is not part of a UTF-8 character as \xNN (upper-case hex),
//   "KEY_hex": the exact bytes, two upper-case hex digits each          (right after KEY)
//
// and a string that is UTF-8 is written as it is, with no KEY_hex. The text is for reading; a
// program that needs the bytes (to open the file) takes KEY_hex when it is there.

// True when bytes are UTF-8 as JSON wants it: no overlong form, no surrogate, nothing past
// U+10FFFF.
bool validUtf8(const std::string& bytes);
// bytes with each byte outside a UTF-8 character as \xNN; UTF-8 text comes back as it is.
std::string utf8TextForm(const std::string& bytes);
// Two upper-case hex digits a byte.
std::string hexBytes(const uint8_t* bytes, size_t length);

// value as JSON text, every string in it made UTF-8 as above first; indent < 0 writes one line.
// Never throws.
std::string jsonDump(const Json& value, int indent = -1);
std::string jsonDump(const nlohmann::json& value, int indent = -1);
// text parsed, or a discarded value (is_discarded()) when it is not JSON. Never throws.
Json jsonParse(const std::string& text);
