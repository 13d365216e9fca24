// The web console's login limits: failed and good logins counted per client address and per
// user name in tables of fixed size that a flood of names or addresses cannot flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The key a client address is counted under: IPv4 as it is, IPv6 by its /64 (one host's
// share), and the whole loopback (127/8, ::1) as one address, since any local user has all of it.
std::string clientKey(const std::string& address);

// Events in a sliding window, counted per key in at most Slots entries. A new key takes a free
// entry, else one whose events have all left the window (the longest unused of those); when
// there is none, it shares one overflow entry with every other key that found no room, so a
// flood of keys is limited as one key, never forgotten.
class EventTable {
  public:
    using Clock = std::chrono::steady_clock;
    EventTable(size_t slots, int limit, Clock::duration window);
    // Fewer than limit events of key in the window.
    bool below(const std::string& key, Clock::time_point now) const;
    void add(const std::string& key, Clock::time_point now);
    void forget(const std::string& key);
    size_t entries() const { return entries_.size(); }

  private:
    struct Entry {
        std::vector<Clock::time_point> times; // a ring of the last limit events
        size_t next = 0;
        Clock::time_point last{};
    };
    bool belowIn(const Entry& e, Clock::time_point now) const;
    Entry* entryFor(const std::string& key, Clock::time_point now);

    size_t slots_;
    int limit_;
    Clock::duration window_;
    std::unordered_map<uint64_t, Entry> entries_;
    Entry overflow_;
    unsigned char hashKey_[16];
    uint64_t hashOf(const std::string& key) const;
};

// Logins: at most Failures failed ones a minute per client address and per user name, at most
// NameLogins good ones a minute per account and AddressLogins per client address. A name that
// cannot be an account's (not letters, digits and "-_.@") costs its address only.
class LoginLimiter {
  public:
    using Clock = EventTable::Clock;
    static constexpr int Failures = 5;
    static constexpr int NameLogins = 20;
    static constexpr int AddressLogins = 60;
    static constexpr std::chrono::seconds Window{60};
    static constexpr size_t Slots = 4096;

    LoginLimiter();
    // The accounts of the users file: each has entries of its own, outside the shared tables.
    void setAccounts(const std::vector<std::string>& names);
    bool allowed(const std::string& address, const std::string& user, Clock::time_point now);
    void failed(const std::string& address, const std::string& user, Clock::time_point now);
    void succeeded(const std::string& address, const std::string& user, Clock::time_point now);

    bool allowed(const std::string& address, const std::string& user) {
        return allowed(address, user, Clock::now());
    }
    void failed(const std::string& address, const std::string& user) {
        failed(address, user, Clock::now());
    }
    void succeeded(const std::string& address, const std::string& user) {
        succeeded(address, user, Clock::now());
    }

  private:
    struct AccountLimits {
        EventTable failures{1, Failures, Window};
        EventTable logins{1, NameLogins, Window};
    };
    std::mutex mutex_;
    std::map<std::string, AccountLimits> accounts_;
    EventTable addressFailures_{Slots, Failures, Window};
    EventTable addressLogins_{Slots, AddressLogins, Window};
    EventTable otherNames_{Slots, Failures, Window};
};
