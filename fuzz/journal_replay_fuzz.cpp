// Fuzzes the replay of a journal file: records, save marks, damage and what is left after it.
//
// The input is the journal's body (records and marks, damaged at will) behind
// a good header that the harness writes. It is replayed with applyJournal and
// held against a reference reading written here: the changes applied are the
// whole, good records from the start up to the first that is not; after it,
// scanning byte by byte, every good change record found counts as left out and
// the scan goes on behind it; nothing after the damage touches the disk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_check.h"
#include "image/crc32.h"
#include "image/journal.h"

namespace {

uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The size of a good record at data (a change when *change), or 0. Written here
// again on purpose: the check must not share the code it checks.
size_t goodRecord(const uint8_t* data, size_t left, bool* change) {
    *change = false;
    if (left >= 20 && std::memcmp(data, "SAV1", 4) == 0)
        return le(data + 16, 4) == crc32(data, 16) ? 20 : 0;
    if (left < 14 || std::memcmp(data, "CHG1", 4) != 0)
        return 0;
    const uint32_t count = le(data + 8, 2);
    if (count < 1 || count > 160)
        return 0;
    size_t at = 10;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 4 > left)
            return 0;
        const uint32_t length = le(data + at + 2, 2);
        if (le(data + at, 2) >= 160 || (length != 2560 && length != 3840))
            return 0;
        at += 4 + length;
    }
    if (at + 4 > left || le(data + at, 4) != crc32(data, at))
        return 0;
    *change = true;
    return at + 4;
}

std::string journalPath() {
    const char* base = std::getenv("TMPDIR");
    return std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/journal-replay-fuzz-" +
           std::to_string(getpid()) + ".journal";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* body, size_t size) {
    static const std::string path = journalPath();
    static DiskImage* disk = new DiskImage();
    static DiskImage* untouched = new DiskImage();
    // A good header of the current format for a disk of no consequence.
    std::vector<uint8_t> file = {'V', 'V', 'J', 'R', 'N', 'L', '0', '2'};
    file.resize(8 + 8 + 4, 0);
    file.push_back(5);
    file.push_back(0);
    file.insert(file.end(), {'f', '.', 'i', 'm', 'g'});
    const uint32_t headerCrc = crc32(file.data(), file.size());
    for (int i = 0; i < 4; ++i)
        file.push_back(static_cast<uint8_t>(headerCrc >> (8 * i)));
    const size_t header = file.size();
    file.insert(file.end(), body, body + size);
    FILE* out = std::fopen(path.c_str(), "wb");
    check(out != nullptr && std::fwrite(file.data(), 1, file.size(), out) == file.size() &&
              std::fclose(out) == 0,
          "the journal file could not be written");

    // The reference reading.
    size_t at = header;
    int changes = 0;
    bool change;
    std::vector<bool> touched(160, false);
    while (at < file.size()) {
        const size_t length = goodRecord(file.data() + at, file.size() - at, &change);
        if (length == 0)
            break;
        if (change) {
            ++changes;
            size_t b = at + 10;
            for (uint32_t i = 0; i < le(file.data() + at + 8, 2); ++i) {
                touched[le(file.data() + b, 2)] = true;
                b += 4 + le(file.data() + b + 2, 2);
            }
        }
        at += length;
    }
    const int64_t damagedAt = at < file.size() ? static_cast<int64_t>(at) : -1;
    int leftOut = 0;
    if (damagedAt >= 0) {
        for (size_t p = at + 1; p < file.size();) {
            const size_t length = goodRecord(file.data() + p, file.size() - p, &change);
            leftOut += change ? 1 : 0;
            p += length > 0 ? length : 1;
        }
    }

    std::memset(disk, 0, sizeof *disk);
    Recovery found;
    char error[JournalErrorSize] = "";
    check(applyJournal(path.c_str(), *disk, found, error, sizeof error) == 0, error);
    check(found.status == (changes > 0 ? RecoveryApplied : RecoveryNothing), "status");
    check(found.changes == changes, "changes applied");
    check(found.damagedAt == damagedAt, "where the damage is");
    check(found.leftOut == leftOut, "changes left out after the damage");
    check(found.ignoredBytes ==
              (damagedAt >= 0 && leftOut == 0 ? static_cast<int64_t>(file.size()) - damagedAt : 0),
          "the bytes of a torn end");
    check(found.keptAs[0] == 0, "applyJournal moved a file");
    for (int n = 0; n < 160; ++n)
        check(touched[n] ||
                  std::memcmp(&disk->slots[n], &untouched->slots[n], sizeof disk->slots[n]) == 0,
              "a block no applied record holds was changed");
    return 0;
}
