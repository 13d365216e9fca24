// The journal's cost per change (one record appended and flushed to the disk, as a reply waits for
// it), and the memory that recovering a large journal takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/journal.h"
#include "tests/support/peak_memory.h"

namespace {

// A fresh folder under TMPDIR, or empty.
std::string temporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string folder =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/journal-bench.XXXXXX";
    return mkdtemp(&folder[0]) != nullptr ? folder : std::string();
}

// Each repetition is one append, so the statistics are those of single changes.
void appendChange(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    const std::string folder = temporaryFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string image = folder + "/bench.img";
    Journal journal;
    char error[JournalErrorSize];
    if (journal.bind(image.c_str(), 0, DiskIdentity()) != 0 ||
        journal.start(error, sizeof error) != 0) {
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

double percentile50(const std::vector<double>& values) {
    std::vector<double> ordered = values;
    std::sort(ordered.begin(), ordered.end());
    return ordered[ordered.size() / 2];
}

double percentile99(const std::vector<double>& values) {
    std::vector<double> ordered = values;
    std::sort(ordered.begin(), ordered.end());
    return ordered[std::min(ordered.size() - 1, ordered.size() * 99 / 100)];
}

// A journal of range(0) MiB left by a run that never saved: one real record,
// then copies of it written straight into the file. Recovered once; the figure
// is the peak memory that took, beside the file's size.
void recoverLargeJournal(benchmark::State& state) {
    const int64_t size = state.range(0) << 20;
    const std::string folder = temporaryFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string image = folder + "/bench.img";
    const std::string journalPath = image + JournalSuffix;
    char error[JournalErrorSize] = "";
    DiskIdentity identity;
    {
        std::ofstream(image, std::ios::binary) << std::string(RawShortImageSize, '\0');
        std::vector<uint8_t> bytes(ShortBlockLength, 0x5A);
        const BlockChange change{20, ShortBlockLength, bytes.data()};
        Journal journal;
        if (identityOfFile(image.c_str(), identity, error, sizeof error) != 0 ||
            journal.bind(image.c_str(), 0, identity) != 0 ||
            journal.start(error, sizeof error) != 0 ||
            journal.append(0, 1, &change, 1, error, sizeof error) != 0 ||
            journal.stop(false, error, sizeof error) != 0) {
            state.SkipWithError(error);
            return;
        }
    }
    std::ifstream in(journalPath, std::ios::binary);
    const std::vector<char> one((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    const size_t record = 14 + 4 + ShortBlockLength;
    {
        std::ofstream out(journalPath, std::ios::binary | std::ios::app);
        for (int64_t at = static_cast<int64_t>(one.size()); at < size;
             at += static_cast<int64_t>(record))
            out.write(one.data() + one.size() - record, static_cast<std::streamsize>(record));
    }
    std::unique_ptr<DiskImage> disk(new DiskImage());
    Recovery found;
    long before = 0;
    long after = 0;
    for (auto _ : state) {
        before = peakMemoryKiB(true);
        Journal journal;
        journal.bind(image.c_str(), 0, identity);
        if (journal.recover(*disk, identity, found, error, sizeof error, RecoverLeavesFiles) != 0 ||
            found.status != RecoveryApplied)
            state.SkipWithError(error[0] != 0 ? error : "the journal was not applied");
        after = peakMemoryKiB(false);
    }
    state.counters["journal_MiB"] = static_cast<double>(size >> 20);
    state.counters["records"] = found.changes;
    if (before >= 0 && after >= 0) {
        state.counters["peak_MiB"] = after / 1024.0;
        state.counters["peak_rise_MiB"] = (after - before) / 1024.0;
    }
    std::remove(journalPath.c_str());
    std::remove(image.c_str());
    rmdir(folder.c_str());
}

// JOURNAL_BENCH_RECOVER_MIB sets the size of the recovered journal (default 512): the file is
// written under TMPDIR first and removed after.
int recoverMiB() {
    const char* text = std::getenv("JOURNAL_BENCH_RECOVER_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return mib > 0 ? static_cast<int>(mib) : 512;
}

} // namespace

// 1 block: WriteBlock, DeleteProgram, RenameProgram, a Format block; 2 blocks: WriteProgram.
BENCHMARK(appendChange)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(500)
    ->ComputeStatistics("p50", percentile50)
    ->ComputeStatistics("p99", percentile99)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(recoverLargeJournal)->Arg(recoverMiB())->Iterations(1)->Unit(benchmark::kMillisecond);
