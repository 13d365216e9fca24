// vestran-disk: see and change the programs of a VESTRAN disk, in an image file or on a live unit.
//
// One verb table drives the program: each verb's arguments, the options it
// takes, whether it needs a target and whether it changes it. The dispatcher
// checks all of that once; the verbs then speak to one Controller, which an
// in-process unit serves offline and the serial line serves live.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/disk_host.h"
#include "tool.h"

#ifndef VESTRAN_VERSION
#define VESTRAN_VERSION "unknown"
#endif

namespace {

enum Flag : unsigned {
    Target = 1u << 0,      // the first argument is an image, or --device names the unit
    Writes = 1u << 1,      // changes the target
    LiveOnly = 1u << 2,    // needs --device
    OfflineOnly = 1u << 3, // an image file only
};

enum Option : unsigned {
    OptYes = 1u << 0,
    OptForce = 1u << 1,
    OptJson = 1u << 2,
    OptAll = 1u << 3,
    OptOutput = 1u << 4,
    OptName = 1u << 5,
    OptInfo = 1u << 6,
    OptLong = 1u << 7,
    OptKeepGoing = 1u << 8,
    OptNoVerify = 1u << 9,
};

struct Verb {
    const char* name;
    int (*run)(Session&, const Options&); // null: the verb opens its own targets
    int (*runAlone)(const Options&);
    int minArgs; // besides the target
    int maxArgs; // -1: any number
    unsigned flags;
    unsigned options;
    const char* usage;
    const char* summary;
    const char* details;
};

// clang-format off
const Verb verbs[] = {
    {"ls", verbLs, nullptr, 0, 0, Target, OptJson | OptAll | OptForce,
     "ls TARGET [--json] [--all]", "list the programs",
     "Lists the programs as ReadEntries answers (directory blocks 4, 5 and 6), with\n"
     "each one's directory block, entry and data block. --all adds deleted entries\n"
     "that still hold a name. --json prints an array of objects with the keys name,\n"
     "info, directory_block, entry, data_block and deleted.\n"},
    {"get", verbGet, nullptr, 1, 1, Target, OptOutput | OptForce,
     "get TARGET NAME [-o FILE] [--force]", "copy a program into a program file",
     "Writes the program as a program file of 2590 bytes (name, info, 2560 data bytes),\n"
     "by default NAME.vprg. An existing file is kept unless --force.\n"},
    {"put", verbPut, nullptr, 1, -1, Target | Writes, OptName | OptInfo | OptForce | OptYes,
     "put TARGET FILE... [--name NAME] [--info INFO]", "store program files",
     "Stores each program file as WriteProgram does: a program of the same name is\n"
     "replaced in place. --name and --info replace the file's own name and info.\n"},
    {"rm", verbRm, nullptr, 1, 1, Target | Writes, OptForce | OptYes,
     "rm TARGET NAME", "delete a program", ""},
    {"mv", verbMv, nullptr, 2, 2, Target | Writes, OptForce | OptYes,
     "mv TARGET OLD NEW [--force]", "rename a program",
     "Refuses when NEW is listed already (the disk would hold two programs of one\n"
     "name) unless --force.\n"},
    {"block", verbBlock, nullptr, 1, 1, Target, OptOutput | OptForce,
     "block TARGET N [-o FILE]", "read one block (0-159)",
     "Shows block N as hex, or writes its 2560 or 3840 bytes to FILE.\n"},
    {"write-block", verbWriteBlock, nullptr, 2, 2, Target | Writes, OptYes | OptForce,
     "write-block TARGET N FILE [--yes]", "write one block (2560 or 3840 bytes)", ""},
    {"format", verbFormat, nullptr, 0, 0, Target | Writes, OptYes | OptForce,
     "format TARGET [--yes]", "format the disk: every program is lost", ""},
    {"create", nullptr, verbCreate, 1, 1, OfflineOnly, OptLong,
     "create IMAGE [--long]", "make a freshly formatted image file",
     "409600 bytes, or 601600 (blocks 10 to 159 of 3840 bytes) with --long. Never\n"
     "replaces a file.\n"},
    {"check", verbCheck, nullptr, 0, 0, Target, OptForce,
     "check TARGET", "look for damage",
     "Reports, one line each: blocks failing their checksum, programs whose data\n"
     "block fails, names given twice, entries in block 6 (listed but unreachable by\n"
     "name) and a layout that no save could write. Exit 0 when clean, 1 otherwise.\n"},
    {"map", verbMap, nullptr, 0, 0, Target, OptForce,
     "map TARGET", "draw the 160 blocks", ""},
    {"info", verbInfo, nullptr, 0, 0, Target, OptJson | OptForce,
     "info TARGET [--json]", "format, layout, programs used and free, bad blocks", ""},
    {"diff", nullptr, verbDiff, 1, 2, 0, 0,
     "diff A B  |  diff --device PATH B", "programs added, removed, changed",
     "Exit 0 when the two hold the same programs, 1 when they differ.\n"},
    {"backup", verbBackup, nullptr, 1, 1, Target | LiveOnly, OptKeepGoing | OptForce,
     "backup --device PATH IMAGE [--keep-going]", "read a unit's whole disk into an image",
     "Reads all 160 blocks with ReadBlock (about 8 minutes at 9600 baud). A program's\n"
     "data block that the unit refuses is partly recovered through ReadProgram. A block\n"
     "that still fails fails the backup, unless --keep-going (written as zeros). The\n"
     "image appears only when whole.\n"},
    {"restore", verbRestore, nullptr, 1, 1, Target | LiveOnly | Writes, OptYes | OptNoVerify,
     "restore IMAGE --device PATH [--yes] [--no-verify]", "write an image to a unit's disk",
     "Writes all 160 blocks with WriteBlock, then reads them back and compares.\n"},
    {"apply-journal", nullptr, verbApplyJournal, 2, 2, OfflineOnly | Writes, OptYes | OptForce,
     "apply-journal JOURNAL IMAGE [--yes]", "apply a journal kept aside to an image",
     "Applies the changes in JOURNAL, a write journal that was not applied at a start\n"
     "(IMAGE.journal.not-applied, -2, ...), to IMAGE, whichever disk it was written\n"
     "for, and saves IMAGE in its own format. The changes are applied in order up to\n"
     "the first damaged record; whole records after it are counted, not applied.\n"
     "JOURNAL is left as it is. A journal that a stopped service left beside IMAGE\n"
     "(IMAGE.journal) is included first, as with every command. Asks first (--yes).\n"},
};
// clang-format on

const char* const exitCodes =
    "Exit codes:\n"
    "  0  done                        7  the unit answered: no image loaded\n"
    "  1  problems or differences     8  the unit answered: bad block\n"
    "  2  usage or bad input file     9  the unit answered: not found\n"
    "  3  target or file unreadable  10  the unit answered: disk full\n"
    "  4  not an image format read   11  output not written (exists, or failed)\n"
    "  5  device missing or busy     12  image being served (locked); --force\n"
    "  6  the unit did not answer    13  not confirmed (--yes)\n"
    "130  interrupted\n";

const char* const commonOptions =
    "Options of every command:\n"
    "  --device PATH     a live unit on a serial device (COMn on Windows) instead of an image\n"
    "  --trace FILE      write the protocol trace (one line per frame, ack, noise, time-out)\n"
    "  --trace-full      do not cut frame data after 64 bytes in the trace\n"
    "  --retries N       repeat a request that got no good answer N times (default 3)\n"
    "  --answer-time MS  time the unit may take beyond line time and pauses (default 2000)\n"
    "  --help, --version\n"
    "Commands that change or replace something also take:\n"
    "  --force           change an image that a service holds; replace existing files\n"
    "  --yes             do it without asking\n";

void printHelp() {
    std::printf("Usage: vestran-disk COMMAND TARGET [ARGUMENTS] [OPTIONS]\n\n"
                "Sees and changes the programs of a VESTRAN disk. TARGET is a floppy image file\n"
                "(offline), or --device PATH for a live unit on its serial line (9600 8E1).\n\n"
                "Commands:\n");
    for (const Verb& v : verbs)
        std::printf("  %-13s %s\n", v.name, v.summary);
    std::printf("\n%s\n%s\n'vestran-disk COMMAND --help' shows one command.\n", commonOptions,
                exitCodes);
}

void printVerbHelp(const Verb& v) {
    std::printf("Usage: vestran-disk %s\n\n%s.\n", v.usage, v.summary);
    if (v.details[0] != 0)
        std::printf("\n%s", v.details);
    if (v.flags & Target)
        std::printf("\nTARGET is an image file, or leave it out and give --device PATH.\n");
    std::printf("\n%s\n%s", commonOptions, exitCodes);
}

const Verb* findVerb(const char* name) {
    for (const Verb& v : verbs)
        if (std::strcmp(v.name, name) == 0)
            return &v;
    return nullptr;
}

bool parseCount(const char* text, int low, int high, int* out, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (text[0] == 0 || *end != 0 || value < low || value > high) {
        complain("%s \"%s\": give a number from %d to %d", what, text, low, high);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// The options that only some verbs take: a flag, or one that takes a value.
struct Switch {
    const char* name;
    const char* shortName; // or null
    Option option;
    bool Options::*flag;
    const char* Options::*value;
};

// clang-format off
const Switch switches[] = {
    {"--yes",        "-y",    OptYes,       &Options::yes,        nullptr},
    {"--force",      "-f",    OptForce,     &Options::force,      nullptr},
    {"--json",       nullptr, OptJson,      &Options::json,       nullptr},
    {"--all",        nullptr, OptAll,       &Options::all,        nullptr},
    {"--output",     "-o",    OptOutput,    nullptr,              &Options::output},
    {"--name",       nullptr, OptName,      nullptr,              &Options::name},
    {"--info",       nullptr, OptInfo,      nullptr,              &Options::info},
    {"--long",       nullptr, OptLong,      &Options::longLayout, nullptr},
    {"--keep-going", nullptr, OptKeepGoing, &Options::keepGoing,  nullptr},
    {"--no-verify",  nullptr, OptNoVerify,  &Options::noVerify,   nullptr},
};
// clang-format on

const Switch* findSwitch(const std::string& key) {
    for (const Switch& s : switches)
        if (key == s.name || (s.shortName != nullptr && key == s.shortName))
            return &s;
    return nullptr;
}

// 0 parsed; otherwise an exit code. help is set for --help.
int parseArguments(int argc, char** argv, const Verb& verb, Options& options, bool& help) {
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const char* inlineValue = nullptr;
        std::string key = arg;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            key = arg.substr(0, eq);
            inlineValue = argv[i] + eq + 1;
        }
        auto value = [&](const char** out) {
            if (inlineValue != nullptr) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= argc) {
                complain("%s needs a value", key.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto allowed = [&](unsigned option) {
            if (verb.options & option)
                return true;
            complain("%s: %s does not take %s", verb.name, verb.name, key.c_str());
            return false;
        };
        const char* text = nullptr;
        if (key == "--help" || key == "-h") {
            help = true;
        } else if (key == "--device") {
            if (!value(&options.device))
                return ExitUsage;
        } else if (key == "--trace") {
            if (!value(&options.trace))
                return ExitUsage;
        } else if (key == "--trace-full") {
            options.traceFull = true;
        } else if (key == "--retries") {
            if (!value(&text) || !parseCount(text, 0, 100, &options.retries, "--retries"))
                return ExitUsage;
        } else if (key == "--answer-time") {
            if (!value(&text) || !parseCount(text, 1, 600000, &options.answerMs, "--answer-time"))
                return ExitUsage;
        } else if (const Switch* sw = findSwitch(key)) {
            if (!allowed(sw->option) || (sw->value != nullptr && !value(&(options.*sw->value))))
                return ExitUsage;
            if (sw->flag != nullptr)
                options.*sw->flag = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            complain("unknown option %s ('vestran-disk %s --help' lists them)", arg.c_str(),
                     verb.name);
            return ExitUsage;
        } else {
            options.args.push_back(argv[i]);
        }
    }
    return ExitDone;
}

int run(const Verb& verb, Options& options) {
    if (verb.runAlone != nullptr) {
        const int count = static_cast<int>(options.args.size());
        if (count < verb.minArgs || (verb.maxArgs >= 0 && count > verb.maxArgs)) {
            complain("usage: vestran-disk %s", verb.usage);
            return ExitUsage;
        }
        if ((verb.flags & OfflineOnly) && options.device != nullptr) {
            complain("%s works on image files only", verb.name);
            return ExitUsage;
        }
        return verb.runAlone(options);
    }
    const bool live = options.device != nullptr;
    const char* image = nullptr;
    // An image target is the first argument, except where the image is the
    // command's own file (backup's output, restore's input).
    if ((verb.flags & LiveOnly) == 0 && !live) {
        if (options.args.empty()) {
            complain("usage: vestran-disk %s", verb.usage);
            return ExitUsage;
        }
        image = options.args.front();
        options.args.erase(options.args.begin());
    }
    const int count = static_cast<int>(options.args.size());
    if (count < verb.minArgs || (verb.maxArgs >= 0 && count > verb.maxArgs)) {
        complain("usage: vestran-disk %s", verb.usage);
        return ExitUsage;
    }
    if ((verb.flags & LiveOnly) && !live) {
        complain("%s needs a live unit: --device PATH", verb.name);
        return ExitUsage;
    }
    if ((verb.flags & OfflineOnly) && live) {
        complain("%s works on image files only", verb.name);
        return ExitUsage;
    }
    Session session(options);
    const int opened = live ? session.openDevice(options.device)
                            : session.openImage(image, (verb.flags & Writes) != 0);
    if (opened != ExitDone)
        return opened;
    const int result = verb.run(session, options);
    const int finished = session.finish();
    return result != ExitDone && result != ExitProblems ? result
           : finished != ExitDone                       ? finished
                                                        : result;
}

} // namespace

int main(int argc, char** argv) {
    if (stdoutIsTerminal())
        enableColour();
    if (argc < 2) {
        printHelp();
        return ExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && argc > 2 && findVerb(argv[2]) != nullptr)
            printVerbHelp(*findVerb(argv[2]));
        else
            printHelp();
        return ExitDone;
    }
    if (first == "--version") {
        std::printf("vestran-disk %s\n", VESTRAN_VERSION);
        return ExitDone;
    }
    const Verb* verb = findVerb(argv[1]);
    if (verb == nullptr) {
        complain("unknown command \"%s\" ('vestran-disk --help' lists them)", argv[1]);
        return ExitUsage;
    }
    Options options;
    bool help = false;
    const int parsed = parseArguments(argc, argv, *verb, options, help);
    if (help) {
        printVerbHelp(*verb);
        return ExitDone;
    }
    if (parsed != ExitDone)
        return parsed;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vestran-disk %s\n", VESTRAN_VERSION);
            return ExitDone;
        }
    return run(*verb, options);
}
