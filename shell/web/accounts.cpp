// The web console's accounts: the users file and password checks by libsodium.
#include "accounts.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// The system user the packaged service runs as.
constexpr const char* WebServiceUser = "vestran-web";

// These words are what accountsText writes and parseRole reads, so the two functions must change
// together, and changing a word makes existing users files unreadable. Any value other than
// Operator is named "viewer", the lesser role.
const char* roleName(Role role) {
    return role == Role::Operator ? "operator" : "viewer";
}

// Matches the whole word and its case: "Operator" is refused. On false *role keeps its old value.
bool parseRole(const std::string& text, Role* role) {
    if (text == "viewer")
        *role = Role::Viewer;
    else if (text == "operator")
        *role = Role::Operator;
    else
        return false;
    return true;
}

namespace {

// Splits at the first two colons and then checks all three fields. *account may be partly filled
// when the result is false, so the caller must drop it, as parseAccountsText does.
bool parseLine(const std::string& line, Account* account) {
    const size_t a = line.find(':');
    // Without a first colon b becomes npos as well, so the one test below covers both missing
    // separators. In "desk:viewer:$x" a is 4 and b is 11: the role is the 6 characters from 5, the
    // hash starts at 12.
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos)
        return false;
    account->name = line.substr(0, a);
    account->hash = line.substr(b + 1);
    // A hash is printable ASCII; anything else (a stray CR, a control byte) never verifies.
    for (const char c : account->hash)
        if (c <= ' ' || c > '~')
            return false;
    // The length must stay below crypto_pwhash_STRBYTES because that size includes the terminating
    // zero. The leading "$" turns away a plain word typed where the hash belongs.
    return validUserName(account->name) && parseRole(line.substr(a + 1, b - a - 1), &account->role) &&
           account->hash.compare(0, 1, "$") == 0 && account->hash.size() < crypto_pwhash_STRBYTES;
}

// Opened in binary so that the bytes reach parseAccountsText as they are; line ends are dealt with
// there.
int readAccounts(const std::string& path, std::vector<Account>& out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "opening " + path + ": " + std::strerror(errno);
        return -1;
    }
    std::ostringstream text;
    // An empty file inserts nothing, which marks text as failed but not in, so the test of
    // in.bad() passes and the file counts as holding no accounts.
    text << in.rdbuf();
    if (in.bad()) {
        *error = "reading " + path + ": " + std::strerror(errno);
        return -1;
    }
    return parseAccountsText(text.str(), path, out, error);
}

} // namespace

// Adds to out without clearing it, and on a bad line leaves the accounts read before it there. A
// caller that must keep its old list on failure has to parse into a fresh vector, as
// Accounts::load does.
int parseAccountsText(const std::string& text, const std::string& path, std::vector<Account>& out,
                      std::string* error) {
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // For a last line without a newline, end is the size of the text, so at lands one past it
        // and the loop ends.
        at = end + 1;
        // Counted before comments and empty lines are skipped, so the number in the error is the
        // one an editor shows.
        ++number;
        // A file edited on Windows.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        Account account;
        if (!parseLine(line, &account)) {
            *error = path + " line " + std::to_string(number) + ": not NAME:ROLE:HASH";
            return -1;
        }
        out.push_back(account);
    }
    return 0;
}

// The heading starts with '#', so it is skipped when read back. Only accounts are written: an
// Account has no place for comments, so those of a file that is read and rewritten do not survive.
std::string accountsText(const std::vector<Account>& accounts) {
    std::string text = "# vestran-web accounts: NAME:ROLE:HASH (vestran-web --add-user NAME)\n";
    for (const Account& a : accounts)
        text += a.name + ':' + roleName(a.role) + ':' + a.hash + '\n';
    return text;
}

std::vector<std::string> Accounts::names() const {
    std::vector<std::string> out;
    for (const Account& a : accounts_)
        out.push_back(a.name);
    return out;
}

int Accounts::load(const std::string& path, std::string* error) {
    std::vector<Account> read;
    if (readAccounts(path, read, error) != 0)
        return -1;
    // Reached only when the whole file was parsed, so a failed reload leaves the accounts loaded
    // before in force.
    accounts_ = read;
    return 0;
}

// Gives the first match when a name is listed twice. The pointer leads into accounts_ and must not
// be kept across a later load, which replaces the contents.
const Account* Accounts::find(const std::string& name) const {
    for (const Account& a : accounts_)
        if (a.name == name)
            return &a;
    return nullptr;
}

// Picks a hash first, the account's or the dummy, verifies the password against it, and only then
// lets the missing account decide. *out is written only when the result is true, and as a copy, so
// it does not depend on a later load.
bool Accounts::check(const std::string& name, const std::string& password, Account* out) const {
    const Account* account = find(name);
    // An unknown name costs a hash as well, so timing does not tell which names exist.
    static const std::string dummy = [] {
        // Runs once, at the first check, whatever name is given. It uses the same cost limits as
        // addAccount, which is what makes verifying the dummy cost as much as verifying a stored
        // hash.
        char hash[crypto_pwhash_STRBYTES];
        const char word[] = "not-a-password";
        if (crypto_pwhash_str(hash, word, sizeof word - 1, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            return std::string();
        return std::string(hash);
    }();
    const std::string& hash = account != nullptr ? account->hash : dummy;
    // Empty when the dummy could not be made for lack of memory; there is then nothing to verify
    // an unknown name against.
    if (hash.empty())
        return false;
    const bool ok =
        crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    // The test for a missing account has to come after the verification, or the unknown name would
    // answer early. It is also what refuses an unknown name given with the dummy's own word.
    if (!ok || account == nullptr)
        return false;
    *out = *account;
    return true;
}

// Reads the accounts, changes the list in memory, writes it all to a second file and renames that
// over the first. Until the rename the users file is untouched, so each earlier failure leaves the
// old accounts in place.
int addAccount(const std::string& path, const std::string& name, Role role,
               const std::string& password, std::string* error) {
    if (!validUserName(name)) {
        *error = "a user name is 1 to 32 letters, digits or -_.@";
        return -1;
    }
    if (password.empty()) {
        *error = "the password is empty";
        return -1;
    }
    std::vector<Account> accounts;
    struct stat st;
    // A missing file is the normal start for the first user, so only a file that is there gets
    // read. One with a bad line stops the command here instead of being replaced by a shorter
    // list.
    const bool existed = stat(path.c_str(), &st) == 0;
    if (existed && readAccounts(path, accounts, error) != 0)
        return -1;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        *error = "hashing the password: out of memory";
        return -1;
    }
    // Removes every entry of that name, so duplicates collapse into one. A replaced account moves
    // to the end of the file.
    accounts.erase(std::remove_if(accounts.begin(), accounts.end(),
                                  [&](const Account& a) { return a.name == name; }),
                   accounts.end());
    accounts.push_back(Account{name, role, hash});
    const std::string body = accountsText(accounts);
    const std::string temporary = path + ".new";
    // The temporary file lies beside the real one because rename works only within one file
    // system. O_TRUNC reuses one left by an interrupted run, and O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        *error = "creating " + temporary + ": " + std::strerror(errno);
        return -1;
    }
    // The service reads the file through its group. Root (the one who can give files away)
    // keeps the owner and group of the file it rewrites, and gives a new file to the group of
    // the service's user when there is one.
    bool given = true;
    if (geteuid() == 0) {
        // To fchown an id of -1 means "leave as it is", so a new file keeps root as its owner, and
        // its group too when the service's user does not exist.
        uid_t owner = existed ? st.st_uid : static_cast<uid_t>(-1);
        gid_t group = existed ? st.st_gid : static_cast<gid_t>(-1);
        if (!existed) {
            if (const struct passwd* service = getpwnam(WebServiceUser))
                group = service->pw_gid;
        }
        given = fchown(fd, owner, group) == 0;
    }
    // The umask may have taken bits away, never added them; make it exactly 0640.
    const bool written = given &&
                         fchmod(fd, 0640) == 0 &&
                         write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                         fsync(fd) == 0;
    // Saved at once, because close may change errno before the message is built.
    const int saved = errno;
    close(fd);
    // The rename is tried only when everything was written and synced. If written is true the
    // failure was the rename's and errno is current; otherwise the saved value tells the reason.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "writing " + path + ": " + std::strerror(written ? errno : saved);
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}
