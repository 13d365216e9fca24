// Fuzzes the web console's users file reader: what it accepts are accounts it could have
// written, and what the writer makes of them reads back the same.
//
// The input is the file's text. Read, every account has a name of letters, digits and "-_.@"
// (1 to 32), a role, and a hash that starts with '$', fits libsodium's string and holds only
// printable ASCII; a refusal names a line of the file. Written with accountsText and read again,
// the same accounts come back in the same order.
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Account> accounts;
    std::string error;
    if (parseAccountsText(text, "users", accounts, &error) != 0) {
        check(error.compare(0, 11, "users line ") == 0, "a refusal names its line");
        const long line = std::strtol(error.c_str() + 11, nullptr, 10);
        long lines = 1;
        for (const char c : text)
            lines += c == '\n';
        check(line >= 1 && line <= lines, "the line named is one of the file's");
        return 0;
    }
    size_t expected = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line != "\r" && line[0] != '#')
            ++expected;
        at = end + 1;
    }
    check(accounts.size() == expected, "every line not empty or a comment is an account");
    for (const Account& a : accounts) {
        check(validUserName(a.name), "a name as an account has");
        check(!a.hash.empty() && a.hash[0] == '$' && a.hash.size() < crypto_pwhash_STRBYTES,
              "a hash in libsodium's string form");
        for (const char c : a.hash)
            check(c > ' ' && c <= '~', "a hash of printable ASCII");
    }
    std::vector<Account> again;
    check(parseAccountsText(accountsText(accounts), "users", again, &error) == 0,
          "the written file reads");
    check(again.size() == accounts.size(), "as many accounts written as read");
    for (size_t i = 0; i < again.size(); ++i)
        check(again[i].name == accounts[i].name && again[i].role == accounts[i].role &&
                  again[i].hash == accounts[i].hash,
              "each account read back as it was");
    return 0;
}
