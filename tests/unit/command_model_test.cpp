// Randomized test: thousands of commands against the worker and a small independent model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>

#include "support/unit_fixture.h"

namespace {
// The model keeps the disk as plain byte vectors and works out every reply
// from the rules directly, without the production directory code.
struct Model {
    // 160 blocks of 3840 bytes each, the long size. A short block uses the first 2560 bytes, and
    // the rest keeps whatever was there before.
    std::vector<std::vector<uint8_t>> blocks =
        std::vector<std::vector<uint8_t>>(160, std::vector<uint8_t>(3840));
    std::vector<bool> isLong = std::vector<bool>(160, false);
    bool modified = false;

    // Adds the bytes before the two-byte trailer, modulo 65536. The clamp keeps a length below 2
    // from giving an end pointer before the start.
    static uint16_t sum(const uint8_t* p, int len) {
        return static_cast<uint16_t>(std::accumulate(p, p + std::max(0, len - 2), 0u) & 0xFFFF);
    }
    // The trailer holds the low byte first: a sum of 0x1234 is stored as 34 12. A block of zeros
    // passes, since its sum and its trailer are both 0.
    static bool good(const std::vector<uint8_t>& b, int len) {
        const uint16_t s = sum(b.data(), len);
        return b[len - 2] == (s & 0xFF) && b[len - 1] == (s >> 8);
    }
    // Works on the short length whatever isLong says, so a block marked long gets its trailer at
    // 2558, not at 3838.
    static void seal(std::vector<uint8_t>& b) {
        const uint16_t s = sum(b.data(), 2560);
        b[2558] = s & 0xFF;
        b[2559] = s >> 8;
    }
    // An entry has 50 bytes: byte 0 is zero when the entry is free, 2 to 16 hold the name and 22
    // to 36 the program info. Fifty entries take 2500 bytes, which leaves room for the trailer at
    // 2558.
    uint8_t* entry(int dir, int e) { return blocks[4 + dir].data() + 50 * e; }
    // Bytes after a shared NUL don't count, so "ALPHA" and "ALPHA\0X" are the same name. A name
    // that fills all 15 bytes needs no NUL.
    static bool sameName(const uint8_t* a, const uint8_t* b) {
        for (int i = 0; i < 15; ++i) {
            if (a[i] != b[i])
                return false;
            if (a[i] == 0)
                break;
        }
        return true;
    }
    // {dir, entry}, or {-1, 0} not found, or {-2, 0} bad block.
    std::pair<int, int> find(const uint8_t* name) {
        // A directory is checked just before it is searched, so a hit in the first one is returned
        // even if the second is bad. Byte 0 is not looked at: an entry freed by 'e' keeps its name
        // and is still found.
        for (int dir = 0; dir < 2; ++dir) {
            if (!good(blocks[4 + dir], 2560))
                return {-2, 0};
            for (int e = 0; e < 50; ++e)
                if (sameName(name, entry(dir, e) + 2))
                    return {dir, e};
        }
        return {-1, 0};
    }
    std::pair<int, int> freeEntry() {
        for (int dir = 0; dir < 2; ++dir) {
            if (!good(blocks[4 + dir], 2560))
                return {-2, 0};
            for (int e = 0; e < 50; ++e)
                if (entry(dir, e)[0] == 0)
                    return {dir, e};
        }
        return {-1, 0};
    }

    // The high bit marks the reply as a failure: 'r' (0x72) is answered as 0xF2, with the error
    // character as its single data byte.
    std::vector<uint8_t> failure(uint8_t cmd, char error) {
        return ackThen(cmd | 0x80, {static_cast<uint8_t>(error)});
    }

    std::vector<uint8_t> apply(uint8_t cmd, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> d = data;
        d.resize(10000, 0); // the worker reads fixed positions; the test always sends them
        switch (cmd) {
        case 'd': {
            std::vector<uint8_t> list;
            // The listing covers three directories while find and freeEntry search two, so a bad
            // third block makes 'd' fail and leaves the other commands unaffected.
            for (int dir = 0; dir < 3; ++dir) {
                if (!good(blocks[4 + dir], 2560))
                    return failure(cmd, '3');
                for (int e = 0; e < 50; ++e)
                    if (entry(dir, e)[0] != 0)
                        list.insert(list.end(), entry(dir, e), entry(dir, e) + 50);
            }
            list.push_back(0);
            list.push_back(0);
            return ackThen(cmd, list);
        }
        case 'r': {
            auto [dir, e] = find(d.data());
            if (dir == -2)
                return failure(cmd, '3');
            if (dir < 0)
                return failure(cmd, '7');
            // Each entry owns a fixed data block: directory 0 maps to blocks 10 to 59 and
            // directory 1 to 60 to 109. Entry 3 of directory 1 is block 63.
            auto& block = blocks[10 + 50 * dir + e];
            if (!good(block, 2560))
                return failure(cmd, '3');
            std::vector<uint8_t> out(entry(dir, e) + 2, entry(dir, e) + 17);
            out.insert(out.end(), entry(dir, e) + 22, entry(dir, e) + 37);
            out.insert(out.end(), block.begin(), block.begin() + 2560);
            return ackThen(cmd, out);
        }
        case 'w': {
            auto [dir, e] = find(d.data());
            // A known name is overwritten in place; a free entry is sought just for a new one.
            // freeEntry can report a bad block too, so the -2 test has to come after it.
            if (dir == -1)
                std::tie(dir, e) = freeEntry();
            if (dir == -2)
                return failure(cmd, '3');
            if (dir < 0)
                return failure(cmd, '8');
            modified = true;
            auto& block = blocks[10 + 50 * dir + e];
            std::copy(d.begin() + 30, d.begin() + 2590, block.begin());
            // Sealing replaces the last two of the 2560 bytes received, so the sender's own
            // trailer is never stored. isLong stays as it was.
            seal(block);
            uint8_t* ent = entry(dir, e);
            std::copy(d.begin(), d.begin() + 15, ent + 2);
            std::copy(d.begin() + 15, d.begin() + 30, ent + 22);
            ent[0] = 15;
            // The entry has changed, so the directory needs a new checksum; without it the next
            // search would answer '3'.
            seal(blocks[4 + dir]);
            return ackThen(cmd, std::vector<uint8_t>(d.begin(), d.begin() + 15));
        }
        case 'e':
        case 'x': {
            auto [dir, e] = find(d.data());
            if (dir == -2)
                return failure(cmd, '3');
            if (dir < 0)
                return failure(cmd, '7');
            modified = true;
            // Deleting clears byte 0 and nothing else, leaving name, info and data block in place.
            // Renaming does not check whether the new name exists, so duplicates can arise and
            // find returns the first.
            if (cmd == 'e')
                entry(dir, e)[0] = 0;
            else
                std::copy(d.begin() + 15, d.begin() + 30, entry(dir, e) + 2);
            seal(blocks[4 + dir]);
            return ackThen(cmd,
                           std::vector<uint8_t>(d.begin(), d.begin() + (cmd == 'e' ? 15 : 30)));
        }
        case 'l': {
            // The last three characters of the 15-byte designation are the block number. "160" is
            // out of range and gets the bare designation back, not a failure.
            const int n = (d[12] - '0') * 100 + (d[13] - '0') * 10 + (d[14] - '0');
            std::vector<uint8_t> out(d.begin(), d.begin() + 15);
            if (n < 0 || n > 159)
                return ackThen(cmd, out);
            const int len = isLong[n] ? 3840 : 2560;
            if (!good(blocks[n], len))
                return failure(cmd, '3');
            out.insert(out.end(), blocks[n].begin(), blocks[n].begin() + len);
            return ackThen(cmd, out);
        }
        case 's': {
            const int n = (d[12] - '0') * 100 + (d[13] - '0') * 10 + (d[14] - '0');
            // The length comes from the data as sent, because d has been padded to 10000 bytes.
            const int len = static_cast<int>(data.size()) - 15;
            // Other lengths or numbers are acknowledged but change nothing. The checksum is not
            // tested here, so bad blocks can get onto the disk, directories included.
            if (n >= 0 && n <= 159 && (len == 2560 || len == 3840)) {
                modified = true;
                std::copy(data.begin() + 15, data.end(), blocks[n].begin());
                isLong[n] = len == 3840;
            }
            return ackThen(cmd, std::vector<uint8_t>(d.begin(), d.begin() + 15));
        }
        // The model changes nothing for 'k', so the comparison after each step also requires the
        // worker to leave the blocks as they are, bad checksums included.
        case 'k':
            return ackThen(cmd, {0});
        }
        return {};
    }
};
} // namespace

TEST(CommandModel, RandomCommandsAgreeWithTheModel) {
    const char* fromEnv = std::getenv("VESTRAN_SEED");
    const unsigned seed =
        fromEnv
            ? static_cast<unsigned>(std::strtoul(fromEnv, nullptr, 10))
            : static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("reproduce with VESTRAN_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. A plain remainder of mt19937 yields the same numbers with every standard
    // library, which the standard distributions do not promise.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    TestUnit t;
    t.unit.imageLoaded = FlagSet; // a disk of zeros: every block good
    Model model;
    // Names from a small pool so that searches hit; some end early with a NUL.
    struct PoolName {
        const char* bytes;
        size_t length;
    };
    // The length is stored because strlen would stop at the NUL inside "ALPHA\0X". That name
    // matches "ALPHA" in searches but differs in the bytes stored and listed. "LONGNAME-15CHAR"
    // fills the field with no NUL.
    const PoolName pool[] = {{"ALPHA", 5},
                             {"BETA", 4},
                             {"GAMMA", 5},
                             {"DELTA", 5},
                             {"ALPHA\0X", 7},
                             {"A", 1},
                             {"LONGNAME-15CHAR", 15},
                             {"ZED", 3}};
    auto name = [&]() {
        std::vector<uint8_t> n(15, 0);
        const PoolName& p = pool[pick(8)];
        std::memcpy(n.data(), p.bytes, p.length);
        return n;
    };
    auto designation = [&]() {
        // Two picks in three come from this list: directory blocks 4 to 6, the data blocks of the
        // first entries of both directories, and the limit at 159 and 160. The others run from 0
        // to 169, so some are out of range.
        static const int hot[] = {4, 5, 6, 10, 11, 12, 60, 61, 159, 160, 7};
        const int n = pick(3) ? hot[pick(11)] : pick(170);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03d", n);
        return blockDesignation(digits);
    };

    const int steps = 3000;
    for (int step = 0; step < steps; ++step) {
        // Repeated letters act as weights: 4 in 18 are writes, 2 in 18 deletes. pick(18) must
        // match the number of letters.
        static const char commands[] = "wwwwrrreexxddlllss";
        uint8_t cmd = static_cast<uint8_t>(commands[pick(18)]);
        if (pick(60) == 0)
            cmd = 'k';
        std::vector<uint8_t> data;
        if (cmd == 'w') {
            data = name();
            // 15 bytes of info and 2560 of program data, which with the name make 2590.
            for (int i = 0; i < 2575; ++i)
                data.push_back(static_cast<uint8_t>(rng()));
        } else if (cmd == 'x') {
            data = name();
            const std::vector<uint8_t> second = name();
            data.insert(data.end(), second.begin(), second.end());
        } else if (cmd == 'r' || cmd == 'e') {
            data = name();
        } else if (cmd == 'l') {
            data = designation();
        } else if (cmd == 's') {
            data = designation();
            // One in eight has 100 bytes, a length that must be acknowledged without touching the
            // disk.
            const int len = pick(8) == 0 ? 100 : (pick(2) ? 2560 : 3840);
            std::vector<uint8_t> content(static_cast<size_t>(len));
            for (auto& b : content)
                b = pick(4) ? 0 : static_cast<uint8_t>(rng());
            // A long block sealed here has its trailer at 3838, yet directories are checked over
            // 2560 bytes. Written to block 4 or 5, it will mostly read as bad until another 's'
            // replaces it.
            if (len >= 2560 && pick(5) != 0) { // usually with a good checksum
                const uint16_t s = Model::sum(content.data(), len);
                content[len - 2] = s & 0xFF;
                content[len - 1] = s >> 8;
            }
            data.insert(data.end(), content.begin(), content.end());
        }
        // Positions the commands read but the frame does not carry come from
        // earlier frames; send them all so that the model need not track that.
        if (cmd == 'r' || cmd == 'e')
            data.resize(30, 0);

        const std::vector<uint8_t> expected = model.apply(cmd, data);
        const std::vector<uint8_t> got = t.exchange(cmd, data);
        ASSERT_EQ(hexString(got), hexString(expected)) << "step " << step << " command " << cmd;
        ASSERT_EQ(t.unit.imageModified != 0, model.modified) << "step " << step;
        // The whole disk is compared after every step, including the bytes past 2560 of short
        // blocks, so a stray write shows at the command that caused it.
        for (int n = 0; n < 160; ++n) {
            const BlockSlot* slot = blockAt(*t.unit.disk, n);
            ASSERT_EQ(slot->longBlock != 0, model.isLong[n]) << "step " << step << " block " << n;
            ASSERT_EQ(0, std::memcmp(slot->data, model.blocks[n].data(), 3840))
                << "step " << step << " block " << n;
        }
    }
}
