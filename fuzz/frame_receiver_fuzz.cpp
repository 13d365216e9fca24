// Fuzzes the frame receiver: every wake-up must carry a frame the input really holds.
//
// An independent decoder scans the same bytes for the frames a receiver must
// accept (sync AA 55 AA 55, '>', command, four digits, data, CRC-16/ARC that
// checks); the receiver's wake-ups must match them one for one, in order, with
// the same command, length and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/frame_receiver.h"
#include "support/reference_crc.h"

namespace {
struct Expected {
    uint8_t command;
    int length;
    size_t dataAt;
};

// The frames a byte-at-a-time parser that drops a breaking byte must find.
std::vector<Expected> referenceFrames(const uint8_t* p, size_t n) {
    std::vector<Expected> out;
    size_t i = 0;
    static const uint8_t sync[5] = {0xAA, 0x55, 0xAA, 0x55, 0x3E};
    while (i < n) {
        int k = 0;
        while (k < 5 && i < n) {
            if (p[i] == sync[k]) {
                ++k;
                ++i;
            } else {
                ++i; // the breaking byte is dropped, not looked at again
                k = 0;
            }
        }
        if (k < 5)
            break;
        const size_t start = i; // command byte
        if (start + 5 > n)
            break;
        int value = 0;
        bool digits = true;
        for (int d = 0; d < 4; ++d) {
            const uint8_t c = p[start + 1 + d];
            if (c < '0' || c > '9') {
                digits = false;
                i = start + 1 + d + 1;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (!digits)
            continue;
        const int length = value > 8 ? value - 8 : 0;
        const size_t end = start + 5 + static_cast<size_t>(length) + 2;
        if (end > n)
            break;
        const uint16_t crc = referenceCrc(p + start, 5 + static_cast<size_t>(length));
        if (p[end - 2] == (crc & 0xFF) && p[end - 1] == (crc >> 8))
            out.push_back({p[start], length, start + 5});
        i = end;
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Request* request = new Request();
    std::mutex lock;
    AutoResetEvent wake;
    FrameReceiver receiver(RequestTarget{request, &lock, &wake});
    const std::vector<Expected> expected = referenceFrames(data, size);
    size_t seen = 0;
    // The bytes follow each other closely (one clock value for all), as the
    // bytes of a frame do: the abandon of a stalled frame never comes in.
    for (size_t i = 0; i < size; ++i) {
        receiver.feedAt(1, data + i, 0);
        if (!wake.tryWait())
            continue;
        if (seen >= expected.size())
            std::abort(); // a wake-up for no frame the input holds
        const Expected& e = expected[seen++];
        if (request->command != e.command || request->dataLength != e.length ||
            std::memcmp(request->data, data + e.dataAt, static_cast<size_t>(e.length)) != 0)
            std::abort();
    }
    if (seen != expected.size())
        std::abort(); // a good frame that did not wake the worker
    return 0;
}
