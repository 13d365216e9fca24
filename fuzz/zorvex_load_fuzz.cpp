// Fuzzes the image library's loading: random files of both raw sizes and of any size.
//
// The first input byte picks the file: 0 the rest of the input as it is (any
// size), 1 the rest repeated to 409600 bytes, 2 to 601600 bytes, 3 a ZVBLOCKS
// file of 160 blocks whose lengths and contents come from the rest. The file
// is identified and loaded with every loader id (real or not); each load must
// end in success or a known error, a failed load must export nothing and
// leave the target file alone. Every format the library has stores the disk
// exactly, so a file that loads comes back byte for byte from an export in
// its own format, and one exported as ARBURG loads again.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "zorvex.h"
#include "zorvex_blocks.h"

namespace {
constexpr size_t ShortImage = 409600;
constexpr size_t LongImage = 601600;
constexpr int HighestIdTried = 8;

const std::string& workDirectory() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") +
                              "/zorvex_load_fuzz.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (mkdtemp(buffer.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        return std::string(buffer.data());
    }();
    return dir;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "cannot create the input file");
    check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "short write");
    check(std::fclose(file) == 0, "close failed");
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    return bytes;
}

bool knownResult(int status) {
    return status == ZV_OK || (status <= ZV_ERROR_HANDLE && status >= ZV_ERROR_FAILED_LOAD);
}

// A well-formed ZVBLOCKS file: block n is rest[n] bytes long (0 past the
// end of rest; a few blocks reach the raw lengths when rest[n] is 0xFE or
// 0xFF), filled with n.
std::vector<uint8_t> blocksFile(const std::vector<uint8_t>& rest) {
    uint32_t lengths[ZV_BLOCKS_BLOCK_COUNT];
    for (size_t n = 0; n < ZV_BLOCKS_BLOCK_COUNT; ++n) {
        const uint8_t b = n < rest.size() ? rest[n] : 0;
        lengths[n] = b == 0xFE ? 2560 : b == 0xFF ? 3840 : b;
    }
    std::vector<uint8_t> out(ZV_BLOCKS_DATA_OFFSET);
    zvBlocksWriteHeader(out.data(), lengths);
    for (size_t n = 0; n < ZV_BLOCKS_BLOCK_COUNT; ++n)
        out.insert(out.end(), lengths[n], static_cast<uint8_t>(n));
    return out;
}

std::vector<uint8_t> fileFrom(const uint8_t* data, size_t size) {
    if (size == 0)
        return {};
    const uint8_t mode = data[0] % 4;
    std::vector<uint8_t> rest(data + 1, data + size);
    if (mode == 0)
        return rest;
    if (mode == 3)
        return blocksFile(rest);
    std::vector<uint8_t> bytes(mode == 1 ? ShortImage : LongImage);
    if (rest.empty())
        return bytes;
    // The rest, then the bytes so far again and again: the same repetition.
    size_t filled = std::min(rest.size(), bytes.size());
    std::memcpy(bytes.data(), rest.data(), filled);
    while (filled < bytes.size()) {
        const size_t n = std::min(filled, bytes.size() - filled);
        std::memcpy(bytes.data() + filled, bytes.data(), n);
        filled += n;
    }
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes = fileFrom(data, size);
    const std::string input = workDirectory() + "/input.img";
    const std::string output = workDirectory() + "/output.img";
    const std::vector<uint8_t> sentinel = {'k', 'e', 'e', 'p'};
    writeFile(input, bytes);

    const ZvContext context = createContext();
    check(context != 0, "no context");
    const int arburg = loaderIdByName(context, "ARBURG");
    check(arburg > 0, "no ARBURG loader");
    const bool rawSize = bytes.size() == ShortImage || bytes.size() == LongImage;

    const int identified = identifyLoader(context, input.c_str(), 0);
    check(identified > 0 || knownResult(identified), "identifyLoader gave an unknown result");
    if (rawSize)
        check(identified > 0, "a raw image is not recognised");

    for (int id = -1; id <= HighestIdTried; ++id) {
        int status = 12345;
        const ZvDisk disk = loadDisk(context, input.c_str(), id, &status);
        check(disk != 0, "no disk handle from a valid context");
        check(knownResult(status), "loadDisk gave an unknown status");
        if (id == arburg)
            check((status == ZV_OK) == rawSize, "ARBURG loads exactly the two raw sizes");

        writeFile(output, sentinel);
        const int exported = exportDisk(context, disk, output.c_str(), arburg);
        check(knownResult(exported), "exportDisk gave an unknown result");
        const std::vector<uint8_t> written = readFile(output);
        if (status != ZV_OK) {
            check(exported == ZV_ERROR_FAILED_LOAD, "the disk of a failed load was exported");
            check(written == sentinel, "a failed export touched its target");
        } else if (exported == ZV_OK) {
            // Whatever format it came from, the ARBURG file loads again.
            int again = 0;
            const ZvDisk back = loadDisk(context, output.c_str(), arburg, &again);
            check(again == ZV_OK, "an exported ARBURG file does not load");
            releaseDisk(context, back);
            if (id == arburg)
                check(written == bytes, "a raw image did not come back byte for byte");
        } else {
            check(written == sentinel, "a failed export touched its target");
        }
        if (status == ZV_OK) {
            writeFile(output, sentinel);
            check(exportDisk(context, disk, output.c_str(), id) == ZV_OK,
                  "a disk cannot be exported in the format it was loaded from");
            check(readFile(output) == bytes, "a file did not come back from its own format");
        }
        check(releaseDisk(context, disk) == ZV_OK, "releaseDisk failed");
        check(releaseDisk(context, disk) == ZV_ERROR_HANDLE, "a released disk is still valid");
    }
    check(releaseContext(context) == ZV_OK, "releaseContext failed");
    return 0;
}
