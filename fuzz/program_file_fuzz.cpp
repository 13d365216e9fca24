// Fuzzes program files through the controller client and a unit in this process: put, list, get.
//
// The input is a program file (name, info, 2560 data bytes, as vestran-disk
// get writes it; shorter inputs are padded with zeros, longer ones cut). It
// is written with WriteProgram, then must be listed with its name and info,
// come back from ReadProgram byte for byte save the two checksum bytes (the
// unit's sum of the data). A name with a NUL ends there, so it may land in
// any entry holding the same name up to that NUL: ReadProgram must then give
// that entry's name, which the listing must show.
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/controller.h"
#include "client/unit_transport.h"
#include "fuzz_check.h"
#include "image/disk_image.h"

namespace {
// Equal as the unit compares names: up to and including the first NUL, at most 15 bytes.
// Written here again on purpose: the check must not share the code it checks.
bool namesEqual(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 15; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

struct Served {
    UnitTransport transport;
    Controller controller{transport};
    Served() {
        for (int n = 0; n < BlockCount; ++n)
            formatBlock(*transport.unit().disk, n);
        check(transport.start() == 0, "the unit does not start");
        controller.setSlackMs(5000);
        controller.setRetries(0);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Served* served = new Served();
    Controller& c = served->controller;
    uint8_t file[ProgramFileSize] = {};
    std::memcpy(file, data, size < sizeof file ? size : sizeof file);

    check(c.writeProgram(file) == ControllerDone, "WriteProgram was not done");
    uint8_t back[ProgramFileSize];
    check(c.readProgram(file, back) == ControllerDone,
          "ReadProgram of the name just written failed");
    check(namesEqual(back, file), "ReadProgram answered another name");
    check(std::memcmp(back + 15, file + 15, 15) == 0, "the program info changed");
    check(std::memcmp(back + 30, file + 30, 2558) == 0, "the program data changed");
    uint16_t sum = 0;
    for (int i = 0; i < 2558; ++i)
        sum = static_cast<uint16_t>(sum + file[30 + i]);
    check(back[30 + 2558] == (sum & 0xFF) && back[30 + 2559] == (sum >> 8),
          "the data block's checksum is not the sum of its bytes");

    // The listing holds an entry in use with that name and info.
    std::vector<DirectoryEntry> entries;
    check(c.readEntries(entries) == ControllerDone, "ReadEntries failed");
    bool listed = false;
    for (const DirectoryEntry& e : entries)
        listed = listed || (namesEqual(e.name, back) && std::memcmp(e.name, back, 15) == 0 &&
                            std::memcmp(e.programInfo, file + 15, 15) == 0);
    check(listed, "the program is not listed with its name and info");

    // Deleted, so that the directory never fills up over the run.
    check(c.deleteProgram(file) == ControllerDone, "DeleteProgram was not done");
    return 0;
}
