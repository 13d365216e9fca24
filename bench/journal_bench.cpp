// The journal's cost per change: one record appended and flushed to the disk, as a reply waits for
// it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/journal.h"

namespace {

// Each repetition is one append, so the statistics are those of single changes.
void appendChange(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    const char* base = std::getenv("TMPDIR");
    std::string folder =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/journal-bench.XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string image = folder + "/bench.img";
    Journal journal;
    char error[JournalErrorSize];
    if (journal.bind(image.c_str(), 0) != 0 || journal.start(error, sizeof error) != 0) {
        state.SkipWithError(error);
        return;
    }
    std::vector<uint8_t> bytes(ShortBlockLength, 0x5A);
    const BlockChange change[2] = {{10, ShortBlockLength, bytes.data()},
                                   {4, ShortBlockLength, bytes.data()}};
    static uint32_t sequence = 0;
    for (auto _ : state) {
        if (journal.append(0, ++sequence, change, blocks, error, sizeof error) != 0)
            state.SkipWithError(error);
    }
    journal.stop(true, error, sizeof error);
    rmdir(folder.c_str());
}

double percentile99(const std::vector<double>& values) {
    std::vector<double> ordered = values;
    std::sort(ordered.begin(), ordered.end());
    return ordered[std::min(ordered.size() - 1, ordered.size() * 99 / 100)];
}

} // namespace

// 1 block: WriteBlock, DeleteProgram, RenameProgram, a Format block; 2 blocks: WriteProgram.
BENCHMARK(appendChange)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(500)
    ->ComputeStatistics("p99", percentile99)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
