// vestran-emu's command line: the options, their parsing, the help text and the exit codes.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "console_status.h"

namespace {

constexpr double MaxSaveDelay = 86400.0;

const char* const HelpText =
    "Usage: vestran-emu --device PATH [options] IMAGE\n"
    "       vestran-emu --pty [options] IMAGE\n"
    "       vestran-emu --list-ports\n"
    "\n"
    "Serves a floppy image to a machine controller over a serial line, as a\n"
    "VESTRAN unit does (9600 baud, 8 data bits, even parity, 1 stop bit).\n"
    "Every status text is printed as one line on standard output; reasons for\n"
    "failures go to standard error.\n"
    "\n"
    "Options:\n"
    "  --device PATH     serve the serial device PATH (such as /dev/ttyUSB0);\n"
    "                    when it goes away, wait for it and reopen it\n"
    "  --pty             create a pseudo-terminal and serve it; the line\n"
    "                    \"Serial interface set to PATH \" names the path that a\n"
    "                    controller or test client opens\n"
    "  --create          when IMAGE does not exist, create it as a freshly\n"
    "                    formatted 409600-byte raw image\n"
    "  --save-delay SEC  save changes SEC seconds after the last one (default 2;\n"
    "                    fractions allowed)\n"
    "  --no-autosave     save only on SIGUSR1 and before exiting\n"
    "  --list-ports      list the serial devices present, with their USB\n"
    "                    description where the system has one, and exit\n"
    "  --help            show this text and exit\n"
    "\n"
    "IMAGE is a floppy image in any format the image library reads; changes\n"
    "are written back to it in its own format.\n"
    "\n"
    "Signals: SIGUSR1 saves pending changes at once; SIGTERM, SIGINT and SIGHUP\n"
    "save pending changes and stop.\n"
    "\n"
    "Exit codes:\n"
    "  0  stopped cleanly (or --help, --list-ports)\n"
    "  1  internal failure (memory, threads, signals)\n"
    "  2  bad arguments\n"
    "  3  IMAGE is missing or unreadable, or could not be created\n"
    "  4  IMAGE is not in a format the image library reads\n"
    "  5  the device does not exist\n"
    "  6  the device is busy (held by another program)\n"
    "  7  the device could not be opened, or no pseudo-terminal could be made\n"
    "  8  changes could not be saved before exiting\n";

int usageError(const char* what, const char* argument) {
    if (argument != nullptr)
        complain("%s %s (see --help)", what, argument);
    else
        complain("%s (see --help)", what);
    return ExitUsage;
}

bool parseDelay(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != 0 || !std::isfinite(parsed) || parsed < 0 ||
        parsed > MaxSaveDelay)
        return false;
    value = parsed;
    return true;
}

} // namespace

int parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::string name = arg;
        const char* value = nullptr;
        const size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = arg + equals + 1;
            name.erase(equals);
        }
        auto takeValue = [&]() -> const char* {
            if (value != nullptr)
                return value;
            if (i + 1 >= argc)
                return nullptr;
            return argv[++i];
        };
        auto noValue = [&]() { return value == nullptr; };

        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--device") {
            const char* path = takeValue();
            if (path == nullptr || *path == 0)
                return usageError("--device needs a device path", nullptr);
            if (options.device != nullptr)
                return usageError("--device given twice", nullptr);
            options.device = path;
        } else if (name == "--pty" && noValue()) {
            options.pty = true;
        } else if (name == "--create" && noValue()) {
            options.create = true;
        } else if (name == "--no-autosave" && noValue()) {
            options.autosave = false;
        } else if (name == "--list-ports" && noValue()) {
            options.listPorts = true;
        } else if (name == "--save-delay") {
            const char* text = takeValue();
            if (text == nullptr)
                return usageError("--save-delay needs a number of seconds", nullptr);
            if (!parseDelay(text, options.saveDelay))
                return usageError("--save-delay wants seconds from 0 to 86400, not", text);
        } else if (name == "--") {
            for (++i; i < argc; ++i) {
                if (options.image != nullptr)
                    return usageError("more than one image given:", argv[i]);
                options.image = argv[i];
            }
        } else if (arg[0] == '-' && arg[1] != 0) {
            return usageError("unknown option", arg);
        } else {
            if (options.image != nullptr)
                return usageError("more than one image given:", arg);
            options.image = arg;
        }
    }
    if (options.help || options.listPorts)
        return 0;
    if (options.device != nullptr && options.pty)
        return usageError("--device and --pty exclude each other", nullptr);
    if (options.device == nullptr && !options.pty)
        return usageError("say where to serve: --device PATH or --pty", nullptr);
    if (options.image == nullptr)
        return usageError("no IMAGE given", nullptr);
    if (*options.image == 0)
        return usageError("IMAGE is an empty name", nullptr);
    return 0;
}

void printHelp() {
    std::fputs(HelpText, stdout);
}

std::string absolutePath(const char* path) {
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    std::string full = cwd;
    if (full.back() != '/')
        full += '/';
    return full + path;
}

const char* fileNamePart(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\' || *p == ':')
            name = p + 1;
    }
    return name;
}
