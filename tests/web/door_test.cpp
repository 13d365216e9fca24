// The web console's door tables on a clock the test sets: login limits under floods of names and
// addresses, the address keys, and sessions bounded per account.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "login_limiter.h"
#include "sessions.h"

namespace {

using Clock = LoginLimiter::Clock;
using std::chrono::seconds;

const bool sodiumReady = sodium_init() >= 0;

// An address of its own for each n, none of them on the loopback.
std::string lanAddress(int n) {
    return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
           std::to_string(n & 255);
}

TEST(ClientKey, LoopbackIsOneAddressAndIpv6CountsBySlash64) {
    // clang-format off
    const struct { const char* address; const char* key; } cases[] = {
        {"127.0.0.1",              "loopback"},
        {"127.200.3.4",            "loopback"},
        {"::1",                    "loopback"},
        {"::ffff:127.0.0.5",       "loopback"},
        {"10.1.2.3",               "10.1.2.3"},
        {"::ffff:10.1.2.3",        "10.1.2.3"},
        {"2001:db8:1:2:3:4:5:6",   "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1",   "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1",        "2001:db8:1:3::/64"},
        {"fe80::1",                "fe80::/64"},
        {"not an address",         "not an address"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(clientKey(c.address), c.key) << c.address;
}

TEST(LoginLimiter, AFloodOfNamesAndAddressesNeverLiftsAnAccountsLimit) {
    ASSERT_TRUE(sodiumReady);
    LoginLimiter limiter;
    limiter.setAccounts({"alice", "victor"});
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < LoginLimiter::Failures; ++i) {
        ASSERT_TRUE(limiter.allowed(lanAddress(i), "alice", t0));
        limiter.failed(lanAddress(i), "alice", t0);
    }
    EXPECT_FALSE(limiter.allowed("10.250.0.1", "alice", t0));
    // 4,100 names that could be accounts', each from an address of its own; then names that
    // cannot, and addresses past the table's size.
    for (int i = 0; i < 4100; ++i) {
        const std::string name = "junk" + std::to_string(i);
        if (limiter.allowed(lanAddress(1000 + i), name, t0 + seconds(1)))
            limiter.failed(lanAddress(1000 + i), name, t0 + seconds(1));
    }
    for (int i = 0; i < 5000; ++i)
        limiter.failed(lanAddress(20000 + i), "no such name " + std::to_string(i), t0 + seconds(2));
    // From an address in the table (a new one now shares the overflow, full as well): alice's
    // name is still limited, victor's is not.
    EXPECT_FALSE(limiter.allowed(lanAddress(0), "alice", t0 + seconds(59)));
    EXPECT_TRUE(limiter.allowed(lanAddress(0), "victor", t0 + seconds(59)));
    EXPECT_FALSE(limiter.allowed("10.250.0.2", "victor", t0 + seconds(59)));
    // The minute over, alice may try again, from anywhere.
    EXPECT_TRUE(limiter.allowed("10.250.0.2", "alice", t0 + seconds(63)));
}

TEST(LoginLimiter, AddressesThatFindNoRoomAreLimitedTogether) {
    ASSERT_TRUE(sodiumReady);
    LoginLimiter limiter;
    limiter.setAccounts({"alice"});
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < LoginLimiter::Failures; ++i)
        limiter.failed("10.250.0.1", "bad name!", t0);
    EXPECT_FALSE(limiter.allowed("10.250.0.1", "alice", t0));
    // A name that cannot be an account's costs its address only, so it never limits a name.
    EXPECT_TRUE(limiter.allowed("10.250.0.2", "bad name!", t0));
    // The table fills with live entries; the addresses beyond share one.
    const int beyond = static_cast<int>(LoginLimiter::Slots) + LoginLimiter::Failures;
    for (int i = 0; i < beyond; ++i)
        limiter.failed(lanAddress(i), "bad name!", t0 + seconds(1));
    EXPECT_FALSE(limiter.allowed("10.250.0.1", "alice", t0 + seconds(2)));
    EXPECT_FALSE(limiter.allowed("10.250.9.9", "alice", t0 + seconds(2)));
    // Entries whose failures have all left the window are used again.
    EXPECT_TRUE(limiter.allowed("10.250.0.1", "alice", t0 + seconds(62)));
    EXPECT_TRUE(limiter.allowed("10.250.9.9", "alice", t0 + seconds(62)));
    limiter.failed("10.250.9.9", "alice", t0 + seconds(62));
    EXPECT_TRUE(limiter.allowed("10.250.9.9", "alice", t0 + seconds(62)));
}

TEST(LoginLimiter, GoodLoginsAreLimitedPerAccountAndPerAddress) {
    ASSERT_TRUE(sodiumReady);
    LoginLimiter limiter;
    limiter.setAccounts({"a", "b", "c", "d", "e"});
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < LoginLimiter::NameLogins; ++i) {
        ASSERT_TRUE(limiter.allowed(lanAddress(i), "a", t0));
        limiter.succeeded(lanAddress(i), "a", t0);
    }
    EXPECT_FALSE(limiter.allowed("10.250.0.1", "a", t0));
    EXPECT_TRUE(limiter.allowed("10.250.0.1", "b", t0));
    // From one address: AddressLogins in all, whichever the accounts.
    const char* names[] = {"b", "c", "d"};
    for (int i = 0; i < LoginLimiter::AddressLogins; ++i)
        limiter.succeeded("10.250.0.2", names[i % 3], t0);
    EXPECT_FALSE(limiter.allowed("10.250.0.2", "e", t0));
    EXPECT_TRUE(limiter.allowed("10.250.0.3", "e", t0));
    EXPECT_TRUE(limiter.allowed("10.250.0.2", "e", t0 + seconds(61)));
    EXPECT_TRUE(limiter.allowed("10.250.0.1", "a", t0 + seconds(61)));
}

TEST(LoginLimiter, AGoodLoginForgetsItsNamesFailuresNotItsAddresss) {
    ASSERT_TRUE(sodiumReady);
    LoginLimiter limiter;
    limiter.setAccounts({"alice"});
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < LoginLimiter::Failures - 1; ++i)
        limiter.failed("10.0.0.1", "alice", t0);
    limiter.succeeded("10.0.0.2", "alice", t0);
    limiter.failed("10.0.0.3", "alice", t0);
    EXPECT_TRUE(limiter.allowed("10.0.0.4", "alice", t0));
    limiter.failed("10.0.0.1", "alice", t0);
    EXPECT_FALSE(limiter.allowed("10.0.0.1", "alice", t0));
}

TEST(SessionStore, AnAccountsSessionsPushOutOnlyItsOwn) {
    ASSERT_TRUE(sodiumReady);
    SessionStore store;
    const std::string operatorToken = store.open("alice", Role::Operator);
    std::vector<std::string> viewer;
    for (size_t i = 0; i < SessionStore::MaxPerAccount + 1; ++i)
        viewer.push_back(store.open("victor", Role::Viewer));
    WebSession s;
    EXPECT_FALSE(store.find(viewer[0], &s));
    for (size_t i = 1; i < viewer.size(); ++i)
        EXPECT_TRUE(store.find(viewer[i], &s)) << i;
    ASSERT_TRUE(store.find(operatorToken, &s));
    EXPECT_EQ(s.user, "alice");
    // A full table: the account holding the most loses its least recently used.
    for (size_t a = 0; a < SessionStore::MaxSessions / SessionStore::MaxPerAccount; ++a)
        for (size_t i = 0; i < SessionStore::MaxPerAccount; ++i)
            store.open("user" + std::to_string(a), Role::Viewer);
    EXPECT_TRUE(store.find(operatorToken, &s));
    const std::string late = store.open("late", Role::Viewer);
    EXPECT_TRUE(store.find(late, &s));
    EXPECT_TRUE(store.find(operatorToken, &s));
}

} // namespace
