// Temporary directories, working-directory changes and whole files for the image tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace zorvextest {

namespace fs = std::filesystem;

// A fresh directory of the test's own, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const char* tag) {
        std::random_device entropy;
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / (std::string(tag) + "-" + std::to_string(entropy()) +
                                             "-" + std::to_string(ticks + attempt));
            std::error_code error;
            if (fs::create_directory(candidate, error))
                path_ = candidate;
        }
    }
    ~TempDir() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }
    std::string file(const char* name) const { return (path_ / name).string(); }
    // The names in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(path_, error))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    fs::path path_;
};

// Moves the process into a directory for the life of the object.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const fs::path& into) : saved_(fs::current_path()) {
        fs::current_path(into);
    }
    ~WorkingDirectory() {
        std::error_code error;
        fs::current_path(saved_, error);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    fs::path saved_;
};

// Bytes that differ from block to block and from seed to seed, so a
// misplaced or stale block shows.
inline std::vector<uint8_t> patterned(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed * 37 + i * 7 + i / 2560 * 13 + (i >> 11));
    return out;
}

// A file of the lossless block format, built by hand from its documented
// layout so that the library's encoder is not checked against itself.
inline std::vector<uint8_t> blocksFile(const std::vector<uint32_t>& lengths, uint8_t seed) {
    std::vector<uint8_t> out = {'Z', 'V', 'B', 'L', 'O', 'C', 'K', 'S', 1, 0};
    const uint32_t count = static_cast<uint32_t>(lengths.size());
    out.push_back(static_cast<uint8_t>(count));
    out.push_back(static_cast<uint8_t>(count >> 8));
    for (uint32_t length : lengths)
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<uint8_t>(length >> shift));
    size_t total = 0;
    for (uint32_t length : lengths)
        total += length;
    const std::vector<uint8_t> data = patterned(total, seed);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

} // namespace zorvextest
