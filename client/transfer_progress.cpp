// How far a transfer of many blocks is: the one-line form redrawn on a terminal and the form for a
// log.
#include "transfer_progress.h"

#include <cstdio>

namespace {

std::string duration(long long seconds) {
    char text[32];
    // Hours appear only from 3600 s on: 3725 gives "1:02:05", 440 gives "7:20".
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string rate(const TransferFigures& f) {
    const double perSecond = f.seconds > 0 ? f.bytes / f.seconds : 0;
    char text[32];
    // From 99999.5 on, "%.0f" would round to six digits; changing to kB here keeps the text within
    // the nine columns transferLine gives it ("99999 B/s", then "100 kB/s").
    if (perSecond >= 99999.5)
        std::snprintf(text, sizeof text, "%.0f kB/s", perSecond / 1000);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", perSecond);
    return text;
}

std::string left(const TransferFigures& f) {
    // Tested before the bytes, so a finished transfer shows "0:00" even when totalBytes is
    // unknown.
    if (f.done >= f.total)
        return "0:00";
    const double perSecond = f.seconds > 0 ? f.bytes / f.seconds : 0;
    // No estimate without a rate, nor when the expected size is unknown (0) or already reached
    // while blocks remain.
    if (perSecond <= 0 || f.totalBytes <= f.bytes)
        return "--:--";
    // The 0.5 rounds to the nearest second: 307200 bytes left at 1000 B/s is 307.2 s, shown as
    // "5:07".
    return duration(static_cast<long long>((f.totalBytes - f.bytes) / perSecond + 0.5));
}

std::string waited(int ms) {
    if (ms < 60000)
        return std::to_string(ms / 1000) + " s";
    return duration(ms / 1000);
}

} // namespace

std::string transferLine(const TransferFigures& f) {
    char counts[64];
    std::snprintf(counts, sizeof counts, " %3d/%d blocks %7lld bytes", f.done, f.total, f.bytes);
    char tail[64];
    if (f.waitingMs > 0)
        std::snprintf(tail, sizeof tail, "  waiting for the unit %s", waited(f.waitingMs).c_str());
    else
        std::snprintf(tail, sizeof tail, " %9s %7s left", rate(f).c_str(), left(f).c_str());
    char what[16];
    // Cut or padded to exactly 7 columns, so the bar starts at the same place for every what.
    std::snprintf(what, sizeof what, "%-7.7s", f.what);
    // The bar takes what the figures leave of the line, 20 columns at most.
    const int fixed = static_cast<int>(std::string(what).size() + 3 + std::string(counts).size() +
                                       std::string(tail).size());
    // The 3 in fixed is " [" and "]". For 40/160 blocks and 102400 bytes with a rate, fixed is 7 +
    // 3 + 29 + 23 = 62, which leaves 17 columns for the bar.
    int width = TransferLineWidth - fixed;
    if (width > 20)
        width = 20;
    std::string line = what;
    // Below 4 columns the bar is dropped whole; width can even be negative here, which must not
    // reach the size_t casts.
    if (width >= 4) {
        // Rounds down, so the bar is full only when done reaches total: 40 * 17 / 160 gives 4 of
        // 17. done must stay within 0 to total, or one of the two string lengths would be
        // negative.
        const int filled =
            f.total > 0 ? static_cast<int>(static_cast<long long>(f.done) * width / f.total) : 0;
        line += " [" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(width - filled), '-') + "]";
    }
    line += counts;
    line += tail;
    // Long counts can pass the limit even without a bar, so the end is cut.
    if (line.size() > static_cast<size_t>(TransferLineWidth))
        line.resize(static_cast<size_t>(TransferLineWidth));
    return line;
}

std::string transferRecord(const TransferFigures& f) {
    char text[160];
    if (f.waitingMs > 0)
        std::snprintf(text, sizeof text, "%s: %d/%d blocks, %lld bytes, waiting for the unit (%s)",
                      f.what, f.done, f.total, f.bytes, waited(f.waitingMs).c_str());
    else
        std::snprintf(text, sizeof text, "%s: %d/%d blocks, %lld bytes, %s, %s left", f.what,
                      f.done, f.total, f.bytes, rate(f).c_str(), left(f).c_str());
    return text;
}
