// The web console's accounts: the users file (name, role, password hash), checking a password,
// and the login rate limit.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum class Role { Viewer, Operator };

const char* roleName(Role role);
bool parseRole(const std::string& text, Role* role);

struct Account {
    std::string name;
    Role role = Role::Viewer;
    std::string hash; // crypto_pwhash_str's form, "$argon2id$..."
};

// A user name: letters, digits and "-_.@", 1 to 32 characters (it goes into logs and the unit's
// status line, so nothing that could be read as markup or a second line).
bool validUserName(const std::string& name);

// The users file, one account a line:
//   NAME:ROLE:HASH     ROLE viewer or operator, HASH as crypto_pwhash_str writes it
// Lines starting with '#' and empty lines are skipped.
class Accounts {
  public:
    // 0, or -1 with the reason in *error (a missing file is an error here: callers check first).
    int load(const std::string& path, std::string* error);
    bool empty() const { return accounts_.empty(); }
    size_t size() const { return accounts_.size(); }
    // The account when name and password match one; the check takes the same time whether or not
    // the name exists.
    bool check(const std::string& name, const std::string& password, Account* out) const;
    const Account* find(const std::string& name) const;

  private:
    std::vector<Account> accounts_;
};

// Adds or replaces NAME in the users file at path (made mode 0640, written whole to a temporary
// file and renamed over the old one). 0, or -1 with the reason.
int addAccount(const std::string& path, const std::string& name, Role role,
               const std::string& password, std::string* error);

// At most Attempts failed logins per client address and per user name in Window; more are
// refused without looking at the password until the window has passed.
class LoginLimiter {
  public:
    static constexpr int Attempts = 5;
    static constexpr std::chrono::seconds Window{60};

    bool allowed(const std::string& address, const std::string& user);
    void failed(const std::string& address, const std::string& user);
    void succeeded(const std::string& user);

  private:
    using Clock = std::chrono::steady_clock;
    bool tooMany(std::vector<Clock::time_point>& times, Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, std::vector<Clock::time_point>> byAddress_;
    std::map<std::string, std::vector<Clock::time_point>> byUser_;
};
