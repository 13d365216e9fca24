// The web console's login sessions and their CSRF tokens.
#include "sessions.h"

#include <sodium.h>

// Makes random tokens, compares secrets and keeps logins in one mutex-guarded map from token to
// user, role and CSRF token. open() clears lapsed sessions and makes room before it adds one,
// find() copies a session out and restarts its idle time, and close() removes it. libsodium must
// be initialised before the first token is drawn.
std::string randomToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// Sizes are compared first because sodium_memcmp reads the same number of bytes from both. Two
// empty texts count as different, so a missing token cannot match another missing one.
bool sameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SessionStore::open(const std::string& user, Role role) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->second.used > IdleLimit ? sessions_.erase(it) : std::next(it);
    // Full: the least recently used goes.
    while (sessions_.size() >= MaxSessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        sessions_.erase(oldest);
    }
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
    it->second.used = now;
    *out = it->second.session;
    return true;
}

void SessionStore::close(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(token);
}
