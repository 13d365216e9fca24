// Throughput of the frame sender and the frame receiver, in bytes per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "link/frame_codec.h"
#include "link/frame_receiver.h"
#include "link/serial_link.h"

namespace {
// Measures encoding and decoding apart from each other. encodeFrames sends through a SerialLink
// into a sink that counts the bytes and drops them, so its rate covers what the link sends and not
// just the payload. decodeFrames builds one frame before timing starts, then feeds it to a
// FrameReceiver and checks after the last byte that the request was signalled.
class NullSink : public ByteSink {
  public:
    void send(const uint8_t* data, int length) override {
        benchmark::DoNotOptimize(data);
        bytes += length;
    }
    long long bytes = 0;
};

void encodeFrames(benchmark::State& state) {
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    NullSink sink;
    SerialLink link(&sink);
    for (auto _ : state)
        link.sendFrame(payload.data(), static_cast<int>(payload.size()), 0x64);
    state.SetBytesProcessed(sink.bytes);
}
BENCHMARK(encodeFrames)->Arg(1)->Arg(2590)->Arg(7502)->Arg(9991);

// One byte per call, as the serial engine delivers them.
void decodeFrames(benchmark::State& state) {
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<uint8_t> frame(Frame::MaxFrame);
    frame.resize(
        static_cast<size_t>(encodeFrame(frame.data(), Frame::DirectionRequest, 'w', payload.data(),
                                        static_cast<int>(payload.size()))));
    Request request{};
    std::mutex lock;
    AutoResetEvent wake;
    FrameReceiver receiver(RequestTarget{&request, &lock, &wake});
    for (auto _ : state) {
        for (uint8_t b : frame)
            receiver.feed(1, &b);
        // The zero timeout allows no waiting: feed ran on this same thread, so the signal must
        // already be there once the last byte is in.
        if (!wake.waitFor(0))
            state.SkipWithError("frame not recognised");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
}
BENCHMARK(decodeFrames)->Arg(0)->Arg(2590)->Arg(9991);
} // namespace
