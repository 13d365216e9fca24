// vestran-web: the box's web console over the units' control sockets, and its account tool.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <sodium.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "accounts.h"
#include "web_server.h"

namespace {

// Turns the command line into WebSettings, then either writes one account and exits or starts the
// web server. The mode is chosen only after the whole line is read, so options may come in any
// order, but --help and --version end the program as soon as they are met. The settings are
// checked against each other before any thread is started. The signal mask is set last, ahead of
// the server's threads, so that they inherit it.
const char* const Usage =
    "Usage: vestran-web [OPTIONS]\n"
    "   or: vestran-web --add-user NAME [--role viewer|operator] [--password-stdin] [--users FILE]\n"
    "\n"
    "The web console of the Virtual VESTRAN units on this box: their state, programs, block map,\n"
    "last requests and backups, changes through the units' own requests, and /metrics.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:8780). An address beyond the\n"
    "                       loopback needs --tls-cert and --tls-key\n"
    "  --server-name NAME   a name the console is reached by (press-box.example); may be given\n"
    "                       more than once. Requests naming any other host get 421; the\n"
    "                       --listen address, the address a request came to and, on the\n"
    "                       loopback, localhost are always known\n"
    "  --tls-cert FILE      TLS certificate chain (PEM)\n"
    "  --tls-key FILE       its private key (PEM)\n"
    "  --users FILE         the accounts (default /etc/vestran/web-users). Every visitor logs\n"
    "                       in; without the file vestran-web does not start\n"
    "  --metrics-open       on the loopback only: /metrics alone may be read without an account\n"
    "                       (otherwise a session or HTTP basic authentication of any account)\n"
    "  --add-user NAME      add or replace an account in the users file and exit; the password is\n"
    "                       asked twice on the terminal\n"
    "  --role ROLE          with --add-user: viewer (looks) or operator (changes disks; default)\n"
    "  --password-stdin     with --add-user: read the password from the first line of stdin\n"
    "  --version, --help    show the version or this help\n"
    "\n"
    "Units are found as vestran-disk finds them: $VESTRAN_RUNTIME_DIR, else /run/vestran,\n"
    "$XDG_RUNTIME_DIR/vestran, /tmp/vestran-UID.\n"
    "\n"
    "Exit codes: 0 done, 1 failed, 2 bad arguments or settings, 5 cannot listen.\n";

// Prompts on stderr, which leaves stdout to the result line. When stdin is not a terminal
// tcgetattr fails and the echo settings are left alone. At end of input the answer is an empty
// string.
std::string askPassword(const char* prompt) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    struct termios old;
    const bool terminal = tcgetattr(STDIN_FILENO, &old) == 0;
    if (terminal) {
        struct termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards what was typed before the echo went off, so it does not become
        // part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // The Enter that ended the line was not echoed, so the cursor is moved on here.
        std::fprintf(stderr, "\n");
    }
    return line;
}

// Returns the program's exit code: 2 when there is no terminal to ask on, 1 for other failures, 0
// when the account is written.
int addUser(const std::string& users, const std::string& name, Role role, bool fromStdin) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "vestran-web: libsodium could not be started\n");
        return 1;
    }
    std::string password;
    if (fromStdin) {
        std::getline(std::cin, password);
        // getline removes only the newline, so a line ending in CR LF would otherwise leave the CR
        // in the password.
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
    } else {
        if (!isatty(STDIN_FILENO)) {
            std::fprintf(stderr, "vestran-web: no terminal to ask the password on; use "
                                 "--password-stdin\n");
            return 2;
        }
        password = askPassword("Password: ");
        if (askPassword("Again: ") != password) {
            std::fprintf(stderr, "vestran-web: the passwords differ\n");
            return 1;
        }
    }
    std::string error;
    if (addAccount(users, name, role, password, &error) != 0) {
        std::fprintf(stderr, "vestran-web: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %s, %s\n", users.c_str(), name.c_str(), roleName(role));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    WebSettings settings;
    std::string addName, roleText = "operator";
    bool adding = false, fromStdin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value, whatever it looks like, and moves i past
        // it so that the loop does not read it as an option. With nothing left it exits with 2
        // directly, as a lambda cannot return from main.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vestran-web: %s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help") {
            std::printf("%s", Usage);
            return 0;
        } else if (a == "--version") {
            std::printf("vestran-web %s\n", VESTRAN_VERSION);
            return 0;
        } else if (a == "--listen") {
            const std::string v = value("ADDR:PORT");
            // The last colon is the separator, so a bracketed IPv6 address keeps its own:
            // [::1]:8780 splits into [::1] and 8780.
            const size_t colon = v.rfind(':');
            char* end = nullptr;
            const long port = colon == std::string::npos ? -1 : std::strtol(v.c_str() + colon + 1, &end, 10);
            // The order matters: without a colon end is still null, and the first test stops
            // before *end is read. An empty port parses as 0 and fails the range, and 8780x leaves
            // end at the x.
            if (colon == std::string::npos || colon == 0 || port < 1 || port > 65535 || *end != 0) {
                std::fprintf(stderr, "vestran-web: --listen %s: not ADDR:PORT\n", v.c_str());
                return 2;
            }
            settings.host = v.substr(0, colon);
            // The brackets only serve to set the address apart from the port, so the stored host
            // goes without them.
            if (settings.host.size() > 2 && settings.host.front() == '[' && settings.host.back() == ']')
                settings.host = settings.host.substr(1, settings.host.size() - 2);
            settings.port = static_cast<int>(port);
        } else if (a == "--server-name") {
            std::string name = value("NAME");
            // Host names do not depend on case, so they are stored in lower case. The cast to
            // unsigned char is needed because tolower is undefined for negative values.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name.size() > 1 && name.back() == '.')
                name.pop_back();
            if (name.empty() || name.size() > 253 ||
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") !=
                    std::string::npos) {
                // argv[i] is the value as typed, since value has already advanced i; name has been
                // changed by now.
                std::fprintf(stderr,
                             "vestran-web: --server-name %s: a host name is letters, digits, "
                             "'-' and '.'\n",
                             argv[i]);
                return 2;
            }
            settings.serverNames.push_back(name);
        } else if (a == "--tls-cert") {
            settings.tlsCert = value("FILE");
        } else if (a == "--tls-key") {
            settings.tlsKey = value("FILE");
        } else if (a == "--users") {
            settings.usersPath = value("FILE");
        } else if (a == "--add-user") {
            adding = true;
            addName = value("NAME");
        } else if (a == "--role") {
            // Kept as text and parsed only once --add-user is known to be wanted.
            roleText = value("viewer or operator");
        } else if (a == "--metrics-open") {
            settings.metricsOpen = true;
        } else if (a == "--password-stdin") {
            fromStdin = true;
        } else {
            std::fprintf(stderr, "vestran-web: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Comes before the listening checks, so adding an account needs neither a valid address nor
    // TLS files.
    if (adding) {
        Role role;
        if (!parseRole(roleText, &role)) {
            std::fprintf(stderr, "vestran-web: --role is viewer or operator\n");
            return 2;
        }
        return addUser(settings.usersPath, addName, role, fromStdin);
    }
    // Both or neither: after this, testing tlsCert alone tells whether TLS is configured.
    if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
        std::fprintf(stderr, "vestran-web: --tls-cert and --tls-key go together\n");
        return 2;
    }
    if (settings.metricsOpen && !loopbackHost(settings.host)) {
        std::fprintf(stderr, "vestran-web: --metrics-open is for the loopback only; beyond it a "
                             "scraper logs in with basic authentication\n");
        return 2;
    }
    // Passwords and sessions would cross the network in clear text otherwise, so there is no
    // option to override this.
    if (!loopbackHost(settings.host) && settings.tlsCert.empty()) {
        std::fprintf(stderr, "vestran-web: listening on %s, beyond the loopback, needs TLS "
                             "(--tls-cert, --tls-key)\n",
                     settings.host.c_str());
        return 2;
    }

    // Signals are taken by one thread, which stops the server; the others never see them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // SIGHUP stops the server like the other two; it does not reload anything.
    sigaddset(&stops, SIGHUP);
    // Must come before any thread is created, since a new thread inherits the mask. A thread
    // without it could be given the signal, whose default action ends the process before
    // stopWebServer is called.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A write to a connection the client has closed then fails with an error instead of ending the
    // process. Plain sends pass MSG_NOSIGNAL themselves, but SSL_write offers no such flag.
    signal(SIGPIPE, SIG_IGN);
    // The set is captured by value, as the detached thread may outlive this frame. It takes one
    // signal, stops the server and ends.
    std::thread waiter([stops] {
        int signalNumber = 0;
        sigwait(&stops, &signalNumber);
        stopWebServer();
    });
    // Not joined, because runWebServer can return without a signal having come, and a join would
    // then wait in sigwait for good.
    waiter.detach();
    return runWebServer(settings);
}
