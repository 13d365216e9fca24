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
#include "support/reference_frames.h"

namespace {
using Expected = ReferenceFrame;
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
