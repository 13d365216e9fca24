// vestran-emu's command line: the options, their parsing, the help text and the exit codes.
#include "options.h"

#include <cstring>

#include "platform/line_address.h"
#include "platform/posix/network_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "console_status.h"

namespace {

// Seconds in one day. parseDelay applies it to --save-delay and to --alert-line-lost alike, and
// the usage messages of both spell out 86400, so a new value has to be carried into those texts by
// hand.
constexpr double MaxSaveDelay = 86400.0;

// Printed with fputs, not printf, so a percent sign in here needs no doubling. The defaults and
// limits it quotes are plain text that nothing ties to the real ones; change both together. The
// blank line at its end separates it from the exit codes, which printHelp prints straight after.
const char* const HelpText =
    "Usage: vestran-emu --device PATH|ADDRESS [options] IMAGE\n"
    "   or: vestran-emu --listen tcp://ADDR:PORT [options] IMAGE\n"
    "   or: vestran-emu --pty [options] IMAGE\n"
    "   or: vestran-emu --raise-alert EVENT --name NAME [--text TEXT]\n"
    "   or: vestran-emu --run-alert-queue FOLDER\n"
    "   or: vestran-emu --list-ports | --version | --help\n"
    "\n"
    "Serves a floppy image to a machine controller over a serial line, as a\n"
    "VESTRAN unit does (9600 baud, 8 data bits, even parity, 1 stop bit).\n"
    "Every status text is printed as one line on standard output; reasons for\n"
    "failures go to standard error.\n"
    "\n"
    "Options:\n"
    "  --device PATH     serve the serial device PATH (such as /dev/ttyUSB0);\n"
    "                    when it goes away, wait for it and reopen it\n"
    "  --device rfc2217://HOST:PORT\n"
    "                    serve a device server's port over Telnet with COM port\n"
    "                    control: the line is set to 9600 8E1, DTR and RTS off\n"
    "  --device tcp://HOST:PORT\n"
    "                    serve a device server's port as raw TCP; its line\n"
    "                    settings are made on the server. A lost connection is\n"
    "                    made again, waiting 1 s at first and up to 30 s\n"
    "  --listen ADDRESS  wait for a device server that connects out to ADDRESS,\n"
    "                    tcp://ADDR:PORT; the line is down until one connects\n"
    "  --listen-allow RANGE\n"
    "                    with --listen: take connections only from RANGE, an IPv4\n"
    "                    or IPv6 address, or ADDR/BITS for a network (repeatable;\n"
    "                    default any, with a warning). While the connected server\n"
    "                    answers, a newcomer from its address replaces it, one from\n"
    "                    elsewhere is refused\n"
    "  --accept-unconfirmed\n"
    "                    serve an RFC 2217 server that never confirms the baud\n"
    "                    rate, data size, parity or stop bits (a warning, not\n"
    "                    an error)\n"
    "  --wait-for-device\n"
    "                    when the device does not exist yet (adapter not\n"
    "                    plugged in), wait for it instead of exiting with 5\n"
    "  --pty             create a pseudo-terminal and serve it; the line\n"
    "                    \"Serial interface set to PATH \" names the path that a\n"
    "                    controller or test client opens\n"
    "  --pty-link PATH   with --pty: make PATH a symbolic link to the served\n"
    "                    pseudo-terminal (replaced at start, removed at exit)\n"
    "  --create          when IMAGE does not exist, create it as a freshly\n"
    "                    formatted 409600-byte raw image\n"
    "  --save-delay SEC  save changes SEC seconds after the last one (default 2;\n"
    "                    fractions allowed)\n"
    "  --no-autosave     save only on SIGUSR1 and before exiting\n"
    "  --keep-last N     before each save, IMAGE is copied into IMAGE.backups/\n"
    "                    as STEM-SEQUENCE-YYYYMMDD-HHMMSS.EXT (UTC); of these\n"
    "                    backups, keep the newest N by sequence (default 10)\n"
    "  --keep-hourly N   also keep the first backup of each of the N most\n"
    "                    recent hours (UTC) that have one (default 24)\n"
    "  --keep-daily N    also keep the first backup of each of the N most\n"
    "                    recent days (UTC) that have one (default 30)\n"
    "  --backups N       the older name of --keep-last; --backups 0 makes no\n"
    "                    backups at all\n"
    "  --read-only       serve IMAGE but never write it: the controller's\n"
    "                    changes stay in memory and end with the service\n"
    "  --no-journal      keep no journal beside IMAGE; without it, changes made\n"
    "                    since the last save are lost when the service is\n"
    "                    killed or the power fails\n"
    "  --journal-limit BYTES\n"
    "                    without a save, the journal grows by each change; once\n"
    "                    it passes BYTES it is rewritten with only the latest\n"
    "                    copy of each changed block (default 4M; K, M and G\n"
    "                    count 1024s; 4K to 1G). When those copies alone take\n"
    "                    more, it is rewritten each time it has doubled\n"
    "  --alert-line-lost SEC\n"
    "                    raise the alert line-lost when the device has been gone\n"
    "                    SEC seconds (default 60); once per loss\n"
    "  --raise-alert EVENT\n"
    "                    run the alert hooks for EVENT of unit --name and exit\n"
    "                    (the vestran-alert@ unit); EVENT unit-failed picks\n"
    "                    service-failed or backup-failed from $MONITOR_UNIT or a\n"
    "                    --name that is the failed unit's (vestran-backup@NAME),\n"
    "                    for unit NAME\n"
    "  --run-alert-queue FOLDER\n"
    "                    run the alert hooks for each alert file in FOLDER, the\n"
    "                    oldest first, remove it, and exit (the\n"
    "                    vestran-alert-queue unit); a file that is not a whole\n"
    "                    alert is removed unrun, and said\n"
    "  --trace FILE      write the protocol trace to FILE: one line per request,\n"
    "                    acknowledge and reply frame, skipped noise\n"
    "  --trace-full      do not cut frame data after 64 bytes in the trace\n"
    "  --name NAME       the unit's name, by which the control socket and its\n"
    "                    clients know it: letters, digits and -_.@, at most 64\n"
    "                    (default: the device's base name, other characters\n"
    "                    made _; with --pty, pty-PID)\n"
    "  --control PATH    answer on the control socket PATH (default NAME.sock in\n"
    "                    $VESTRAN_RUNTIME_DIR, under systemd $RUNTIME_DIRECTORY,\n"
    "                    else $XDG_RUNTIME_DIR/vestran or /tmp/vestran-UID)\n"
    "  --no-control      make no control socket\n"
    "  --control-group GROUP\n"
    "                    the members of GROUP may use the control socket, as\n"
    "                    root and the service's user may (default vestran)\n"
    "  --list-ports      list the serial devices present, with their USB\n"
    "                    description where the system has one, and exit\n"
    "  --version         show the version and exit\n"
    "  --help            show this text and exit\n"
    "\n"
    "IMAGE is a floppy image in any format the image library reads; changes\n"
    "are written back to it in its own format. When the save at exit fails,\n"
    "the disk is written to a rescue file in $STATE_DIRECTORY (or beside the\n"
    "image, or in the folder the service was started from; never a temporary\n"
    "folder) and its path is printed.\n"
    "\n"
    "Alerts (save-failed, line-lost, journal-recovered, journal-set-aside,\n"
    "rescue-written, journal-failed, image-replaced, backup-skipped) run\n"
    "every executable file in /etc/vestran/alert.d ($VESTRAN_ALERT_DIR) with\n"
    "VESTRAN_UNIT, VESTRAN_EVENT, VESTRAN_TEXT, VESTRAN_TIME, VESTRAN_HOST and\n"
    "VESTRAN_SUPPRESSED in the environment, at most once per event in 10\n"
    "minutes and 6 times an hour; each also goes to the system journal\n"
    "(VESTRAN_EVENT=KEY). Under systemd\n"
    "($RUNTIME_DIRECTORY set) the service does not run the hooks itself: it\n"
    "writes each alert into $RUNTIME_DIRECTORY/alerts for --run-alert-queue.\n"
    "\n"
    "Signals: SIGUSR1 saves pending changes at once; SIGTERM, SIGINT, SIGHUP\n"
    "and every other signal that would end the process save pending changes\n"
    "and stop.\n"
    "\n";

// Every exit code, by what would mend it: settings that cannot work stay so
// until somebody changes them, and a restart would only repeat the refusal
// (the unit template's RestartPreventExitStatus= lists exactly these); the
// others may pass by themselves, and systemd tries again.
enum ExitClass { ExitNoFailure, ExitForGood, ExitTryAgain };
// One line of the exit code list in the help. kind picks the heading it is printed under, and
// within one heading the rows keep the order of the table.
struct ExitCodeRow {
    int code;
    ExitClass kind;
    const char* text; // lines of at most 70 columns, "\n" between them
};
// clang-format off
const ExitCodeRow ExitCodes[] = {
    {ExitOk, ExitNoFailure, "stopped cleanly (or --help, --version, --list-ports)"},
    {ExitUsage, ExitForGood, "bad arguments"},
    {ExitImageAccess, ExitForGood,
     "IMAGE is missing, not a regular file, may not be read, could not be\n"
     "created, or cannot be saved where it is (use --read-only to serve it\n"
     "anyway); or its journal IMAGE.journal is a folder or a FIFO; or the\n"
     "save at exit failed and no rescue file could be written (the changes\n"
     "stay in the journal)"},
    {ExitImageFormat, ExitForGood,
     "IMAGE is not an image this program serves: not in a format the image\n"
     "library reads, or with a block of a length that no unit has"},
    {ExitControlInUse, ExitForGood,
     "another service answers on the control socket (give this one\n"
     "another --name or --control)"},
    {ExitLineScheme, ExitForGood, "the line address has a scheme other than rfc2217:// or tcp://"},
    {ExitLinePort, ExitForGood, "the line address has no host, or no port from 1 to 65535"},
    {ExitLineRefused, ExitForGood, "the device server would not set the line to 9600 8E1"},
    {ExitInternal, ExitTryAgain, "internal failure (memory, threads, signals)"},
    {ExitDeviceMissing, ExitTryAgain, "the device does not exist"},
    {ExitDeviceBusy, ExitTryAgain, "the device is busy (held by another program)"},
    {ExitDeviceError, ExitTryAgain,
     "the device could not be opened, or no pseudo-terminal could be made"},
    {ExitNotSaved, ExitTryAgain,
     "changes could not be saved before exiting (see the rescue file; the\n"
     "journal keeps them for the next start)"},
    {ExitImageInUse, ExitTryAgain,
     "another program serves or changes IMAGE already (it holds the lock\n"
     "on its file, or on its journal)"},
    {ExitNoHost, ExitTryAgain, "the device server's host name was not found"},
    {ExitRefused, ExitTryAgain, "the device server refused the connection (nothing listens there)"},
    {ExitImageIo, ExitTryAgain,
     "reading or writing IMAGE, its folder, its journal or the working copy\n"
     "failed for a reason that may pass (an I/O error, a full disk)"},
};
// clang-format on

void printExitCodes() {
    // Each class under a heading of its own, which help2man makes a section of the man page.
    const char* const heads[] = {
        "Exit codes:\n", "\nExit codes of settings that cannot work (systemd does not restart):\n",
        "\nExit codes worth another try (systemd restarts):\n"};
    // The enumerators count from 0 and index heads, so headings and ExitClass must stay in the
    // same order. A new class needs a heading and a place in this list, or its rows are never
    // printed.
    for (ExitClass kind : {ExitNoFailure, ExitForGood, ExitTryAgain}) {
        std::fputs(heads[kind], stdout);
        for (const ExitCodeRow& row : ExitCodes) {
            if (row.kind != kind)
                continue;
            // printf returns the number of characters written, which is the column where the text
            // starts: 5 for a one-digit code, 6 for a two-digit one.
            const int width = std::printf("  %d  ", row.code);
            // The text goes out character by character so that each line after the first can be
            // indented by width and line up under the first.
            for (const char* at = row.text; *at != 0; ++at) {
                std::putchar(*at);
                if (*at == '\n')
                    std::printf("%*s", width, "");
            }
            std::putchar('\n');
        }
    }
}

int usageError(const char* what, const char* argument) {
    if (argument != nullptr)
        complain("%s %s (see --help)", what, argument);
    else
        complain("%s (see --help)", what);
    return ExitUsage;
}

// Reads seconds from 0 to MaxSaveDelay. The whole text has to be a number: "0.5" and "1e3" pass,
// "2s" does not. value is written only on success, so a refused text leaves the caller's default
// as it was.
bool parseDelay(const char* text, double& value) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left from an
    // earlier call would look like a failure here.
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // end == text means that no number was found, *end != 0 that something follows it. isfinite is
    // needed beside the range test because "nan" is neither below 0 nor above the maximum and
    // would pass both comparisons.
    if (errno != 0 || end == text || *end != 0 || !std::isfinite(parsed) || parsed < 0 ||
        parsed > MaxSaveDelay)
        return false;
    value = parsed;
    return true;
}

// Reads a decimal count from 0 to most and leaves value alone on failure. As most is an int, the
// range test also makes the narrowing cast lossless.
bool parseCount(const char* text, int most, int& value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // strtol itself accepts a sign and leading blanks, so the first character is tested as well:
    // without that "+5" and " 5" would be taken as 5, and "-0" would pass the test for negative
    // numbers.
    if (errno != 0 || end == text || *end != 0 || parsed < 0 || parsed > most || *text == '-' ||
        *text == '+' || *text == ' ')
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// A number of bytes, with K, M or G for 1024s of them.
bool parseBytes(const char* text, int64_t least, int64_t most, int64_t& value) {
    // The number is read first, then one optional suffix letter, then the limits are applied.
    // value is set only when all of that holds.
    char* end = nullptr;
    errno = 0;
    // Demanding a digit first refuses empty text, signs and leading blanks in one test, so parsed
    // cannot be negative below.
    if (*text < '0' || *text > '9')
        return false;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text)
        return false;
    // The suffix becomes a shift: 10 for K, 20 for M, 30 for G, and 0 for plain bytes. Only k may
    // be lower case; "4m" leaves the m unread and is refused by the end test.
    int shift = 0;
    if (*end == 'K' || *end == 'k')
        shift = 10;
    else if (*end == 'M')
        shift = 20;
    else if (*end == 'G')
        shift = 30;
    // Steps over the suffix, so that the next test finds the end of the text, or refuses what is
    // left, as in "4KB".
    if (shift != 0)
        ++end;
    // The upper limit is shifted down instead of the number up, so a huge number is refused before
    // the shift could overflow. With a limit of 1G, "2G" compares 2 with 1073741824 >> 30 = 1 and
    // fails, while "1048576K" compares equal and passes.
    if (*end != 0 || parsed > (most >> shift))
        return false;
    // "4K" gives 4 << 10 = 4096 and "3K" gives 3072. The lower limit is compared in bytes, after
    // the shift, so the suffix makes no difference to it.
    const int64_t bytes = static_cast<int64_t>(parsed) << shift;
    if (bytes < least)
        return false;
    value = bytes;
    return true;
}

} // namespace

// Works in two passes: the loop reads the arguments one by one, then the checks after it compare
// options with each other, so their order on the command line does not matter for those. Returns 0
// when the options can be used, else an exit code with the reason already printed; options may
// then be partly filled. Most text fields point into argv, which must outlive options.
int parseOptions(int argc, char** argv, Options& options) {
    bool keepGiven = false; // --keep-last, --keep-hourly or --keep-daily
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::string name = arg;
        const char* value = nullptr;
        // Splits "--save-delay=5" into the name "--save-delay" and the value "5" at the first
        // equals sign, so a value may contain more of them. Arguments without the two dashes are
        // not split: an image called "a=b.img" keeps its whole name.
        const size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            // Points into argv and not into name, because options keeps this pointer after name is
            // gone.
            value = arg + equals + 1;
            name.erase(equals);
        }
        // Gives the value after the equals sign, else takes the next argument and moves i past it.
        // Call it at most once per option, since a second call would swallow another argument. The
        // next argument is taken whatever it looks like, even with a leading dash; nullptr means
        // that the command line ended.
        auto takeValue = [&]() -> const char* {
            if (value != nullptr)
                return value;
            if (i + 1 >= argc)
                return nullptr;
            return argv[++i];
        };
        // Guards the options that are plain switches. With a value attached, as in "--pty=x",
        // their branch does not match, and the argument falls through the chain to "unknown
        // option".
        auto noValue = [&]() { return value == nullptr; };

        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--device") {
            const char* path = takeValue();
            if (path == nullptr || *path == 0)
                return usageError("--device needs a device path", nullptr);
            // Only --device can have set this so far: the address from --listen is put into the
            // same field after the loop, where the clash between the two is reported.
            if (options.device != nullptr)
                return usageError("--device given twice", nullptr);
            options.device = path;
        } else if (name == "--listen") {
            const char* address = takeValue();
            if (address == nullptr || *address == 0)
                return usageError("--listen needs tcp://ADDR:PORT", nullptr);
            if (!options.listen.empty())
                return usageError("--listen given twice", nullptr);
            // Only the scheme is checked here, not the address or port behind it.
            if (std::strncmp(address, "tcp://", 6) != 0)
                return usageError("--listen takes tcp://ADDR:PORT, not", address);
            options.listen = std::string(ListenPrefix) + address;
        } else if (name == "--listen-allow") {
            const char* range = takeValue();
            char reason[200];
            if (range == nullptr || *range == 0)
                return usageError("--listen-allow needs an address or ADDR/BITS", nullptr);
            // The range is handed over during parsing, in the order given, and the callee's reason
            // becomes the usage message when it is refused. options itself keeps only the count,
            // which is enough for the later check that --listen was given too.
            if (!addNetworkLineAllowed(range, reason, sizeof reason))
                return usageError(reason, nullptr);
            ++options.listenAllowed;
        } else if (name == "--accept-unconfirmed" && noValue()) {
            options.acceptUnconfirmed = true;
        } else if (name == "--pty" && noValue()) {
            options.pty = true;
        } else if (name == "--create" && noValue()) {
            options.create = true;
        } else if (name == "--no-autosave" && noValue()) {
            options.autosave = false;
        } else if (name == "--no-journal" && noValue()) {
            options.journal = false;
        } else if (name == "--list-ports" && noValue()) {
            options.listPorts = true;
        } else if (name == "--version" && noValue()) {
            options.version = true;
        } else if (name == "--read-only" && noValue()) {
            options.readOnly = true;
        } else if (name == "--wait-for-device" && noValue()) {
            options.waitForDevice = true;
        } else if (name == "--trace") {
            const char* path = takeValue();
            if (path == nullptr || *path == 0)
                return usageError("--trace needs a file", nullptr);
            options.trace = path;
        } else if (name == "--control") {
            const char* path = takeValue();
            if (path == nullptr || *path == 0)
                return usageError("--control needs a socket path", nullptr);
            options.control = path;
        } else if (name == "--no-control" && noValue()) {
            options.noControl = true;
        } else if (name == "--control-group") {
            const char* group = takeValue();
            if (group == nullptr || *group == 0)
                return usageError("--control-group needs a group's name", nullptr);
            options.controlGroup = group;
        } else if (name == "--name") {
            const char* text = takeValue();
            if (text == nullptr)
                return usageError("--name needs a name", nullptr);
            // Checked here because unitName returns a given name as it is, without replacing or
            // cutting anything.
            if (!validUnitName(text))
                return usageError("--name takes letters, digits and -_.@, at most 64, not", text);
            options.name = text;
        } else if (name == "--trace-full" && noValue()) {
            options.traceFull = true;
        } else if (name == "--pty-link") {
            const char* path = takeValue();
            if (path == nullptr || *path == 0)
                return usageError("--pty-link needs a path", nullptr);
            options.ptyLink = path;
        } else if (name == "--backups" || name == "--keep-last" || name == "--keep-hourly" ||
                   name == "--keep-daily") {
            const char* text = takeValue();
            if (text == nullptr)
                return usageError((name + " needs a number").c_str(), nullptr);
            int count = 0;
            // The 10000 in the message is written by hand and has to agree with MaxBackupKeep.
            if (!parseCount(text, MaxBackupKeep, count))
                return usageError((name + " wants a number from 0 to 10000, not").c_str(), text);
            // --backups sets the same count as --keep-last, so the later of the two on the command
            // line wins. Only --backups switches backups off or on: "--keep-last 0" sets the count
            // to 0 but leaves backups enabled. It does not set keepGiven, so "--backups 5
            // --keep-daily 7" is accepted.
            if (name == "--backups") {
                options.backups = count > 0;
                options.keeping.last = count;
            } else if (name == "--keep-last") {
                options.keeping.last = count;
                keepGiven = true;
            } else if (name == "--keep-hourly") {
                options.keeping.hourly = count;
                keepGiven = true;
            } else {
                options.keeping.daily = count;
                keepGiven = true;
            }
        } else if (name == "--journal-limit") {
            const char* text = takeValue();
            if (text == nullptr)
                return usageError("--journal-limit needs a number of bytes", nullptr);
            // On success the limit goes straight into options. The flag set after it records that
            // it was given, which the value alone cannot show.
            if (!parseBytes(text, MinJournalLimit, MaxJournalLimit, options.journalLimit))
                return usageError("--journal-limit wants bytes from 4096 (4K) to 1G, not", text);
            options.journalLimitGiven = true;
        } else if (name == "--raise-alert") {
            const char* text = takeValue();
            if (text == nullptr || *text == 0)
                return usageError("--raise-alert needs an event", nullptr);
            options.raiseAlert = text;
        } else if (name == "--run-alert-queue") {
            const char* text = takeValue();
            if (text == nullptr || *text == 0)
                return usageError("--run-alert-queue needs a folder", nullptr);
            options.alertQueue = text;
        } else if (name == "--text") {
            const char* text = takeValue();
            if (text == nullptr)
                return usageError("--text needs a text", nullptr);
            options.alertText = text;
        } else if (name == "--alert-line-lost") {
            const char* text = takeValue();
            if (text == nullptr)
                return usageError("--alert-line-lost needs a number of seconds", nullptr);
            if (!parseDelay(text, options.alertLineLost))
                return usageError("--alert-line-lost wants seconds from 0 to 86400, not", text);
        } else if (name == "--save-delay") {
            const char* text = takeValue();
            if (text == nullptr)
                return usageError("--save-delay needs a number of seconds", nullptr);
            if (!parseDelay(text, options.saveDelay))
                return usageError("--save-delay wants seconds from 0 to 86400, not", text);
        } else if (name == "--") {
            // After "--" every argument is an image name, even one with a leading dash. The loop
            // uses the outer i and runs it to the end, so the outer loop finishes as well.
            for (++i; i < argc; ++i) {
                if (options.image != nullptr)
                    return usageError("more than one image given:", argv[i]);
                options.image = argv[i];
            }
        } else if (arg[0] == '-' && arg[1] != 0) {
            // A lone "-" is not an option and goes on to be the image name. The message shows the
            // argument as typed, with any value attached.
            return usageError("unknown option", arg);
        } else {
            if (options.image != nullptr)
                return usageError("more than one image given:", arg);
            options.image = arg;
        }
    }
    // These need neither a device nor an image, so they leave before the checks that demand them.
    // The loop has still read the whole line: "--help --bogus" ends as a usage error.
    if (options.help || options.listPorts || options.version)
        return 0;
    if (options.raiseAlert != nullptr && options.alertQueue != nullptr)
        return usageError("--raise-alert and --run-alert-queue exclude each other", nullptr);
    // Raising an alert is a run of its own that serves nothing, so it returns before the checks
    // for a place to serve and an image.
    if (options.raiseAlert != nullptr) {
        if (options.name == nullptr)
            return usageError("--raise-alert needs --name", nullptr);
        if (options.device != nullptr || options.pty || options.image != nullptr)
            return usageError("--raise-alert runs the hooks only: no device, --pty or IMAGE",
                              nullptr);
        return 0;
    }
    // Another run that serves nothing. It refuses --name and --text as well, which --raise-alert
    // takes.
    if (options.alertQueue != nullptr) {
        if (options.device != nullptr || options.pty || options.image != nullptr ||
            options.alertText != nullptr || options.name != nullptr)
            return usageError("--run-alert-queue runs the queued alerts only: no device, --pty, "
                              "IMAGE, --name or --text",
                              nullptr);
        return 0;
    }
    // Both alert runs have returned by now, so a text that gets here belongs to nothing.
    if (options.alertText != nullptr)
        return usageError("--text goes with --raise-alert", nullptr);
    // Tested after the loop, so "--keep-daily 7 --backups 0" is refused just like the reverse
    // order. A flag is needed because the counts alone do not tell whether an option set them.
    if (!options.backups && keepGiven)
        return usageError("--backups 0 (no backups) and the --keep- options exclude each other",
                          nullptr);
    if (!options.journal && options.journalLimitGiven)
        return usageError("--no-journal and --journal-limit exclude each other", nullptr);
    if (options.device != nullptr && options.pty)
        return usageError("--device and --pty exclude each other", nullptr);
    // The clash must be tested before the assignment below, which would overwrite a path from
    // --device.
    if (!options.listen.empty()) {
        if (options.device != nullptr || options.pty)
            return usageError("--listen excludes --device and --pty", nullptr);
        // From here on a listening address counts as the device, so --wait-for-device and the test
        // for a place to serve accept it. The pointer leads into options.listen: changing that
        // string makes it invalid, and in a copy of options it would still point into the
        // original.
        options.device = options.listen.c_str();
    }
    if (options.ptyLink != nullptr && !options.pty)
        return usageError("--pty-link goes with --pty", nullptr);
    if (options.listenAllowed > 0 && options.listen.empty())
        return usageError("--listen-allow goes with --listen", nullptr);
    if (options.waitForDevice && options.device == nullptr)
        return usageError("--wait-for-device goes with --device", nullptr);
    if (options.control != nullptr && options.noControl)
        return usageError("--control and --no-control exclude each other", nullptr);
    // With --pty the device stays null, which is how unitName can also meet a null device.
    if (options.device == nullptr && !options.pty)
        return usageError("say where to serve: --device PATH or --pty, or --listen ADDRESS", nullptr);
    if (options.image == nullptr)
        return usageError("no IMAGE given", nullptr);
    // An empty argument, as from an unset shell variable in quotes, is stored by the loop like any
    // other name and is refused here.
    if (*options.image == 0)
        return usageError("IMAGE is an empty name", nullptr);
    return 0;
}

// Writes to standard output, as help that was asked for; usage errors only point to --help instead
// of printing all this.
void printHelp() {
    std::fputs(HelpText, stdout);
    printExitCodes();
}

void printVersion() {
    std::printf("vestran-emu %s\n", VESTRAN_VERSION);
}

std::string unitName(const Options& options) {
    if (options.name != nullptr)
        return options.name;
    // A pseudo-terminal has no path yet that could name it; the process id keeps services running
    // side by side apart.
    if (options.pty || options.device == nullptr)
        return "pty-" + std::to_string(static_cast<long>(getpid()));
    // A device's name may hold what a unit's name may not (the colons of by-path names).
    const char* slash = std::strrchr(options.device, '/');
    std::string name;
    // Starts after the last slash, or at the beginning when there is none. Each character that is
    // not allowed becomes one underscore, so the length stays the same.
    for (const char* c = slash != nullptr ? slash + 1 : options.device; *c != 0; ++c)
        name += unitNameCharacter(*c) ? *c : '_';
    // Keeps the beginning of a name that is too long. Two devices that differ only after that
    // point get the same name unless --name tells them apart.
    if (name.size() > MaxUnitNameLength)
        name.resize(MaxUnitNameLength);
    // The last resort for a result that is still not valid, so the caller gets a usable name in
    // every case.
    return validUnitName(name) ? name : std::string("unit");
}

// Makes a path absolute by putting the current folder in front: "disk.img" in /srv becomes
// "/srv/disk.img". This is text work only: the file need not exist, and links and ".." stay as
// they are. It has to run before any change of the current folder, or the result names another
// place.
bool absolutePath(const char* path, std::string& full) {
    if (path[0] == '/') {
        full = path;
        return true;
    }
    char cwd[PATH_MAX];
    // Fails when the current folder has been removed or its path does not fit the buffer; full is
    // then left untouched.
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return false;
    full = cwd;
    // Only the root folder already ends in a slash; without the test "disk.img" there would become
    // "//disk.img".
    if (full.back() != '/')
        full += '/';
    full += path;
    return true;
}
