// The scan of the settings file's text, free of any window or file so it builds and is fuzzed
// anywhere.
#pragma once

#include <cstddef>

// The port number that text (length bytes, NUL bytes included) names, read
// as the pattern "COM = %d\r\n" reads it: the upper-case letters COM at the
// very start, then any white space, "=", any white space, an optionally signed
// decimal number. Only this first item counts; the rest is ignored. 0 when the
// text does not scan, and when the number does not fit an int, which a scanf
// would silently wrap (COM = 4294967299 would open COM3).
int scanSettingsText(const char* text, size_t length);
