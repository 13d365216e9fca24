// An alert as a small text file: what the service hands to the hooks' own unit to run.
#pragma once

#include <cstddef>
#include <string>

#include "keeping/alerts.h"

// The file is one line per variable of the hooks, each exactly once, in any order:
//
//   VESTRAN_UNIT=press1
//   VESTRAN_EVENT=save-failed
//   VESTRAN_TEXT=saving /srv/a.img: No space left on device
//   VESTRAN_TIME=2024-05-01T12:00:00Z
//   VESTRAN_HOST=shop-pc
//   VESTRAN_SUPPRESSED=0
//
// Every line ends in '\n' (a file cut short is refused). In a value, '\' is written "\\", a
// newline "\n", a carriage return "\r" and every other byte below 0x20 or 0x7F "\xHH": a value
// never holds a line break, so no text can add or change a key.
constexpr size_t AlertFileMaxSize = 16384;

std::string alertFileText(const Alert& alert, const std::string& host);

// A value as a hook's environment carries it: escaped as in the file, so that it is one line of
// printable text whatever it holds (a hook that prints it into a mail header adds no header).
std::string alertHookValue(const std::string& value);

// 0 with alert (hooksRun set) and host filled, or -1 with the reason in error. Refuses a key
// unknown, missing or repeated, a bad escape, an event without a key, a time not in the form
// above, a count that is not a number, and anything larger than AlertFileMaxSize.
int parseAlertFile(const std::string& text, Alert& alert, std::string& host, char* error,
                   size_t errorSize);
