// The nine commands against the in-memory disk: byte strings on the line, texts, disk changes.
#include <gtest/gtest.h>

#include <cstring>

#include "image/directory.h"
#include "support/unit_fixture.h"

namespace {
// Both sides of a comparison are turned into hex text, so a mismatch prints as readable bytes
// instead of a raw vector.
std::string wire(const std::vector<uint8_t>& bytes) {
    return hexString(bytes);
}
// The literal is parsed and printed again, so its spelling in a test need not match the output
// format of hexString.
std::string wire(const char* hex) {
    return hexString(hexBytes(hex));
}

// Each test gets its own fixture with a freshly formatted disk. Tests send a command through
// t.exchange, which returns the bytes put on the line, then look at the status texts and straight
// into the disk image.
struct Commands : ::testing::Test {
    TestUnit t;
    void SetUp() override { t.loadFormatted(); }

    // Returns a pointer into the live image, so writing through it changes the disk the commands
    // work on.
    BlockSlot* block(int n) { return blockAt(*t.unit.disk, n); }
    // Bytes 2558 and 2559 hold a short block's checksum. Flipping bits in the first of them makes
    // the block fail verification while its contents stay as they were; a second call on the same
    // block would undo the first.
    void spoil(int n) { block(n)->data[2558] ^= 0x5A; }
    std::vector<uint8_t> blockBytes(int n, int len) {
        return std::vector<uint8_t>(block(n)->data, block(n)->data + len);
    }
    // Puts a used entry straight into a directory block (0, 1 or 2 for blocks 4..6).
    void putEntry(int d, int e, const char* name) {
        DirectoryEntry* entry = directoryEntry(*t.unit.disk, d, e);
        // 15 marks an entry as used and 0 as unused; deleting a program only clears this marker.
        entry->usedMarker = 15;
        std::memcpy(entry->name, name15(name).data(), 15);
        // The directory block must be sealed again after the edit, or the commands would answer
        // with a bad block instead of seeing the entry.
        sealBlock(block(4 + d)->data, ShortBlockLength);
    }
    // Gives an empty string when no text was reported, so a silent command fails the comparison
    // instead of reading from an empty list.
    std::string lastText() { return t.status.texts().empty() ? "" : t.status.texts().back(); }
};

// The first vector is taken by value and extended, so the caller's own copy stays unchanged.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

TEST_F(Commands, ReadEntriesAfterFormat) {
    // 2B is the acknowledge. The frame follows: AA 55 AA 55, the direction 3C, the code 64, four
    // ASCII length digits, the payload and two CRC bytes. The length counts the payload plus 8, so
    // the two zero bytes of an empty listing give 0010.
    EXPECT_EQ(wire(t.exchange('d', {})), wire("2B AA 55 AA 55 3C 64 30 30 31 30 00 00 6E C1"));
    EXPECT_EQ(t.status.texts(), (std::vector<std::string>{"Read Entries", "0 Program(s) found"}));
    EXPECT_EQ(t.unit.imageModified, 0);
}

TEST_F(Commands, FormatSendsOnePairPerBlock) {
    // Start from a disk with long blocks and programs on it.
    for (int n = 0; n < BlockCount; ++n) {
        // A non-zero fill over the full long length shows whether format also clears the bytes
        // past 2560.
        std::memset(block(n)->data, 0x3C, LongBlockLength);
        block(n)->longBlock = n >= 10 ? 255 : 0;
    }
    const std::vector<uint8_t> sent = t.exchange('f', {});
    std::vector<uint8_t> expected;
    // Each block has its own acknowledge and its own reply, whose payload is the block number.
    for (int n = 0; n < 160; ++n)
        expected = cat(expected, ackThen(0x66, {static_cast<uint8_t>(n)}));
    EXPECT_EQ(wire(sent), wire(expected));
    const auto chunks = t.sink.chunks();
    // 160 blocks times two chunks. Acknowledges have the even indexes and replies the odd ones, so
    // block 159's reply is chunk 2 * 159 + 1 = 319.
    ASSERT_EQ(chunks.size(), 320u);
    EXPECT_EQ(wire(chunks[1].bytes), wire("AA 55 AA 55 3C 66 30 30 30 39 00 54 9D"));
    EXPECT_EQ(wire(chunks[319].bytes), wire("AA 55 AA 55 3C 66 30 30 30 39 9F 14 F5"));
    const auto texts = t.status.texts();
    ASSERT_EQ(texts.size(), 161u);
    EXPECT_EQ(texts[0], "Format Block 0...");
    EXPECT_EQ(texts[159], "Format Block 159...");
    EXPECT_EQ(texts[160], "Format done !");
    const auto pauses = t.noSleep.pauses();
    // 321 fits one leading pause and two more for each of the 160 blocks; only the first three
    // values are checked.
    ASSERT_EQ(pauses.size(), 321u);
    EXPECT_EQ(pauses[0], 100);
    EXPECT_EQ(pauses[1], 20);
    EXPECT_EQ(pauses[2], 30);
    EXPECT_EQ(t.unit.imageModified, 255);

    std::vector<uint8_t> block0(3840, 0);
    // Block 0 is the only one that is not all zero after a format. Its checksum bytes match the
    // sum of its contents, low byte first: 7 * 0xB0 = 1232 = 0x04D0, stored as D0 04.
    std::memset(block0.data(), 0xB0, 7);
    block0[2558] = 0xD0;
    block0[2559] = 0x04;
    EXPECT_EQ(blockBytes(0, 3840), block0);
    for (int n = 1; n < BlockCount; ++n) {
        ASSERT_EQ(block(n)->longBlock, 0) << n;
        ASSERT_EQ(blockBytes(n, 3840), std::vector<uint8_t>(3840, 0)) << n;
    }
    EXPECT_EQ(wire(t.exchange('d', {})), wire("2B AA 55 AA 55 3C 64 30 30 31 30 00 00 6E C1"));
}

TEST_F(Commands, FailureFramesOnTheLine) {
    // A failed command replies with its own code plus 0x80, as in 0x64 becoming 0xE4, and one
    // ASCII digit as payload: '3' for a bad block, '7' for not found, '8' for a full disk.
    struct Case {
        const char* what;
        uint8_t command;
        std::vector<uint8_t> data;
        // A plain function pointer is enough because the lambdas capture nothing; they reach the
        // disk through the fixture passed in.
        void (*prepare)(Commands&);
        const char* frame;
        const char* text;
    };
    const Case cases[] = {
        {"entries, block 5 bad",
         'd',
         {},
         [](Commands& c) {
             // Block 4 holds a good entry, yet the reply carries only the error digit: a bad block
             // later in the directory drops the whole listing.
             c.putEntry(0, 0, "IN4");
             c.spoil(5);
         },
         "AA 55 AA 55 3C E4 30 30 30 39 33 0A AA",
         "Read Entries - Bad block!"},
        {"entries, block 6 bad",
         'd',
         {},
         [](Commands& c) { c.spoil(6); },
         "AA 55 AA 55 3C E4 30 30 30 39 33 0A AA",
         "Read Entries - Bad block!"},
        {"read block, bad checksum", 'l', blockDesignation("012"), [](Commands& c) { c.spoil(12); },
         "AA 55 AA 55 3C EC 30 30 30 39 33 0B E2", "Read Block - Bad block!"},
        {"read program, not found", 'r', name15("NOBODY"), [](Commands&) {},
         "AA 55 AA 55 3C F2 30 30 30 39 37 09 9F", "Read Entries - Not found!"},
        {"read program, bad data block", 'r', name15("P"),
         [](Commands& c) {
             // Entry 3 of block 4 owns data block 13, just as entry 0 owns block 10, so spoiling
             // 13 leaves the directory good and breaks only the program's data.
             c.putEntry(0, 3, "P");
             c.spoil(13);
         },
         "AA 55 AA 55 3C F2 30 30 30 39 33 08 5C", "Read Entries - Bad block!"},
        {"write program, disk full", 'w', writeProgramData("NEW", 1, 1),
         [](Commands& c) {
             // 100 entries fill blocks 4 and 5, 50 in each; e = 99 lands in slot 49 of block 5.
             // Block 6 stays empty, but writing does not use it, so the disk counts as full.
             for (int e = 0; e < 100; ++e)
                 c.putEntry(e / 50, e % 50, "X");
         },
         "AA 55 AA 55 3C F7 30 30 30 39 38 49 CE", "Write prog - Disk Full!"},
        {"write program, block 5 bad", 'w', writeProgramData("NEW", 1, 1),
         [](Commands& c) { c.spoil(5); }, "AA 55 AA 55 3C F7 30 30 30 39 33 08 09",
         "Write prog - Bad block!"},
        {"delete, not found", 'e', name15("NOBODY"), [](Commands&) {},
         "AA 55 AA 55 3C E5 30 30 30 39 37 0A B8", "Delete - Not found!"},
        {"delete, block 4 bad", 'e', name15("P"), [](Commands& c) { c.spoil(4); },
         "AA 55 AA 55 3C E5 30 30 30 39 33 0B 7B", "Delete - Bad block!"},
        {"rename, not found", 'x', cat(name15("NOBODY"), name15("B")), [](Commands&) {},
         "AA 55 AA 55 3C F8 30 30 30 39 37 09 35", "Rename - Not found!"},
        {"rename, block 4 bad", 'x', cat(name15("P"), name15("B")), [](Commands& c) { c.spoil(4); },
         "AA 55 AA 55 3C F8 30 30 30 39 33 08 F6", "Rename - Bad block!"},
    };
    for (const Case& c : cases) {
        // Every case reloads the disk, so damage done by one prepare step cannot reach the next.
        t.loadFormatted();
        c.prepare(*this);
        t.unit.imageModified = 0;
        // The copy is taken after prepare has run, so the comparison below sees only what the
        // command itself changed.
        const DiskImage before = *t.unit.disk;
        t.status.clear();
        // The acknowledge comes first even when the command fails; the error is only in the frame
        // after it.
        EXPECT_EQ(wire(t.exchange(c.command, c.data)), wire(cat({0x2B}, hexBytes(c.frame))))
            << c.what;
        EXPECT_EQ(lastText(), c.text) << c.what;
        EXPECT_EQ(0, std::memcmp(&before, t.unit.disk, sizeof before)) << c.what;
        EXPECT_EQ(t.unit.imageModified, 0) << c.what;
    }
}

TEST_F(Commands, ProgramLifeCycle) {
    const std::vector<uint8_t> prog = writeProgramData("LIFE", 0x20, 7);
    EXPECT_EQ(wire(t.exchange('w', prog)), wire(ackThen(0x77, name15("LIFE"))));
    EXPECT_EQ(lastText(), "Write Program <LIFE>");
    EXPECT_EQ(t.unit.imageModified, 255);
    // 255 means the checksum is right. Writing a program has to seal both the directory block and
    // the data block.
    EXPECT_EQ(verifyBlock(block(4)->data, 2560), 255);
    EXPECT_EQ(verifyBlock(block(10)->data, 2560), 255);

    // Read back: the last two data bytes come back as the block's checksum.
    std::vector<uint8_t> readBack(prog.begin(), prog.begin() + 30 + 2558);
    readBack.push_back(block(10)->data[2558]);
    readBack.push_back(block(10)->data[2559]);
    EXPECT_EQ(wire(t.exchange('r', name15("LIFE"))), wire(ackThen(0x72, readBack)));

    // Replace in place: same entry, same data block.
    const std::vector<uint8_t> again = writeProgramData("LIFE", 0x50, 9);
    t.exchange('w', again);
    EXPECT_EQ(directoryEntry(*t.unit.disk, 0, 0)->programInfo[0], 0x50);
    // The next entry is still unused, which shows that the second write did not take a new slot.
    EXPECT_EQ(directoryEntry(*t.unit.disk, 0, 1)->usedMarker, 0);
    EXPECT_EQ(0, std::memcmp(block(10)->data, again.data() + 30, 2558));

    // Delete: the reply echoes the name; the data block stays; the name is still found.
    t.unit.imageModified = 0;
    EXPECT_EQ(wire(t.exchange('e', name15("LIFE"))), wire(ackThen(0x65, name15("LIFE"))));
    EXPECT_EQ(t.unit.imageModified, 255);
    EXPECT_EQ(directoryEntry(*t.unit.disk, 0, 0)->usedMarker, 0);
    EXPECT_EQ(wire(t.exchange('d', {})), wire(ackThen(0x64, {0, 0})));
    // Index 6 of the answer is the reply code: one acknowledge, four sync bytes and the direction
    // byte come before it. 0x72 is success, 0xF2 would be failure.
    EXPECT_EQ(t.exchange('r', name15("LIFE"))[6], 0x72);
    // Deleting twice succeeds because the lookup goes by name and does not ask for the used
    // marker.
    EXPECT_EQ(wire(t.exchange('e', name15("LIFE"))), wire(ackThen(0x65, name15("LIFE"))));
    const std::vector<uint8_t> old = t.exchange('l', blockDesignation("010"));
    // The block contents start after the acknowledge (1), the frame header (10) and the echoed
    // block designation (15), at offset 26.
    EXPECT_EQ(0, std::memcmp(old.data() + 1 + 10 + 15, again.data() + 30, 2558));

    // Writing the old name takes the deleted entry back...
    t.exchange('w', writeProgramData("LIFE", 3, 3));
    EXPECT_EQ(directoryEntry(*t.unit.disk, 0, 0)->usedMarker, 15);
    EXPECT_EQ(directoryEntry(*t.unit.disk, 0, 1)->usedMarker, 0);
    // ...and once deleted again, a new program takes it with its data block.
    t.exchange('e', name15("LIFE"));
    const std::vector<uint8_t> other = writeProgramData("OTHER", 1, 1);
    t.exchange('w', other);
    EXPECT_EQ(std::memcmp(directoryEntry(*t.unit.disk, 0, 0)->name, name15("OTHER").data(), 15), 0);
    EXPECT_EQ(std::memcmp(block(10)->data, other.data() + 30, 2558), 0);
    // The old name is gone only now, because OTHER has overwritten it in the entry.
    EXPECT_EQ(wire(t.exchange('r', name15("LIFE"))), wire(ackThen(0xF2, {'7'})));
}

TEST_F(Commands, RenameOntoAnExistingName) {
    t.exchange('w', writeProgramData("ONE", 1, 1));
    t.exchange('w', writeProgramData("TWO", 2, 2));
    // The rename payload is the current name followed by the new one, 15 bytes each, and the reply
    // echoes both.
    const std::vector<uint8_t> names = cat(name15("TWO"), name15("ONE"));
    t.status.clear();
    EXPECT_EQ(wire(t.exchange('x', names)), wire(ackThen(0x78, names)));
    EXPECT_EQ(t.status.texts(),
              (std::vector<std::string>{"Rename Program", "Rename Program <TWO> to <ONE>"}));
    // Two entries named ONE: the first in directory order wins.
    const std::vector<uint8_t> got = t.exchange('r', name15("ONE"));
    // Guards the index below: a failure answer is only 14 bytes long.
    ASSERT_GT(got.size(), 30u);
    EXPECT_EQ(got[1 + 10 + 15], 1); // programInfo of the first ONE
    EXPECT_EQ(verifyBlock(block(4)->data, 2560), 255);
    EXPECT_EQ(wire(t.exchange('r', name15("TWO"))), wire(ackThen(0xF2, {'7'})));
}

TEST_F(Commands, DirectoryBlocksFourFiveAndSix) {
    for (int e = 0; e < 150; ++e) {
        char name[16];
        std::snprintf(name, sizeof name, "P%03d", e);
        putEntry(e / 50, e % 50, name);
    }
    const std::vector<uint8_t> listing = t.exchange('d', {});
    // 150 entries of 50 bytes plus two closing zero bytes make 7502. The frame adds 12 and the
    // acknowledge 1, and the length field reads 7502 + 8 = 7510.
    ASSERT_EQ(listing.size(), 1u + 7502 + 12);
    EXPECT_EQ(std::string(listing.begin() + 7, listing.begin() + 11), "7510");
    EXPECT_EQ(std::memcmp(listing.data() + 11 + 149 * 50, directoryEntry(*t.unit.disk, 2, 49), 50),
              0);
    EXPECT_EQ(listing[11 + 7500], 0);
    EXPECT_EQ(listing[11 + 7501], 0);
    EXPECT_EQ(lastText(), "150 Program(s) found");

    // A name only in block 6 is listed but not found; writing it makes a second copy in 4/5.
    t.loadFormatted();
    putEntry(2, 0, "SIXONLY");
    EXPECT_EQ(t.exchange('d', {}).size(), 1u + 52 + 12);
    EXPECT_EQ(wire(t.exchange('r', name15("SIXONLY"))), wire(ackThen(0xF2, {'7'})));
    EXPECT_EQ(wire(t.exchange('e', name15("SIXONLY"))), wire(ackThen(0xE5, {'7'})));
    EXPECT_EQ(wire(t.exchange('x', cat(name15("SIXONLY"), name15("Z")))),
              wire(ackThen(0xF8, {'7'})));
    t.exchange('w', writeProgramData("SIXONLY", 1, 1));
    // The write took the first entry of block 4 although block 6 already has that name, so the
    // next listing holds both: 2 * 50 + 2 = 102 bytes.
    EXPECT_EQ(directoryEntry(*t.unit.disk, 0, 0)->usedMarker, 15);
    EXPECT_EQ(t.exchange('d', {}).size(), 1u + 102 + 12);

    // Found in block 4 although block 5 is bad: the search stops at the match.
    t.loadFormatted();
    t.exchange('w', writeProgramData("FOUR", 1, 1));
    spoil(5);
    EXPECT_EQ(t.exchange('r', name15("FOUR"))[6], 0x72);
}

TEST_F(Commands, ReadBlockLengthsAndNumbers) {
    block(20)->longBlock = 255;
    for (int i = 0; i < 3838; ++i)
        block(20)->data[i] = static_cast<uint8_t>(i);
    // Only 3838 bytes carry the pattern; the last two are left for the checksum of the long block,
    // without which the read would fail.
    sealBlock(block(20)->data, 3840);
    struct Case {
        const char* digits;
        size_t payload;
        const char* lengthField;
        const char* text;
    };
    // The payload is the 15-byte designation plus 2560 or 3840 block bytes. Numbers outside 0 to
    // 159 get the designation alone: 15 + 8 = 23. The digits are not checked, so '/', one below
    // '0', counts as -1 and "/00" becomes -100.
    const Case cases[] = {
        {"012", 2575, "2583", "Read Block 12..."},  {"020", 3855, "3863", "Read Block 20..."},
        {"159", 2575, "2583", "Read Block 159..."}, {"160", 15, "0023", "Read Block 160..."},
        {"/00", 15, "0023", "Read Block -100..."},  {"999", 15, "0023", "Read Block 999..."}};
    for (const Case& c : cases) {
        t.status.clear();
        const std::vector<uint8_t> sent = t.exchange('l', blockDesignation(c.digits));
        ASSERT_EQ(sent.size(), 1 + 12 + c.payload) << c.digits;
        EXPECT_EQ(std::string(sent.begin() + 7, sent.begin() + 11), c.lengthField);
        EXPECT_EQ(std::memcmp(sent.data() + 11, blockDesignation(c.digits).data(), 15), 0);
        EXPECT_EQ(t.status.texts(), std::vector<std::string>{c.text});
        EXPECT_EQ(t.noSleep.pauses().back(), 30); // no 100 ms pause before the acknowledge
    }
    const std::vector<uint8_t> longRead = t.exchange('l', blockDesignation("020"));
    EXPECT_EQ(std::memcmp(longRead.data() + 11 + 15, block(20)->data, 3840), 0);
}

TEST_F(Commands, WriteBlockLengths) {
    std::vector<uint8_t> longData = blockDesignation("030");
    for (int i = 0; i < 3840; ++i)
        longData.push_back(static_cast<uint8_t>(i * 3));
    EXPECT_EQ(wire(t.exchange('s', longData)), wire(ackThen(0x73, blockDesignation("030"))));
    EXPECT_EQ(lastText(), "Write Block 30 (3840 bytes)...");
    // The length of the data sent decides the block's kind: 3840 bytes make it long, 2560 make it
    // short.
    EXPECT_EQ(block(30)->longBlock, 255);
    EXPECT_EQ(t.unit.imageModified, 255);
    EXPECT_EQ(std::memcmp(block(30)->data, longData.data() + 15, 3840), 0);

    // Back to short; the bytes past 2560 stay but are no longer part of the block.
    std::vector<uint8_t> shortData = blockDesignation("030");
    std::vector<uint8_t> content(2560, 0x11);
    // Writing does not need a valid checksum, but the read below does.
    sealBlock(content.data(), 2560);
    shortData.insert(shortData.end(), content.begin(), content.end());
    t.exchange('s', shortData);
    EXPECT_EQ(block(30)->longBlock, 0);
    EXPECT_EQ(block(30)->data[3000], longData[15 + 3000]);
    EXPECT_EQ(wire(t.exchange('l', blockDesignation("030"))), wire(ackThen(0x6C, shortData)));

    // Stored as sent: a wrong checksum is kept, and ReadBlock then reports the bad block.
    shortData[15 + 2559] ^= 1;
    t.exchange('s', shortData);
    EXPECT_EQ(wire(t.exchange('l', blockDesignation("030"))), wire(ackThen(0xEC, {'3'})));

    // Other lengths and numbers change nothing but are answered as success.
    t.unit.imageModified = 0;
    const DiskImage before = *t.unit.disk;
    std::vector<uint8_t> hundred = blockDesignation("031");
    // 100 bytes less the 15-byte designation leave 85, which is neither block length, so nothing
    // is stored.
    hundred.resize(100, 0xEE);
    t.status.clear();
    EXPECT_EQ(wire(t.exchange('s', hundred)), wire(ackThen(0x73, blockDesignation("031"))));
    EXPECT_EQ(lastText(), "Write Block 31 (85 bytes)...");
    std::vector<uint8_t> outside = blockDesignation("/00");
    // Here the length is a valid 15 + 2560 and only the block number is out of range.
    outside.resize(2575, 0xEE);
    EXPECT_EQ(wire(t.exchange('s', outside)), wire(ackThen(0x73, blockDesignation("/00"))));
    EXPECT_EQ(lastText(), "Write Block -100 (2560 bytes)...");
    EXPECT_EQ(0, std::memcmp(&before, t.unit.disk, sizeof before));
    EXPECT_EQ(t.unit.imageModified, 0);
}

TEST_F(Commands, WriteProgramOnLongDataBlock) {
    block(10)->longBlock = 255;
    std::memset(block(10)->data, 0x66, 3840);
    t.exchange('w', writeProgramData("LONG", 1, 4));
    // Writing a program leaves the block's kind alone and seals only the first 2560 bytes. A block
    // read then checks all 3840 bytes, where the 0x66 tail spoils the result, and answers with a
    // bad block.
    EXPECT_EQ(block(10)->longBlock, 255);
    EXPECT_EQ(block(10)->data[2560], 0x66);
    EXPECT_EQ(block(10)->data[3839], 0x66);
    EXPECT_EQ(verifyBlock(block(10)->data, 2560), 255);
    EXPECT_EQ(wire(t.exchange('l', blockDesignation("010"))), wire(ackThen(0xEC, {'3'})));
}

TEST_F(Commands, RepairAndReadsChangeNothing) {
    t.exchange('w', writeProgramData("KEEP", 1, 1));
    t.unit.imageModified = 0;
    const DiskImage before = *t.unit.disk;
    // Repair answers with a single zero byte, hence length 0009, and does not touch the disk.
    EXPECT_EQ(wire(t.exchange('k', {})), wire("2B AA 55 AA 55 3C 6B 30 30 30 39 00 55 80"));
    EXPECT_EQ(lastText(), "Repair");
    t.exchange('r', name15("KEEP"));
    t.exchange('d', {});
    t.exchange('l', blockDesignation("004"));
    EXPECT_EQ(0, std::memcmp(&before, t.unit.disk, sizeof before));
    EXPECT_EQ(t.unit.imageModified, 0);
}
