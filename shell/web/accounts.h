// The web console's accounts: the users file (name, role, password hash) and checking a password.
#pragma once

#include <string>
#include <vector>

#include "service/unit_name.h"

enum class Role { Viewer, Operator };

const char* roleName(Role role);
bool parseRole(const std::string& text, Role* role);

struct Account {
    std::string name;
    Role role = Role::Viewer;
    std::string hash; // crypto_pwhash_str's form, "$argon2id$..."
};

// Names are checked by validUserName, the one user-name rule (service/unit_name.h).

// The users file, one account a line:
//   NAME:ROLE:HASH     ROLE viewer or operator, HASH as crypto_pwhash_str writes it
// Lines starting with '#' and empty lines are skipped; a line may end in CR LF.
// The file's text into accounts: 0, or -1 with the line that is not an account in *error
// (named after path).
int parseAccountsText(const std::string& text, const std::string& path, std::vector<Account>& out,
                      std::string* error);
// The text of a users file holding accounts, as parseAccountsText reads it back.
std::string accountsText(const std::vector<Account>& accounts);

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
    std::vector<std::string> names() const;

  private:
    std::vector<Account> accounts_;
};

// Adds or replaces NAME in the users file at path (made mode 0640, written whole to a temporary
// file and renamed over the old one). 0, or -1 with the reason.
int addAccount(const std::string& path, const std::string& name, Role role,
               const std::string& password, std::string* error);
