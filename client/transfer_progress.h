// How far a transfer of many blocks is: the one-line form redrawn on a terminal and the form for a
// log.
#pragma once

#include <string>

struct TransferFigures {
    const char* what = ""; // "backup", "verify"
    int done = 0;          // blocks
    int total = 0;
    long long bytes = 0;      // moved so far
    long long totalBytes = 0; // expected in all (0: unknown)
    double seconds = 0;       // since the transfer began
    int waitingMs = 0;        // > 0: nothing has come from the unit for this long
};

// A terminal line of 80 columns wraps at the 80th character on some consoles
// (Windows' among them): a line never takes more than 79.
constexpr int TransferLineWidth = 79;

// "backup [#####-----] 40/160 blocks  102400 bytes   873 B/s  7:20 left", or with
// "waiting for the unit 12 s" in place of rate and time: ASCII, at most TransferLineWidth.
std::string transferLine(const TransferFigures& figures);
// "backup: 40/160 blocks, 102400 bytes, 873 B/s, 7:20 left", for a log.
std::string transferRecord(const TransferFigures& figures);
