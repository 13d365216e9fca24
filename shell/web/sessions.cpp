// The web console's login sessions and their CSRF tokens.
#include "sessions.h"

#include <sodium.h>

// Each byte gives two digits and sodium_bin2hex adds a terminator, hence 65 characters of buffer.
// The 64 digits are the length find() insists on.
std::string randomToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// Two empty texts do not match, so a request that carries no token cannot pass by comparing equal
// to an empty one.
bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Lapsed sessions go first, so they count against neither bound below.
std::string SessionStore::open(const std::string& user, Role role) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->second.used > IdleLimit ? sessions_.erase(it) : std::next(it);
    // Sessions of one account push out only that account's: the least recently used goes.
    auto dropOldestOf = [&](const std::string& account) {
        auto oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.session.user == account &&
                (oldest == sessions_.end() || it->second.used < oldest->second.used))
                oldest = it;
        if (oldest != sessions_.end())
            sessions_.erase(oldest);
    };
    // held mirrors sessions_ by account and must be kept in step with each drop. Looking up an
    // account without sessions adds it at 0.
    std::map<std::string, size_t> held;
    for (const auto& e : sessions_)
        ++held[e.second.session.user];
    while (held[user] >= MaxPerAccount) {
        dropOldestOf(user);
        --held[user];
    }
    // With 1024 sessions and 16 as the largest holding, that account drops to 15 and the new
    // session takes the place.
    while (sessions_.size() >= MaxSessions) {
        auto most = held.begin();
        for (auto it = held.begin(); it != held.end(); ++it)
            if (it->second > most->second)
                most = it;
        dropOldestOf(most->first);
        --most->second;
    }
    // The CSRF token is drawn separately from the cookie's, so a page can show it without giving
    // away the session's key.
    const std::string token = randomToken();
    sessions_[token] = Entry{WebSession{user, role, randomToken()}, now};
    return token;
}

bool SessionStore::find(const std::string& token, WebSession* out) {
    if (token.size() != 64)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end())
        return false;
    const Clock::time_point now = Clock::now();
    if (now - it->second.used > IdleLimit) {
        sessions_.erase(it);
        return false;
    }
    // The idle limit counts from the last use: a session used every 7 hours does not lapse.
    it->second.used = now;
    *out = it->second.session;
    return true;
}

void SessionStore::close(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(token);
}
