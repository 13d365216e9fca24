// The time of one whole save through the keeping layer, for both raw layouts: the backup, the
// image library's conversion, the durable write and the journal's rewrite, on a real file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/disk_image.h"
#include "keeping/disk_keeper.h"
#include "service/unit.h"

namespace {

struct Silent : KeeperShell {
    void showStatus(const char*) override {}
    void note(const char*) override {}
    void warn(const char*) override {}
};

// One served image in a fresh folder under TMPDIR, with its journal and
// backups as the service keeps them; removed at exit.
struct Kept {
    std::string folder;
    Unit unit;
    Silent shell;
    std::unique_ptr<DiskKeeper> keeper;
    std::string error;
    uint8_t fill = 0;

    explicit Kept(long size) {
        const char* base = std::getenv("TMPDIR");
        folder =
            std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/keeper-bench.XXXXXX";
        if (mkdtemp(&folder[0]) == nullptr) {
            error = "no temporary folder";
            folder.clear();
            return;
        }
        const std::string image = folder + "/bench.img";
        {
            // Bytes of a pattern: the raw layouts take any bytes of their size.
            std::vector<char> bytes(static_cast<size_t>(size));
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(i * 7 + i / 2560);
            std::ofstream(image, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(size));
        }
        KeepSettings settings;
        settings.holder = "keeper_bench";
        settings.scratch = folder + "/scratch";
        keeper.reset(new DiskKeeper(unit, shell));
        if (keeper->open(image.c_str(), settings) != KeepOk || keeper->startJournal() != KeepOk) {
            error = "the image could not be opened and journaled";
            return;
        }
        serveDisk(unit);
    }

    ~Kept() {
        keeper.reset();
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    // A change to one block, as a command leaves it: the next save has something to write.
    void change() {
        std::lock_guard<std::mutex> hold(unit.diskLock);
        BlockSlot* block = blockAt(*unit.disk, 20);
        std::memset(block->data, ++fill, 100);
        sealBlock(block->data, blockLength(block));
        unit.imageModified = FlagSet;
    }
};

Kept& kept(long size) {
    static std::map<long, std::unique_ptr<Kept>> images;
    std::unique_ptr<Kept>& one = images[size];
    if (one == nullptr)
        one.reset(new Kept(size));
    return *one;
}

double percentile50(const std::vector<double>& values) {
    std::vector<double> ordered = values;
    std::sort(ordered.begin(), ordered.end());
    return ordered[ordered.size() / 2];
}

double percentile90(const std::vector<double>& values) {
    std::vector<double> ordered = values;
    std::sort(ordered.begin(), ordered.end());
    return ordered[std::min(ordered.size() - 1, ordered.size() * 9 / 10)];
}

// Each repetition is one save of a disk with one block changed since the last.
void saveThroughKeeper(benchmark::State& state) {
    Kept& image = kept(static_cast<long>(state.range(0)));
    if (!image.error.empty()) {
        state.SkipWithError(image.error.c_str());
        return;
    }
    image.change();
    for (auto _ : state) {
        if (!image.keeper->save())
            state.SkipWithError(image.keeper->reason());
    }
    // The file as saved, and the backups kept beside it: the layout stayed, backups were made.
    std::error_code ignored;
    state.counters["file_bytes"] =
        static_cast<double>(std::filesystem::file_size(image.folder + "/bench.img", ignored));
    int backups = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(image.folder + "/bench.img.backups", ignored)) {
        (void)entry;
        ++backups;
    }
    state.counters["backups"] = backups;
}

} // namespace

BENCHMARK(saveThroughKeeper)
    ->Arg(RawShortImageSize)
    ->Arg(RawLongImageSize)
    ->Iterations(1)
    ->Repetitions(50)
    ->ComputeStatistics("p50", percentile50)
    ->ComputeStatistics("p90", percentile90)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
