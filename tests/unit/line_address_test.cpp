// Line addresses (device paths, rfc2217://, tcp://, listening lines, the faulty ones) and the
// reconnection waits of a network line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "platform/line_address.h"

namespace {

// Feeds tables of texts to parseLineAddress and compares kind, host and port, then passes the
// parsed result with its text to describeLineAddressError to check the wording of each fault. The
// reconnection half works on plain numbers: reconnectDelayMs takes the attempt and the random draw
// as arguments, so its results are repeatable and no test sleeps. ReconnectBackoff keeps its place
// between calls, so its test depends on the order of next and reset. The table loops set a trace
// of the current row, so a failure names the row it came from.
struct AddressCase {
    const char* text;
    LineKind kind;
    const char* host; // for the network kinds and the port faults after a good host
    // Stays 0 in the rows for devices and faults, even where the text holds a number such as
    // 65536, so a refused port must not leak into the result.
    int port;
};

// clang-format off
const AddressCase AddressCases[] = {
    {"/dev/ttyUSB0",                    LineDevice,    "",                0},
    {"COM3",                            LineDevice,    "",                0},
    {"ttyS0",                           LineDevice,    "",                0},
    {"dir/odd://name",                  LineDevice,    "",                0}, // a slash: a path
    {"://host:1",                       LineDevice,    "",                0}, // no scheme at all
    {"rfc2217://127.0.0.1:2000",        LineRfc2217,   "127.0.0.1",       2000},
    {"rfc2217://press-7.hall:1",        LineRfc2217,   "press-7.hall",    1},
    {"rfc2217://[::1]:65535",           LineRfc2217,   "::1",             65535},
    {"tcp://10.0.0.5:4001",             LineTcp,       "10.0.0.5",        4001},
    {"tcp://[fe80::1%eth0]:4001",       LineTcp,       "fe80::1%eth0",    4001},
    {"listen:tcp://0.0.0.0:4001",       LineListen,    "0.0.0.0",         4001},
    {"listen:tcp://[::]:7",             LineListen,    "::",              7},
    {"udp://127.0.0.1:4000",            LineBadScheme, "",                0},
    {"telnet://host:23",                LineBadScheme, "",                0},
    {"TCP://host:23",                   LineBadScheme, "",                0}, // schemes are lower case
    {"listen:udp://host:23",            LineBadScheme, "",                0},
    {"tcp://host:0",                    LineBadPort,   "host",            0},
    {"tcp://host:65536",                LineBadPort,   "host",            0},
    {"tcp://host:99999999999999999999", LineBadPort,   "host",            0},
    {"tcp://host:",                     LineBadPort,   "host",            0},
    {"tcp://host",                      LineBadPort,   "host",            0},
    {"tcp://host:-1",                   LineBadPort,   "host",            0},
    {"tcp://host:+80",                  LineBadPort,   "host",            0},
    {"tcp://host: 80",                  LineBadPort,   "host",            0},
    {"tcp://host:80x",                  LineBadPort,   "host",            0},
    {"rfc2217://host:2000/path",        LineBadPort,   "host",            0},
    {"rfc2217://[::1]",                 LineBadPort,   "::1",             0},
    {"rfc2217://[::1]2000",             LineBadPort,   "::1",             0},
    {"rfc2217://:2000",                 LineBadHost,   "",                0},
    {"rfc2217://[]:2000",               LineBadHost,   "",                0},
    {"rfc2217://[::1:2000",             LineBadHost,   "",                0},
    {"tcp://a,b:2000",                  LineBadHost,   "",                0}, // would split the stack
};
// clang-format on

TEST(LineAddress, SortsEachTextIntoItsKindWithHostAndPort) {
    for (const AddressCase& c : AddressCases) {
        SCOPED_TRACE(c.text);
        const LineAddress address = parseLineAddress(c.text);
        EXPECT_EQ(address.kind, c.kind);
        EXPECT_STREQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        // Having a host does not make a network line: the fault kinds must answer false here,
        // LineBadPort included.
        EXPECT_EQ(isNetworkLine(address.kind),
                  c.kind == LineRfc2217 || c.kind == LineTcp || c.kind == LineListen);
    }
}

TEST(LineAddress, NoTextIsADevicePathWithNothingFilledIn) {
    const LineAddress address = parseLineAddress(nullptr);
    EXPECT_EQ(address.kind, LineDevice);
    // The host must be a terminated empty string even for a null text, since callers may read it
    // as a C string.
    EXPECT_STREQ(address.host, "");
}

TEST(LineAddress, AHostTooLongForItsFieldIsRefusedNotCut) {
    // LineHostSize counts the closing NUL, so the longest host that fits has LineHostSize - 1
    // letters. One letter more must give LineBadHost, because a shortened host could name another
    // machine.
    const std::string fits(LineHostSize - 1, 'h');
    const std::string over(LineHostSize, 'h');
    const LineAddress good = parseLineAddress(("tcp://" + fits + ":80").c_str());
    EXPECT_EQ(good.kind, LineTcp);
    EXPECT_EQ(std::string(good.host), fits);
    EXPECT_EQ(parseLineAddress(("tcp://" + over + ":80").c_str()).kind, LineBadHost);
}

struct MessageCase {
    const char* text;
    const char* says; // a part of the message; empty: no message
};

// clang-format off
const MessageCase MessageCases[] = {
    {"udp://127.0.0.1:4000",    "unknown line address scheme \"udp\" (rfc2217://HOST:PORT or tcp://HOST:PORT)"},
    {"tcp://host:0",            "tcp://host:0: the port must be a number from 1 to 65535"},
    {"rfc2217://:2000",         "rfc2217://:2000: no host before the port"},
    {"rfc2217://host:2000",     ""},
    {"tcp://host:2000",         ""},
    {"/dev/ttyS0",              ""},
};
// clang-format on

TEST(LineAddress, EachFaultSaysWhatIsWrongAndTheGoodKindsSayNothing) {
    for (const MessageCase& c : MessageCases) {
        SCOPED_TRACE(c.text);
        // Starts with text in it, so the rows without a fault prove that an empty message is
        // really written and not just left over.
        char message[512] = "not touched";
        // Both calls get the same text because the message quotes it: the whole address for a port
        // or host fault, only the scheme for an unknown one.
        describeLineAddressError(c.text, parseLineAddress(c.text), message, sizeof message);
        // Needs its own branch: strstr finds an empty string in any text, so the search below
        // would pass whatever the message said.
        if (*c.says == 0)
            EXPECT_STREQ(message, "");
        else
            EXPECT_NE(std::strstr(message, c.says), nullptr) << message;
    }
}

TEST(LineAddress, AMessageIsCutToTheBufferItGets) {
    char message[16];
    std::memset(message, 'x', sizeof message);
    // Only 12 of the 16 bytes are offered, room for 11 characters and the NUL at index 11. Index
    // 12 is the first byte beyond and must keep its x.
    describeLineAddressError("udp://127.0.0.1:4000", parseLineAddress("udp://127.0.0.1:4000"),
                             message, 12);
    EXPECT_EQ(std::strlen(message), 11u);
    EXPECT_EQ(message[12], 'x');
}

// Inclusive bounds in milliseconds for one attempt. Attempt 3 has the ceiling 1000 * 8 = 8000 and
// a quarter of that is 2000, giving 6000 to 8000. Attempt 5 would reach 32000 and is held at
// 30000, so its least is 22500. Attempt 1000 would overflow an int if the doubling went on past
// the cap.
struct DelayCase {
    int attempt;
    int shortest;
    int longest;
};

// The ceiling doubles from 1 s and stops at 30 s; each wait is drawn from its upper quarter,
// never under 1 s.
// clang-format off
const DelayCase DelayCases[] = {
    {0,     1000,  1000},
    {1,     1500,  2000},
    {2,     3000,  4000},
    {3,     6000,  8000},
    {4,    12000, 16000},
    {5,    22500, 30000},
    {6,    22500, 30000},
    {30,   22500, 30000},
    {1000, 22500, 30000},
};
// clang-format on

TEST(ReconnectDelay, GrowsFromOneSecondToThirtyWithJitterInItsUpperQuarter) {
    // Includes draws at the edges of two spreads, 500 for attempt 1 and 7500 from attempt 5 on,
    // and the largest unsigned value, which would turn negative if it were taken as an int.
    const unsigned draws[] = {0u, 1u, 7u, 499u, 500u, 501u, 7500u, 123456789u, UINT_MAX};
    for (const DelayCase& c : DelayCases) {
        SCOPED_TRACE(c.attempt);
        int low = INT_MAX;
        int high = 0;
        for (unsigned random : draws) {
            const int delay = reconnectDelayMs(c.attempt, random);
            EXPECT_GE(delay, c.shortest) << random;
            EXPECT_LE(delay, c.longest) << random;
            low = delay < low ? delay : low;
            high = delay > high ? delay : high;
        }
        // The extremes of the range are reached: a draw of 0 waits the whole ceiling, one of
        // the spread itself the least.
        EXPECT_EQ(reconnectDelayMs(c.attempt, 0), c.longest);
        EXPECT_EQ(high, c.longest);
        // Attempt 0 has a single possible wait, 1000, so low equals high there.
        if (c.attempt > 0) {
            EXPECT_LT(low, high) << "no jitter";
        }
    }
}

TEST(ReconnectDelay, LinesThatFailTogetherSpreadOut) {
    std::set<int> seen;
    // The unsigned product wraps, which scatters consecutive numbers over the whole range, the
    // same way on each run. Attempt 5 allows 7501 different waits (22500 to 30000), so asking for
    // more than 100 distinct ones from 200 draws leaves ample room for repeats.
    for (unsigned random = 0; random < 200; ++random)
        seen.insert(reconnectDelayMs(5, random * 2654435761u));
    EXPECT_GT(seen.size(), 100u);
}

TEST(ReconnectBackoff, EachFailureWaitsLongerUpToTheCapAndAGoodConnectionStartsOver) {
    ReconnectBackoff backoff;
    const int ceilings[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int ceiling : ceilings) {
        // A draw of 0 waits the whole ceiling, which makes the sequence exact. Each call also
        // counts as one more failure.
        const int delay = backoff.next(0);
        EXPECT_EQ(delay, ceiling);
    }
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(backoff.next(0), ReconnectMaxMs);
    backoff.reset();
    // Two calls after the reset show that the doubling itself starts over, 1000 and then 2000, and
    // not just that one short wait is given.
    EXPECT_EQ(backoff.next(0), ReconnectFirstMs);
    EXPECT_EQ(backoff.next(0), 2000);
}

} // namespace
