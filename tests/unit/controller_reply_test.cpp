// The client's reading of a unit's answer: noise, false and cut frames, bad CRCs, the trace lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/controller.h"
#include "link/protocol_trace.h"
#include "support/test_support.h"
#include "zorvex/test_files.h"

using zorvextest::TempDir;

namespace {
// A unit that answers every request with the same bytes, in pieces of one
// size; after them the line either fails or stays silent. Pieces from
// slowFrom on come pauseMs apart.
class ScriptedUnit : public ControllerTransport {
  public:
    std::vector<uint8_t> answer;
    int piece = 1;
    bool hangsUp = true;
    size_t slowFrom = SIZE_MAX;
    int pauseMs = 0;
    int requests = 0;

    int transmit(const uint8_t*, int) override {
        ++requests;
        at_ = 0;
        due_ = {};
        return 0;
    }
    int receive(uint8_t* buffer, int size, int timeoutMs) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        if (at_ >= answer.size()) {
            if (hangsUp)
                return -1;
            std::this_thread::sleep_until(deadline);
            return 0;
        }
        if (at_ >= slowFrom) {
            if (due_ == Clock::time_point{})
                due_ = Clock::now() + std::chrono::milliseconds(pauseMs);
            if (due_ > deadline) {
                std::this_thread::sleep_until(deadline);
                return 0;
            }
            std::this_thread::sleep_until(due_);
            due_ = Clock::now() + std::chrono::milliseconds(pauseMs);
        }
        size_t n = static_cast<size_t>(piece < size ? piece : size);
        if (n > answer.size() - at_)
            n = answer.size() - at_;
        if (at_ < slowFrom && at_ + n > slowFrom)
            n = slowFrom - at_;
        std::memcpy(buffer, answer.data() + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }

  private:
    size_t at_ = 0;
    Clock::time_point due_{}; // when the next slow piece comes
};

const std::vector<uint8_t> ack = {0x2B};
const std::vector<uint8_t> repaired = hexBytes("AA 55 AA 55 3C 6B 30 30 30 39 00 55 80");
const std::vector<uint8_t> repairedBadCrc = hexBytes("AA 55 AA 55 3C 6B 30 30 30 39 00 55 81");
const char* const requestLine = "> request Repair 0x6B len 0008 crc good data(0)";
const char* const ackLine = "< ack 0x2B";
const char* const replyLine = "< reply Repair 0x6B len 0009 crc good data(1): 00";
} // namespace

struct ReplyCase {
    const char* name;
    std::vector<uint8_t> answer;
    bool hangsUp; // at the end of the answer: the line fails, or nothing more comes
    int result;
    const char* problem;            // when the result is not done
    std::vector<std::string> trace; // after the request's line
};

class ControllerReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ControllerReply, ReadsTheAnswerInAnyPieces) {
    const ReplyCase& c = GetParam();
    for (const int piece : {1, 2, 3, 4096}) {
        TempDir dir("controller-reply");
        const std::string path = dir.file("trace.txt");
        ProtocolTrace trace;
        char error[256];
        ASSERT_EQ(trace.open(path.c_str(), false, error, sizeof error), 0) << error;
        ScriptedUnit unit;
        unit.answer = c.answer;
        unit.piece = piece;
        unit.hangsUp = c.hangsUp;
        Controller controller(unit, &trace);
        controller.setRetries(0);
        controller.setSlackMs(1);
        EXPECT_EQ(controller.repair(), c.result) << "pieces of " << piece;
        if (c.result != ControllerDone) {
            EXPECT_STREQ(controller.problem(), c.problem) << "pieces of " << piece;
        }
        trace.close();
        std::vector<std::string> expected{requestLine};
        expected.insert(expected.end(), c.trace.begin(), c.trace.end());
        EXPECT_EQ(traceLines(path), expected) << "pieces of " << piece;
        EXPECT_EQ(unit.requests, 1);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ControllerReply, ::testing::Values(
    ReplyCase{"plain", join({ack, repaired}), true, ControllerDone, "",
              {ackLine, replyLine}},
    ReplyCase{"noise_before_ack_and_reply", join({hexBytes("00 13"), ack, hexBytes("7F"), repaired}),
              true, ControllerDone, "",
              {"< noise 2 bytes skipped: 00 13", ackLine, "< noise 1 byte skipped: 7F", replyLine}},
    // A header search that starts again from scratch at a mismatch would miss
    // each of these replies.
    ReplyCase{"sync_pair_before_header", join({ack, hexBytes("AA 55"), repaired}), true,
              ControllerDone, "", {ackLine, "< noise 2 bytes skipped: AA 55", replyLine}},
    ReplyCase{"two_sync_pairs_before_header", join({ack, hexBytes("AA 55 AA 55"), repaired}), true,
              ControllerDone, "", {ackLine, "< noise 4 bytes skipped: AA 55 AA 55", replyLine}},
    ReplyCase{"doubled_first_sync", join({ack, hexBytes("AA"), repaired}), true, ControllerDone, "",
              {ackLine, "< noise 1 byte skipped: AA", replyLine}},
    ReplyCase{"doubled_third_sync", join({ack, hexBytes("AA 55 AA"), repaired}), true,
              ControllerDone, "", {ackLine, "< noise 3 bytes skipped: AA 55 AA", replyLine}},
    // The request echoed back is not a reply; its 12 bytes are noise.
    ReplyCase{"own_request_echoed", join({ack, requestFrame(Repair, {}), repaired}), true,
              ControllerDone, "",
              {ackLine, "< noise 12 bytes skipped: AA 55 AA 55 3E 6B 30 30 30 38 3F 14", replyLine}},
    ReplyCase{"more_noise_than_shown",
              join({ack, std::vector<uint8_t>(20, 0x11), repaired}), true, ControllerDone, "",
              {ackLine,
               "< noise 20 bytes skipped: 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 ...",
               replyLine}},
    ReplyCase{"blank_in_length_then_good", join({ack, hexBytes("AA 55 AA 55 3C 6B 30 20"), repaired}),
              true, ControllerDone, "",
              {ackLine, "! < reply frame abandoned: a length digit was 0x20", replyLine}},
    ReplyCase{"bad_crc", join({ack, repairedBadCrc, repaired}), true, ControllerBadReply,
              "the reply's CRC was bad",
              {ackLine, "< reply Repair 0x6B len 0009 crc bad data(1): 00"}},
    ReplyCase{"line_fails_inside_a_header", join({ack, hexBytes("01 AA 55 AA")}), true,
              ControllerLinkFailed, "the line failed while waiting for the reply",
              {ackLine, "< noise 4 bytes skipped: 01 AA 55 AA"}},
    ReplyCase{"line_fails_inside_the_data", join({ack, hexBytes("AA 55 AA 55 3C 6B 30 30 31 30 00")}),
              true, ControllerLinkFailed, "the line failed while waiting for the reply", {ackLine}},
    ReplyCase{"no_acknowledge", hexBytes("00"), false, ControllerNoAnswer,
              "no acknowledge within 115 ms",
              {"< noise 1 byte skipped: 00", "! timeout: no acknowledge of Repair within 115 ms"}},
    ReplyCase{"header_cut_off", join({ack, hexBytes("AA 55 AA 55")}), false, ControllerNoAnswer,
              "no whole reply in time",
              {ackLine, "< noise 4 bytes skipped: AA 55 AA 55", "! timeout: no whole reply to Repair in time"}},
    ReplyCase{"length_cut_off", join({ack, hexBytes("AA 55 AA 55 3C 6B 30 30")}), false,
              ControllerNoAnswer, "no whole reply in time",
              {ackLine, "! timeout: no whole reply to Repair in time"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The wait for the header is short (the pause after the acknowledge, the
// header's line time, the slack); once the length is read the rest of the frame
// gets its own line time. Here the header's deadline is about 42 ms and a
// 1002-byte listing's rest about 1.4 s; the bytes stop for 150 ms twice.
TEST(ControllerReplyTime, TheLengthGivesTheRestItsLineTime) {
    struct Case {
        size_t slowFrom; // where in the frame the bytes start to come slowly
        int result;
    };
    const std::vector<uint8_t> listing = replyFrame(ReadEntries, std::vector<uint8_t>(1002, 0));
    for (const Case c : {Case{Frame::HeaderSize, ControllerDone}, Case{6, ControllerNoAnswer}}) {
        ScriptedUnit unit;
        unit.answer = join({ack, listing});
        unit.piece = 600;
        unit.hangsUp = false;
        unit.slowFrom = 1 + c.slowFrom;
        unit.pauseMs = 150;
        Controller controller(unit);
        controller.setRetries(0);
        controller.setSlackMs(1);
        std::vector<DirectoryEntry> got;
        EXPECT_EQ(controller.readEntries(got), c.result)
            << "slow from byte " << c.slowFrom << ": " << controller.problem();
        if (c.result == ControllerDone) {
            EXPECT_EQ(got.size(), 20u);
        }
    }
}
