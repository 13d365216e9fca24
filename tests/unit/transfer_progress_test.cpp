// The progress of a many-block transfer: the terminal line fits 79 columns whatever the figures.
#include <gtest/gtest.h>

#include <string>

#include "client/transfer_progress.h"

namespace {
// Builds the figures of a 160-block, 601600-byte transfer and compares the text that transferLine
// and transferRecord make of them. Both derive speed and time left from the same figures, so the
// tests need no clock and no transfer. A waitingMs above 0 replaces speed and time left with the
// wait.
TransferFigures figures(int done, long long bytes, double seconds, int waitingMs = 0) {
    TransferFigures f;
    f.what = "restore";
    f.done = done;
    f.total = 160;
    f.bytes = bytes;
    f.totalBytes = 601600;
    f.seconds = seconds;
    f.waitingMs = waitingMs;
    return f;
}
} // namespace

struct LineCase {
    const char* what;
    TransferFigures figures;
    const char* shows; // a piece the line holds
};

// Time left follows the bytes, not the blocks: 102400 bytes in 117.3 s are 873 B/s, and the 499200
// still to come take 572 s, shown as 9:32. Waits drop the fraction, so 3400 ms shows as 3 s.
TEST(TransferProgress, EveryLineFitsSeventyNineColumnsAndSaysWhereItIs) {
    // clang-format off
    const LineCase cases[] = {
        {"at the start",            figures(0, 0, 0),                  "  0/160 blocks       0 bytes     0 B/s   --:-- left"},
        {"at 9600 baud",            figures(40, 102400, 117.3),        " 40/160 blocks  102400 bytes   873 B/s    9:32 left"},
        {"over a fast pty",         figures(159, 598000, 0.5),         "1196 kB/s    0:00 left"},
        {"all done",                figures(160, 601600, 700),         "160/160 blocks  601600 bytes   859 B/s    0:00 left"},
        {"hours left",              figures(1, 2560, 1000),            "65:00:00 left"},
        {"waiting",                 figures(12, 30720, 40, 3400),      " 12/160 blocks   30720 bytes  waiting for the unit 3 s"},
        {"waiting minutes",         figures(12, 30720, 400, 754000),   "waiting for the unit 12:34"},
        {"waiting for ever",        figures(12, 30720, 400, 2000000000), "waiting for the unit 555:33:20"},
    };
    // clang-format on
    for (const LineCase& c : cases) {
        const std::string line = transferLine(c.figures);
        // The size in bytes equals the columns only because the loop below allows nothing but
        // printable ASCII.
        EXPECT_LE(line.size(), static_cast<size_t>(TransferLineWidth)) << c.what << ": " << line;
        EXPECT_NE(line.find(c.shows), std::string::npos) << c.what << ": " << line;
        // Searching backwards from position 0 can match only at the very start.
        EXPECT_EQ(line.rfind("restore [", 0), 0u) << c.what << ": " << line;
        for (const char ch : line)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.what;
    }
}

TEST(TransferProgress, TheBarFillsWithTheBlocks) {
    const std::string half = transferLine(figures(80, 300800, 350));
    const size_t open = half.find('['), close = half.find(']');
    ASSERT_NE(close, std::string::npos);
    const std::string bar = half.substr(open + 1, close - open - 1);
    // With 80 of 160 blocks done half the bar is filled; a bar of odd width rounds the filled part
    // down.
    EXPECT_EQ(bar,
              std::string(bar.size() / 2, '#') + std::string(bar.size() - bar.size() / 2, '-'));
}

TEST(TransferProgress, TheLogRecordCarriesTheSameFigures) {
    EXPECT_EQ(transferRecord(figures(40, 102400, 117.3)),
              "restore: 40/160 blocks, 102400 bytes, 873 B/s, 9:32 left");
    EXPECT_EQ(transferRecord(figures(12, 30720, 40, 3400)),
              "restore: 12/160 blocks, 30720 bytes, waiting for the unit (3 s)");
}
