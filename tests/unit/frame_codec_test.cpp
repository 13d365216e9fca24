// The frame codec: round trips, the parser's events, and its two ways of seeking a header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "support/test_support.h"

namespace {
// A parser with its own data buffer, and what it said, one word per event:
// "begun:N" (N bytes skipped), "sized:N" (N data bytes), "abandoned",
// "good:CODE:HEX" and "bad:CODE".
struct Parsed {
    // The parser writes frame data straight into this object's own buffer, so a copied Parsed
    // would still fill the buffer of the one it was copied from.
    Parsed(uint8_t direction, SyncSearch search)
        : parser(direction, search, data, static_cast<int>(sizeof data)) {}

    // Returns only the events of these bytes, while the parser's state carries over from call to
    // call; a test can therefore stop in the middle of a frame and go on with a second call.
    std::vector<std::string> feed(const std::vector<uint8_t>& bytes) {
        std::vector<std::string> said;
        char word[64];
        for (uint8_t b : bytes) {
            switch (parser.step(b)) {
            case FrameBegun:
                said.push_back("begun:" + std::to_string(parser.skipped.count));
                break;
            case FrameSized:
                said.push_back("sized:" + std::to_string(parser.dataLength));
                break;
            case FrameAbandoned:
                said.push_back("abandoned");
                break;
            case FrameGood:
                // At most eight data bytes go into the word, so a test with a longer payload has
                // to compare the buffer itself.
                std::snprintf(word, sizeof word, "good:%02X:", parser.code);
                said.push_back(word + hexString(std::vector<uint8_t>(
                                          data, data + std::min(parser.dataLength, 8))));
                break;
            case FrameBadCrc:
                std::snprintf(word, sizeof word, "bad:%02X", parser.code);
                said.push_back(word);
                break;
            // A byte that only moves the parser on adds no word, so a stream in which no header is
            // found gives an empty list.
            default:
                break;
            }
        }
        return said;
    }

    uint8_t data[Frame::MaxPayload];
    FrameParser parser;
};

// The four digits count the data plus 8: 0009 here means one data byte, the 00, and the last two
// bytes are the CRC.
const std::vector<uint8_t> reply = hexBytes("AA 55 AA 55 3C 6B 30 30 30 39 00 55 80");
// The request's mark is 3E where the reply has 3C, and its digits 0008 mean no data at all.
const std::vector<uint8_t> request = hexBytes("AA 55 AA 55 3E 64 30 30 30 38 6B 15");
using Said = std::vector<std::string>;
} // namespace

TEST(FrameCodec, EncodedFramesParseBackInTheirOwnDirectionOnly) {
    for (const uint8_t direction : {Frame::DirectionRequest, Frame::DirectionReply}) {
        const uint8_t other =
            direction == Frame::DirectionRequest ? Frame::DirectionReply : Frame::DirectionRequest;
        for (const int length : {0, 1, 2590, Frame::MaxPayload}) {
            std::vector<uint8_t> payload(static_cast<size_t>(length));
            // Neighbouring bytes differ by 7 modulo 256, so AA 55 can't occur in the payload and a
            // parser for the other direction finds no header inside it.
            for (int i = 0; i < length; ++i)
                payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
            const std::vector<uint8_t> frame = direction == Frame::DirectionRequest
                                                   ? requestFrame(0xE4, payload)
                                                   : replyFrame(0xE4, payload);
            // The 12 bytes around the data are four sync bytes, the direction, the code, four
            // length digits and two CRC bytes.
            ASSERT_EQ(frame.size(), static_cast<size_t>(length + 12));
            for (const SyncSearch search : {DropBreakingByte, KeepHeaderStart}) {
                Parsed own(direction, search);
                EXPECT_EQ(own.feed(frame).back(),
                          "good:E4:" + hexString(std::vector<uint8_t>(
                                           payload.begin(), payload.begin() + std::min(length, 8))))
                    << length;
                EXPECT_EQ(own.parser.dataLength, length);
                // The event word shows eight bytes at most; this covers the rest of the 2590-byte
                // and the largest payload.
                EXPECT_TRUE(std::equal(payload.begin(), payload.end(), own.data)) << length;
                EXPECT_EQ(own.parser.state, WaitSync1);
                Parsed theirs(other, search);
                EXPECT_EQ(theirs.feed(frame), Said{}) << length;
            }
        }
    }
    uint8_t out[Frame::MaxFrame + 1];
    std::vector<uint8_t> tooLong(Frame::MaxPayload + 1);
    // A payload one byte over the limit is refused with length 0.
    EXPECT_EQ(encodeFrame(out, Frame::DirectionReply, 0x64, tooLong.data(), Frame::MaxPayload + 1),
              0);
}

struct SearchCase {
    const char* name;
    std::vector<uint8_t> stream;
    // A byte that breaks the header is thrown away even if it is AA itself. In AA AA 55 AA 55 3C
    // the second AA is lost, the next AA 55 then meets 3C where AA is due, and no frame begins.
    Said dropping; // DropBreakingByte
    // The tail that can still start a header is kept. In the same stream the second AA counts as
    // the first sync byte, so the frame begins with one byte skipped.
    Said keeping;  // KeepHeaderStart
};

class FrameSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FrameSearch, EventsOfEachWayOfSeeking) {
    const SearchCase& c = GetParam();
    // Both parsers look for replies, so a whole request ahead of one counts as 12 skipped bytes.
    // Each has its own state, and neither run can affect the other.
    Parsed dropping(Frame::DirectionReply, DropBreakingByte);
    EXPECT_EQ(dropping.feed(c.stream), c.dropping);
    Parsed keeping(Frame::DirectionReply, KeepHeaderStart);
    EXPECT_EQ(keeping.feed(c.stream), c.keeping);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, FrameSearch, ::testing::Values(
    SearchCase{"plain", reply,
               {"begun:0", "sized:1", "good:6B:00"}, {"begun:0", "sized:1", "good:6B:00"}},
    SearchCase{"noise_before", join({hexBytes("00 13"), reply}),
               {"begun:2", "sized:1", "good:6B:00"}, {"begun:2", "sized:1", "good:6B:00"}},
    SearchCase{"doubled_first_sync", join({hexBytes("AA"), reply}),
               {}, {"begun:1", "sized:1", "good:6B:00"}},
    SearchCase{"sync_pair_before", join({hexBytes("AA 55"), reply}),
               {}, {"begun:2", "sized:1", "good:6B:00"}},
    SearchCase{"sync_triple_before", join({hexBytes("AA 55 AA"), reply}),
               {}, {"begun:3", "sized:1", "good:6B:00"}},
    // The dropping search loses the first reply but finds the second one.
    SearchCase{"lost_then_found", join({hexBytes("AA 55"), reply, reply}),
               {"begun:15", "sized:1", "good:6B:00"},
               {"begun:2", "sized:1", "good:6B:00", "begun:0", "sized:1", "good:6B:00"}},
    SearchCase{"other_direction_is_noise", join({request, reply}),
               {"begun:12", "sized:1", "good:6B:00"}, {"begun:12", "sized:1", "good:6B:00"}},
    SearchCase{"blank_in_length", join({hexBytes("AA 55 AA 55 3C 6B 30 20"), reply}),
               {"begun:0", "abandoned", "begun:0", "sized:1", "good:6B:00"},
               {"begun:0", "abandoned", "begun:0", "sized:1", "good:6B:00"}},
    // The byte that breaks the length is dropped in either way of seeking.
    SearchCase{"sync_breaks_length", join({hexBytes("AA 55 AA 55 3C 6B 30 AA 55 AA 55 3C"),
                                           hexBytes("6B 30 30 30 39 00 55 80")}),
               {"begun:0", "abandoned"}, {"begun:0", "abandoned"}},
    SearchCase{"bad_crc", hexBytes("AA 55 AA 55 3C 6B 30 30 30 39 00 55 81"),
               {"begun:0", "sized:1", "bad:6B"}, {"begun:0", "sized:1", "bad:6B"}},
    SearchCase{"length_0000", hexBytes("AA 55 AA 55 3C 64 30 30 30 30 6A D3"),
               {"begun:0", "sized:0", "good:64:"}, {"begun:0", "sized:0", "good:64:"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Every stream of up to six bytes drawn from the header's own bytes and one
// stranger, then a reply: the keeping search begins a frame right after the
// first AA 55 AA 55 '<' in the stream; the dropping one after the first run of
// those five bytes that no breaking byte interrupts, restarting after the
// breaking byte.
TEST(FrameSearch, BeginsWhereEachRuleSaysForEveryShortPrefix) {
    static const uint8_t header[5] = {0xAA, 0x55, 0xAA, 0x55, 0x3C};
    // 3C ends a reply's header and 3E a request's; 00 belongs to neither.
    static const uint8_t alphabet[] = {0xAA, 0x55, 0x3C, 0x3E, 0x00};
    int checked = 0;
    for (int length = 0; length <= 6; ++length) {
        int combinations = 1;
        for (int i = 0; i < length; ++i)
            combinations *= 5;
        for (int n = 0; n < combinations; ++n) {
            std::vector<uint8_t> stream;
            // n is read as a base-5 number, lowest digit first: with length 2, n = 7 gives digits
            // 2 and 1, so the prefix is 3C 55.
            for (int i = 0, rest = n; i < length; ++i, rest /= 5)
                stream.push_back(alphabet[rest % 5]);
            stream.insert(stream.end(), reply.begin(), reply.end());

            // The reply at the end holds a full header, so this search always finds one, and the
            // index is also the number of bytes ahead of it.
            const size_t keepAt = static_cast<size_t>(
                std::search(stream.begin(), stream.end(), header, header + 5) - stream.begin());
            // The stream's size stands for "no header found", which can happen only to the
            // dropping search.
            size_t dropAt = stream.size();
            for (size_t i = 0, k = 0; i < stream.size(); ++i) {
                // On a mismatch k goes back to 0 without trying the same byte as a first sync
                // byte; that is the whole difference from the search above.
                k = stream[i] == header[k] ? k + 1 : 0;
                if (k == 5) {
                    dropAt = i - 4;
                    break;
                }
            }
            for (const SyncSearch search : {DropBreakingByte, KeepHeaderStart}) {
                const size_t at = search == KeepHeaderStart ? keepAt : dropAt;
                Parsed p(Frame::DirectionReply, search);
                size_t begun = stream.size();
                int skipped = -1;
                for (size_t i = 0; i < stream.size() && begun == stream.size(); ++i) {
                    if (p.parser.step(stream[i]) == FrameBegun) {
                        // The event comes with the header's fifth byte, so the frame started four
                        // bytes earlier. Setting begun also ends the loop, as only the first frame
                        // counts.
                        begun = i - 4;
                        skipped = p.parser.skipped.count;
                    }
                }
                ASSERT_EQ(begun, at) << hexString(stream) << " search " << search;
                if (at < stream.size()) {
                    // The bytes of headers that broke off count as skipped too, so the count
                    // equals the index where the good header starts.
                    ASSERT_EQ(skipped, static_cast<int>(at)) << hexString(stream);
                }
                ++checked;
            }
        }
    }
    // Two searches for each of the 19531 prefixes, 39062 in all; a loop that left some out would
    // show here.
    EXPECT_EQ(checked, 2 * (1 + 5 + 25 + 125 + 625 + 3125 + 15625));
}

TEST(FrameParser, DataBeyondTheBufferIsCheckedButNotStored) {
    uint8_t data[6];
    std::memset(data, 0xEE, sizeof data);
    // The parser is told of 4 bytes although the array has 6, so the last two show any write past
    // the limit.
    FrameParser parser(Frame::DirectionRequest, DropBreakingByte, data, 4);
    const std::vector<uint8_t> frame = requestFrame(0x77, hexBytes("01 02 03 04 05 06 07 08"));
    int last = FrameGoesOn;
    for (uint8_t b : frame)
        last = parser.step(b);
    EXPECT_EQ(last, FrameGood);
    // The length is the frame's, not the number of bytes stored, so a reader of the buffer must
    // limit it to the buffer's size.
    EXPECT_EQ(parser.dataLength, 8);
    EXPECT_EQ(hexString(std::vector<uint8_t>(data, data + 6)), "01 02 03 04 EE EE");
}

// What was skipped is told once, at the frame's beginning: neither the next
// byte nor a reset right after it carries it over to the next frame.
TEST(FrameParser, SkippedBytesAreToldOnce) {
    for (const bool resetAfterHeader : {false, true}) {
        Parsed p(Frame::DirectionRequest, DropBreakingByte);
        EXPECT_EQ(p.feed(hexBytes("01 02 03 AA 55 AA 55 3E")), Said{"begun:3"});
        // The skipped bytes themselves can still be read after the event, until the parser goes
        // on.
        EXPECT_EQ(hexString(std::vector<uint8_t>(p.parser.skipped.head, p.parser.skipped.head + 3)),
                  "01 02 03");
        if (resetAfterHeader)
            p.parser.reset();
        else
            p.feed(hexBytes("64 30 20"));
        // In the other branch the blank breaks the length and the frame is abandoned. Either way
        // the next header starts with nothing skipped, so the blank isn't counted either. The
        // extra parentheses keep the list's commas from splitting the macro's arguments.
        EXPECT_EQ(p.feed(request), (Said{"begun:0", "sized:0", "good:64:"}))
            << "reset " << resetAfterHeader;
    }
    // A reset while seeking keeps what was skipped so far.
    Parsed p(Frame::DirectionRequest, DropBreakingByte);
    p.feed(hexBytes("07 AA 55"));
    p.parser.reset();
    // The three are 07 and the broken-off AA 55. The reset also forgets the half-matched header:
    // without it the request's third sync byte, AA, would come where 3E is due, and the dropping
    // search would miss the frame.
    EXPECT_EQ(p.feed(request), (Said{"begun:3", "sized:0", "good:64:"}));
}
