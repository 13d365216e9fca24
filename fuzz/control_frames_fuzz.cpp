// Fuzzes FRAMES on the control socket: request frames read off the bytes a client sends, each
// run through the line's command handlers on a unit in this process.
//
// The first input byte chooses how the rest is cut into reads. The frames read must be the
// ones an independent decoder finds in the bytes (support/reference_frames.h), whatever the
// pieces; each one's answer must be acknowledges and reply frames, each whole with a CRC that
// checks. The disk goes back to a formatted one after an input that changed it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "image/disk_image.h"
#include "link/byte_sink.h"
#include "service/command_runner.h"
#include "service/control_request.h"
#include "service/unit.h"
#include "support/reference_frames.h"

namespace {

class Collect : public ByteSink {
  public:
    void send(const uint8_t* data, int length) override {
        bytes.insert(bytes.end(), data, data + length);
    }
    std::vector<uint8_t> bytes;
};

// The answer: one or more acknowledges each followed by a whole reply frame, or nothing (a
// request the unit does not answer).
void checkAnswer(const std::vector<uint8_t>& a) {
    size_t at = 0;
    while (at < a.size()) {
        check(a[at] == 0x2B, "an answer that does not begin with the acknowledge");
        ++at;
        static const uint8_t head[5] = {0xAA, 0x55, 0xAA, 0x55, 0x3C};
        check(a.size() - at >= 12 && std::memcmp(&a[at], head, 5) == 0,
              "an acknowledge without a reply frame behind it");
        int value = 0;
        for (int d = 0; d < 4; ++d) {
            const uint8_t c = a[at + 6 + d];
            check(c >= '0' && c <= '9', "a reply's length field is not four digits");
            value = value * 10 + (c - '0');
        }
        const size_t data = value > 8 ? static_cast<size_t>(value - 8) : 0;
        check(a.size() - at >= 5 + 5 + data + 2, "a reply frame cut short");
        const uint16_t crc = referenceCrc(&a[at + 5], 5 + data);
        check(a[at + 10 + data] == (crc & 0xFF) && a[at + 11 + data] == (crc >> 8),
              "a reply frame whose CRC does not check");
        at += 12 + data;
    }
}

struct Served {
    Unit unit;
    DiskImage formatted;
    CommandRunner* runner = nullptr;
    Served() {
        for (int n = 0; n < BlockCount; ++n)
            formatBlock(*unit.disk, n);
        formatted = *unit.disk;
        serveDisk(unit);
        runner = new CommandRunner(unit);
        check(runner->ready(), "the command runner has no buffers");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Served* served = new Served();
    if (size == 0)
        return 0;
    const uint8_t* bytes = data + 1;
    const size_t count = size - 1;
    const std::vector<ReferenceFrame> expected = referenceFrames(bytes, count);
    ControlFrameReader reader;
    check(reader.ready(), "the frame reader has no buffers");
    uint32_t state = data[0] * 2654435761u + 1;
    size_t at = 0;
    size_t seen = 0;
    int run = 0;
    const uint32_t sequence = served->unit.changeSequence;
    while (at < count) {
        state = state * 1103515245u + 12345u;
        size_t piece = data[0] == 0 ? count - at : 1 + (state >> 16) % 64;
        piece = piece < count - at ? piece : count - at;
        size_t used = 0;
        while (used < piece) {
            int event = ControlFrameNone;
            used += reader.feed(bytes + at + used, piece - used, event);
            if (event != ControlFrameGood)
                continue;
            check(seen < expected.size(), "a frame that the bytes do not hold");
            const ReferenceFrame& e = expected[seen++];
            const Request& request = reader.request();
            check(request.command == e.command && request.dataLength == e.length &&
                      std::memcmp(request.data, bytes + e.dataAt, static_cast<size_t>(e.length)) ==
                          0,
                  "a frame read other than the bytes hold it");
            // A few commands each: a Format or a long listing costs the run its speed.
            if (run++ < 4) {
                Collect answer;
                check(served->runner->run(request, answer, "fuzz") == 0, "the runner refused");
                checkAnswer(answer.bytes);
            }
        }
        at += piece;
    }
    check(seen == expected.size(), "a frame in the bytes was not read");
    if (served->unit.changeSequence != sequence) {
        std::lock_guard<std::mutex> hold(served->unit.diskLock);
        *served->unit.disk = served->formatted;
    }
    return 0;
}
