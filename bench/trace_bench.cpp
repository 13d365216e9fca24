// What the protocol trace costs per request: the three lines of a ReadBlock (request, ack, reply)
// written and flushed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "link/protocol.h"
#include "link/protocol_trace.h"

namespace {
// Times ProtocolTrace in two states: open on a file in the temporary folder, and never opened.
// Both benchmarks encode their frames before the loop, so only the tracing calls are timed. The
// file is created before the loop and removed after it, outside the measured time.
std::string tracePath() {
    return (std::filesystem::temp_directory_path() / "vestran-trace-bench.txt").string();
}

void BM_TraceReadBlock(benchmark::State& state) {
    ProtocolTrace trace;
    char error[256];
    const std::string path = tracePath();
    // The argument becomes the trace's full-data switch: 0 cuts the data, 1 writes it whole.
    if (trace.open(path.c_str(), state.range(0) != 0, error, sizeof error) != 0) {
        state.SkipWithError(error);
        return;
    }
    std::vector<uint8_t> request(Frame::MaxFrame), reply(Frame::MaxFrame);
    // One buffer serves both directions: the request takes only the first 15 bytes, the reply all
    // 2575.
    std::vector<uint8_t> payload(15 + 2560, 0x5A);
    const int requestSize =
        encodeFrame(request.data(), Frame::DirectionRequest, ReadBlock, payload.data(), 15);
    const int replySize = encodeFrame(reply.data(), Frame::DirectionReply, ReadBlock,
                                      payload.data(), static_cast<int>(payload.size()));
    for (auto _ : state) {
        trace.encodedFrame(request.data(), requestSize);
        trace.ack(Frame::DirectionReply);
        trace.encodedFrame(reply.data(), replySize);
    }
    // Closed before the removal, so that the trace no longer holds the file when its name goes.
    trace.close();
    std::remove(path.c_str());
}
// 0: data cut after 64 bytes (the default); 1: --trace-full.
BENCHMARK(BM_TraceReadBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TraceOff(benchmark::State& state) {
    ProtocolTrace trace; // never opened: what every event costs without --trace
    std::vector<uint8_t> reply(Frame::MaxFrame);
    std::vector<uint8_t> payload(15 + 2560, 0x5A);
    const int replySize = encodeFrame(reply.data(), Frame::DirectionReply, ReadBlock,
                                      payload.data(), static_cast<int>(payload.size()));
    for (auto _ : state)
        trace.encodedFrame(reply.data(), replySize);
}
BENCHMARK(BM_TraceOff);
} // namespace
