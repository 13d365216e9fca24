// The web console's login sessions: a random token in the cookie, the user and role behind it,
// and the session's CSRF token that every change must carry.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "accounts.h"

struct WebSession {
    std::string user;
    Role role = Role::Viewer;
    std::string csrf;
};

class SessionStore {
  public:
    static constexpr std::chrono::hours IdleLimit{8};
    static constexpr size_t MaxSessions = 1024;
    static constexpr size_t MaxPerAccount = 16;

    // A new session; its token goes into the cookie. An account at its bound loses its least
    // recently used session; a full table loses that of the account holding the most.
    std::string open(const std::string& user, Role role);
    // The session behind token, refreshed; false when there is none or it has lapsed.
    bool find(const std::string& token, WebSession* out);
    void close(const std::string& token);

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        WebSession session;
        Clock::time_point used;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> sessions_;
};

// 32 random bytes as 64 hex digits.
std::string randomToken();
// Equal texts, compared in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);
