// The web console's login limits in bounded tables.
#include "login_limiter.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>

#include "accounts.h"

// Decides whether a login attempt may go ahead, from the times of recent failed and good logins
// kept per address key and per user name. A caller asks allowed first, which changes nothing, and
// reports the outcome through failed or succeeded, which add the event. The LoginLimiter methods
// take its mutex for their whole run, as EventTable has no lock of its own. A key reaches its
// entry by hash, and each entry is a ring of times whose next slot is both the oldest event and
// the one to be overwritten.
std::string clientKey(const std::string& address) {
    unsigned char v4[4], v6[16];
    if (inet_pton(AF_INET, address.c_str(), v4) == 1)
        return v4[0] == 127 ? "loopback" : address;
    if (inet_pton(AF_INET6, address.c_str(), v6) != 1)
        return address;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6, loop, 16) == 0)
        return "loopback";
    if (std::memcmp(v6, mapped, 12) == 0) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, v6 + 12, text, sizeof text);
        return clientKey(text);
    }
    std::memset(v6 + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, v6, text, sizeof text);
    return std::string(text) + "/64";
}

EventTable::EventTable(size_t slots, int limit, Clock::duration window)
    : slots_(slots), limit_(limit), window_(window) {
    // limit must be at least 1: belowIn and add index the ring without checking that it has a
    // slot.
    overflow_.times.assign(static_cast<size_t>(limit), Clock::time_point{});
    // Keys are hashed with a secret of this process, so no one can make two keys collide.
    randombytes_buf(hashKey_, sizeof hashKey_);
}

uint64_t EventTable::hashOf(const std::string& key) const {
    static_assert(crypto_shorthash_BYTES == 8, "a 64-bit hash");
    static_assert(crypto_shorthash_KEYBYTES == sizeof hashKey_, "its key");
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), hashKey_);
    uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

bool EventTable::belowIn(const Entry& e, Clock::time_point now) const {
    // The oldest of the last limit events: within the window, the limit is reached.
    const Clock::time_point oldest = e.times[e.next];
    // A default time_point marks a slot never filled, so fewer than limit events always pass. With
    // limit 5 and window 60 s, events at 10, 20, 30, 40 and 50 s refuse at 65 s (65 - 10 = 55) and
    // pass again at 70 s.
    return oldest == Clock::time_point{} || now - oldest >= window_;
}

bool EventTable::below(const std::string& key, Clock::time_point now) const {
    auto it = entries_.find(hashOf(key));
    if (it != entries_.end())
        return belowIn(it->second, now);
    // A key without an entry would go to the overflow when the table is full of live ones.
    if (entries_.size() < slots_)
        return true;
    // This must agree with entryFor: an expired entry would be replaced there, so the new key
    // would start with an empty ring.
    for (const auto& e : entries_)
        if (now - e.second.last >= window_)
            return true;
    return belowIn(overflow_, now);
}

EventTable::Entry* EventTable::entryFor(const std::string& key, Clock::time_point now) {
    const uint64_t h = hashOf(key);
    auto it = entries_.find(h);
    if (it != entries_.end())
        return &it->second;
    // The scan runs only for a new key in a full table and picks the expired entry with the oldest
    // last event. A live entry is never evicted, or a flood of keys could wipe its count.
    if (entries_.size() >= slots_) {
        auto unused = entries_.end();
        for (auto e = entries_.begin(); e != entries_.end(); ++e)
            if (now - e->second.last >= window_ &&
                (unused == entries_.end() || e->second.last < unused->second.last))
                unused = e;
        if (unused == entries_.end())
            return &overflow_;
        // Erasing before the insertion below keeps the table at no more than slots_ entries.
        entries_.erase(unused);
    }
    Entry& e = entries_[h];
    e.times.assign(static_cast<size_t>(limit_), Clock::time_point{});
    return &e;
}

void EventTable::add(const std::string& key, Clock::time_point now) {
    Entry* e = entryFor(key, now);
    e->times[e->next] = now;
    e->next = (e->next + 1) % e->times.size();
    e->last = now;
}

// Events that key left in the overflow entry stay, since they are mixed with those of other keys.
void EventTable::forget(const std::string& key) {
    entries_.erase(hashOf(key));
}

LoginLimiter::LoginLimiter() = default;

// Names already present keep their counts, because operator[] only creates what is absent.
void LoginLimiter::setAccounts(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& n : names)
        accounts_[n];
}

bool LoginLimiter::allowed(const std::string& address, const std::string& user,
                           Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = clientKey(address);
    if (!addressFailures_.below(key, now) || !addressLogins_.below(key, now))
        return false;
    auto it = accounts_.find(user);
    if (it != accounts_.end())
        return it->second.failures.below(user, now) && it->second.logins.below(user, now);
    return !validUserName(user) || otherNames_.below(user, now);
}

void LoginLimiter::failed(const std::string& address, const std::string& user,
                          Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The address is charged whatever the name was, so trying many names from one address still
    // runs into its limit.
    addressFailures_.add(clientKey(address), now);
    auto it = accounts_.find(user);
    if (it != accounts_.end())
        it->second.failures.add(user, now);
    else if (validUserName(user))
        otherNames_.add(user, now);
}

void LoginLimiter::succeeded(const std::string& address, const std::string& user,
                             Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    addressLogins_.add(clientKey(address), now);
    auto it = accounts_.find(user);
    if (it == accounts_.end())
        return;
    // The one who knows the password: the name's failures are forgotten, not its address's.
    it->second.failures.forget(user);
    it->second.logins.add(user, now);
}
