// vestran-disk: see and change the programs of a VESTRAN disk, in an image file or on a live unit.
//
// One verb table drives the program: each verb's arguments, the options it
// takes and what they mean to it, whether it needs a target and whether it
// changes it. The dispatcher checks all of that once, and the help is made
// from the same table; the verbs then speak to one Controller, which an
// in-process unit serves offline and the serial line serves live.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/disk_host.h"
#include "tool.h"

#ifndef VESTRAN_VERSION
// Used when the build defines no version: --version then prints "vestran-disk unknown". Both
// places in main() that answer --version read this macro.
#define VESTRAN_VERSION "unknown"
#endif

namespace {

// Bits that combine with | in a verb's flags. run() acts on Writes, LiveOnly, OfflineOnly,
// SocketOnly and Control; Target and Names only choose which paragraphs printVerbHelp() adds.
// Whether run() takes an image off the arguments therefore depends on LiveOnly and on the target
// options given, not on Target.
enum Flag : unsigned {
    Target = 1u << 0,      // the first argument is an image, or --device names the unit
    // For an image target this becomes the second argument of Session::openImage(); the live path
    // of run() does not look at it.
    Writes = 1u << 1,      // changes the target
    LiveOnly = 1u << 2,    // needs --device
    OfflineOnly = 1u << 3, // an image file only
    Names = 1u << 4,       // takes program names
    // Stands beside LiveOnly in the verbs that use it. run() tests this bit first, so that status
    // without a target, or with --device, is told that it needs a running service rather than just
    // a live unit.
    SocketOnly = 1u << 5,  // needs --unit or --socket: speaks the control protocol
    // Unlike SocketOnly this does not rule out --device: backup carries it and accepts a serial
    // device as well as a service. It only makes run() call openLive() with frames false.
    Control = 1u << 6,     // on a unit, speaks the control protocol rather than frames
};

// A verb's options field is a set of these bits, and parseArguments() refuses a switch whose bit
// is not in it. One bit may stand for several switches: OptFrom covers --from, --from-device and
// --from-unit, and OptInto covers --into and the --keep switches, so a verb takes such a group as
// a whole or not at all.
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
    OptFrom = 1u << 10,
    OptInto = 1u << 11,
    OptAfterDamage = 1u << 12,
};

// What one option means to one verb, where that is not what the option table says.
struct OptionText {
    // One single bit, not a combination: optionHelp() compares it for equality with the switch's
    // own bit.
    unsigned option;
    const char* text;
};

// One row of the command table. Exactly one of run and runAlone is set. run() looks at runAlone
// first and calls it without making a Session; for the others it opens the target, calls the verb
// and then finishes the session.
struct Verb {
    const char* name;
    int (*run)(Session&, const Options&); // null: the verb opens its own targets
    int (*runAlone)(const Options&);
    // Checked after run() has taken the image off the front. "get disk.img NAME" has two words and
    // leaves 1, while "get --device COM4 NAME" starts with 1, so both fit the row's 1 to 1. For a
    // runAlone verb nothing is taken off and every file counts: apply-journal needs 2.
    int minArgs; // besides the target
    int maxArgs; // -1: any number
    unsigned flags;
    unsigned options;
    // Printed after "vestran-disk ", both in the help and in the usage complaints. A second form
    // on its own line must therefore spell out the program's name itself, indented by the 7
    // columns of "Usage: ", as backup's does.
    const char* usage;
    // Must not be empty: printVerbHelp() prints its first letter as a capital, then the rest from
    // summary + 1, then a full stop. Write it in lower case without a full stop, as the command
    // list shows it unchanged.
    const char* summary;
    // Empty when there is nothing to add, as for rm, but not null: printVerbHelp() reads its first
    // character without a test. It carries its own line breaks, since it is printed without
    // wrapping.
    const char* details;
    // Null gives usualTarget to a verb with the Target flag and nothing to the others. An empty
    // string prints no paragraph whatever the flags are.
    const char* target; // what its targets are, when not the usual TARGET
    // Rows that give fewer than four leave the rest zero. Such an entry matches no switch, because
    // every switch has a bit set, so no end mark or count is needed.
    OptionText texts[4];
};

// printVerbHelp() prints this for a verb that has the Target flag and leaves its target text null.
const char* const usualTarget =
    "TARGET is an image file; for a live unit leave it out and give --device PATH\n"
    "(a serial device, COMn on Windows), or for a disk that vestran-emu serves\n"
    "--unit NAME (or --socket PATH): changes are made through the service at once.\n";

// Shown in the general help and in that of each verb with the Names flag. In the example the
// single quotes are for the shell; the double quotes inside them belong to the written form and
// keep the two trailing spaces part of the name.
const char* const nameForm =
    "A program name is written as ls shows it: its Windows-1252 characters in UTF-8,\n"
    "\\xNN for any byte (\\\\ for a backslash), and the whole in \"...\" when it ends in\n"
    "spaces, as in '\"MOULD 1  \"'. Characters Windows-1252 lacks are refused.\n";

// Live, a verb that reads every block takes about 8 minutes at 9600 baud (12 with long blocks).
// clang-format off
const Verb verbs[] = {
    {"ls", verbLs, nullptr, 0, 0, Target | Names, OptJson | OptAll,
     "ls TARGET [--json] [--all]", "list the programs",
     "Lists the programs as ReadEntries answers (directory blocks 4, 5 and 6), with\n"
     "each one's directory block, entry and data block.\n",
     nullptr,
     {{OptJson, "an array of objects with the keys name, name_hex, info, info_hex,\n"
                "directory_block, entry, data_block and deleted (name and info in the form\n"
                "ls shows them, the _hex keys their 15 bytes)"},
      {OptAll, "add deleted entries that still hold a name"}}},
    {"get", verbGet, nullptr, 1, 1, Target | Names, OptOutput | OptForce,
     "get TARGET NAME [-o FILE] [--force]", "copy a program into a program file",
     "Writes the program as a program file of 2590 bytes: its name, its info and the\n"
     "2560 bytes of its data block.\n",
     nullptr,
     {{OptOutput, "the program file to write (default: NAME.vprg, the name made safe)"},
      {OptForce, "replace FILE when it exists (it is kept otherwise)"}}},
    {"put", verbPut, nullptr, 1, -1, Target | Writes | Names, OptName | OptInfo | OptForce | OptYes,
     "put TARGET FILE... [--name NAME] [--info INFO] [--force]", "store program files",
     "Stores each program file as WriteProgram does: a program of the same name is\n"
     "replaced in place.\n",
     nullptr,
     {{OptName, "store the one FILE under NAME instead of the name in it"},
      {OptInfo, "and with INFO (up to 15 bytes, in the name form) as its program info"}}},
    {"rm", verbRm, nullptr, 1, 1, Target | Writes | Names, OptForce | OptYes,
     "rm TARGET NAME [--force]", "delete a program", "", nullptr, {}},
    {"mv", verbMv, nullptr, 2, 2, Target | Writes | Names, OptForce | OptYes,
     "mv TARGET OLD NEW [--force]", "rename a program",
     "Refuses when NEW is listed already: the disk would hold two programs of that\n"
     "name.\n",
     nullptr,
     {{OptForce, "rename even when NEW is listed already; change an image that a\n"
                 "service holds (its next save undoes the change)"}}},
    {"block", verbBlock, nullptr, 1, 1, Target, OptOutput | OptForce,
     "block TARGET N [-o FILE] [--force]", "read one block (0-159)",
     "Shows block N as hex, or writes its 2560 or 3840 bytes to FILE.\n",
     nullptr,
     {{OptOutput, "write the block's bytes to FILE instead"},
      {OptForce, "replace FILE when it exists (it is kept otherwise)"}}},
    {"write-block", verbWriteBlock, nullptr, 2, 2, Target | Writes, OptYes | OptForce,
     "write-block TARGET N FILE [--yes] [--force]", "write one block (2560 or 3840 bytes)",
     "Writes FILE as block N, as WriteBlock does: its length makes the block short\n"
     "or long, and its checksum is not made, only warned about.\n",
     nullptr, {}},
    {"format", verbFormat, nullptr, 0, 0, Target | Writes, OptYes | OptForce,
     "format TARGET [--yes] [--force]", "format the disk: every program is lost",
     "Formats as Format does: every block short, the directory empty.\n", nullptr, {}},
    {"create", nullptr, verbCreate, 1, 1, OfflineOnly, OptLong,
     "create IMAGE [--long]", "make a freshly formatted image file",
     "409600 bytes, or 601600 with --long. Never replaces a file.\n",
     "IMAGE is the file to make.\n", {}},
    {"check", verbCheck, nullptr, 0, 0, Target, OptJson,
     "check TARGET [--json]", "look for damage",
     "Reports, one line each: blocks failing their checksum, programs whose data\n"
     "block fails, names given twice, entries in block 6 (listed but unreachable by\n"
     "name) and a layout that no raw image holds. Exit 0 when clean, 1 otherwise.\n"
     "Live it reads every block: about 8 minutes at 9600 baud, 12 with long blocks.\n",
     nullptr,
     {{OptJson, "an object with the keys target and problems, an array of objects with\n"
                "the keys kind (bad_checksum, bad_data_block, duplicate_name,\n"
                "block6_entry, layout), block, entry, name, name_hex and text"}}},
    {"map", verbMap, nullptr, 0, 0, Target, 0,
     "map TARGET", "draw the 160 blocks",
     "Live it reads every block: about 8 minutes at 9600 baud, 12 with long blocks.\n",
     nullptr, {}},
    {"info", verbInfo, nullptr, 0, 0, Target, OptJson,
     "info TARGET [--json]", "format, layout, programs used and free, bad blocks",
     "Live it reads every block: about 8 minutes at 9600 baud, 12 with long blocks.\n",
     nullptr,
     {{OptJson, "an object with the keys target, format, layout, size, programs, free,\n"
                "block6_entries and bad_blocks"}}},
    {"diff", nullptr, verbDiff, 1, 2, Names, OptJson,
     "diff A B [--json]  |  diff --device PATH B [--json]", "programs added, removed, changed",
     "Exit 0 when the two hold the same programs, 1 when they differ.\n",
     "A and B are image files; with --device (or --unit) the live unit takes A's\n"
     "place.\n",
     {{OptJson, "an object with the keys a, b, added, removed, changed and unreadable:\n"
                "arrays of objects with name and name_hex (changed: also info and data,\n"
                "true where they differ)"}}},
    {"backup", verbBackup, nullptr, 0, 1, Target | LiveOnly | Control,
     OptKeepGoing | OptForce | OptInto,
     "backup --device PATH IMAGE [--keep-going] [--force]\n"
     "       vestran-disk backup --unit NAME IMAGE [--force]\n"
     "       vestran-disk backup --unit NAME --into DIR [--keep-last N] [--keep-hourly N]\n"
     "                    [--keep-daily N]",
     "read a unit's whole disk into an image",
     "Reads all 160 blocks with ReadBlock: about 8 minutes at 9600 baud, 12 with\n"
     "long blocks. A block is taken only when its checksum holds at the length the\n"
     "unit gave. Blocks refused or not answered are read again after the others. A\n"
     "program's data block that the unit calls bad (a long block whose checksum\n"
     "WriteProgram left stale) is taken through ReadProgram: its 2560 bytes are all\n"
     "that any request gets of it, and the image answers for it as the unit does.\n"
     "Exit 0 only when every block was read; else exit 15 and the blocks not read,\n"
     "and nothing is written unless --keep-going. A line that never answers ends at\n"
     "the first block (exit 6). The image appears only when whole.\n"
     "\n"
     "With --unit (or --socket) the running service hands over its disk as it serves\n"
     "it, unsaved changes included, taken between two of the controller's commands:\n"
     "seconds, not minutes. With --into DIR that disk goes into DIR as\n"
     "NAME-SEQUENCE-YYYYMMDD-HHMMSS.zvb (the lossless format; NAME the service's\n"
     "name), check --json's report beside it (.check.json), and the backups of NAME\n"
     "there are pruned by the --keep rules, as the service prunes an image's own\n"
     "backups. Other files in DIR are left alone.\n",
     "IMAGE is the new image: raw (409600 or 601600 bytes) when the unit's block\n"
     "lengths fit a raw layout, else IMAGE.zvb, the lossless format that keeps every\n"
     "block at its own length (IMAGE itself when it ends in .zvb). PATH is the unit's\n"
     "serial device (COMn on Windows).\n",
     {{OptKeepGoing, "write the image even when blocks could not be read: they are written\n"
                     "as zeros that fail their checksum, and listed"},
      {OptForce, "replace IMAGE when it exists, even one that a service serves"},
      {OptInto, "keep the backup in DIR, named and pruned (with --unit or --socket)"}}},
    {"restore", verbRestore, nullptr, 1, 1, Target | LiveOnly | Writes, OptYes | OptNoVerify,
     "restore IMAGE --device PATH [--yes] [--no-verify]", "write an image to a unit's disk",
     "Writes all 160 blocks with WriteBlock, then reads them back and compares:\n"
     "about 16 minutes at 9600 baud, 24 with long blocks.\n",
     "IMAGE is the image to write, in any format ls reads; PATH is the unit's serial\n"
     "device (COMn on Windows).\n",
     {{OptYes, "write without asking (a terminal asks; without one --yes is needed)"}}},
    {"units", nullptr, verbUnits, 0, 0, 0, OptJson,
     "units [--json]", "list the services running here and how they are",
     "Lists every service found by its control socket: its name, device and image,\n"
     "whether its line is up, the last request and how long ago, the last save,\n"
     "unsaved changes, read-only, and its last alerts. A service that does not\n"
     "answer is listed as such, with its socket and the reason.\n"
     "The sockets are looked for in $VESTRAN_RUNTIME_DIR when it is set; otherwise\n"
     "in /run/vestran, $XDG_RUNTIME_DIR/vestran and /tmp/vestran-UID.\n",
     "",
     {{OptJson, "an array of objects with the keys name, socket, answering, and status\n"
                "(the service's status object, as status --json prints it) or reason"}}},
    {"status", verbStatus, nullptr, 0, 0, Target | LiveOnly | SocketOnly, OptJson,
     "status --unit NAME [--json]  |  status --socket PATH [--json]",
     "how a running service is",
     "The service's name, device, image, line, last request, last save, unsaved\n"
     "changes, read-only, counts and last alerts.\n",
     "NAME is a running service's name (vestran-disk units lists them); PATH its\n"
     "control socket.\n",
     {{OptJson, "the service's status object: the keys name, device, image, line,\n"
                "read_only, journal, unsaved_changes, last_request, last_request_age_s,\n"
                "last_save, last_save_ok, requests, crc_errors, alerts, protocol"}}},
    {"trace", verbTrace, nullptr, 0, 0, Target | LiveOnly | SocketOnly, 0,
     "trace --unit NAME  |  trace --socket PATH", "follow a running service's line",
     "Prints the controller's requests and the unit's answers on the service's\n"
     "line, a line each as the protocol trace writes them, until interrupted\n"
     "(Ctrl-C; exit 0). Lines the tool could not take in time are dropped and\n"
     "counted by the service.\n",
     "NAME is a running service's name; PATH its control socket.\n", {}},
    {"cp", verbCp, nullptr, 1, -1, Target | Writes | Names, OptFrom | OptYes | OptForce | OptNoVerify,
     "cp TARGET (--from IMAGE | --from-device PATH | --from-unit NAME) NAME...\n"
     "       [--yes] [--force] [--no-verify]",
     "copy programs from one disk to another",
     "Reads each program NAME from the source (ReadProgram), then writes it to the\n"
     "target (WriteProgram) and reads it back to compare. A program of that name\n"
     "on the target is replaced only when confirmed: a terminal asks, --yes or\n"
     "--force say yes.\n"
     "Example: vestran-disk cp --from-unit press1 MOULD-4711 --unit press2\n",
     nullptr,
     {{OptYes, "replace programs of the same name on the target without asking"},
      {OptForce, "as --yes; and change an image that a service holds (its next save\n"
                 "undoes the change)"},
      {OptNoVerify, "do not read the programs back"}}},
    {"apply-journal", nullptr, verbApplyJournal, 2, 2, OfflineOnly | Writes,
     OptYes | OptAfterDamage,
     "apply-journal JOURNAL IMAGE [--after-damage] [--yes]",
     "apply a journal kept aside to an image",
     "Applies the changes in JOURNAL, a write journal that was not applied at a start\n"
     "(IMAGE.journal.not-applied, -2, ...), to IMAGE, whichever disk it was written\n"
     "for, and saves IMAGE in its own format. The changes are applied in order up to\n"
     "the first damaged record; whole records after it are counted, not applied,\n"
     "since they may depend on the damaged one (a program's directory entry whose\n"
     "data block was in it). --after-damage applies them too, in order, and names\n"
     "each one taken: its place in the file, its sequence and its blocks.\n"
     "JOURNAL is left as it is. A journal that a stopped service left beside IMAGE\n"
     "(IMAGE.journal) is included first, as with every command.\n",
     "JOURNAL is a journal file; IMAGE the image file it is applied to.\n",
     {{OptYes, "apply without asking (a terminal asks; without one --yes is needed)"}}},
};
// clang-format on

const char* const exitCodes = "Exit codes:\n"
                              "    0  done\n"
                              "    1  check found problems, diff found differences\n"
                              "    2  usage, or a bad input file or name\n"
                              "    3  target or file missing or unreadable\n"
                              "    4  not an image a unit serves (no format the library reads, or\n"
                              "       a block of a length no unit has)\n"
                              "    5  device missing, busy or not permitted; the line failed\n"
                              "    6  the unit did not answer (or only garbled)\n"
                              "    7  the unit answered: no image loaded\n"
                              "    8  the unit answered: bad block\n"
                              "    9  the unit answered: not found (offline: no such program)\n"
                              "   10  the unit answered: disk full (offline: the image's)\n"
                              "   11  output or image not written (exists, or failed)\n"
                              "   12  image being served (locked); --force overrides\n"
                              "   13  not confirmed (--yes)\n"
                              "   14  the unit answered with an error byte this program does "
                              "not know\n"
                              "       (5 and 6 also: a service's socket missing, refusing or "
                              "not answering)\n"
                              "   15  backup: blocks not read (listed)\n"
                              "   16  --device: an address scheme other than rfc2217:// or "
                              "tcp:// (or none on this system)\n"
                              "   17  --device: an address without a host or a port 1-65535\n"
                              "   18  --device: the device server's host was not found\n"
                              "   19  --device: the device server refused the connection\n"
                              "   20  --device: the device server would not set 9600 8E1\n"
                              "  130  interrupted\n";

// Written by hand, not made from a table: a global option needs a branch in parseGlobal() and a
// line here. The defaults quoted here are likewise a copy, so a change of the default in Options
// has to be repeated in this text.
const char* const globalOptions =
    "Global options, before or after the command:\n"
    "  --device PATH     a live unit's serial device (COMn on Windows), not an image;\n"
    "                    on Linux also rfc2217://HOST:PORT or tcp://HOST:PORT, a\n"
    "                    device server's port\n"
    "  --unit NAME       a disk that vestran-emu serves, through its control socket\n"
    "  --socket PATH     the same, by the control socket's path\n"
    "  --trace FILE      the protocol trace: a line per frame, ack, noise, time-out\n"
    "  --trace-full      do not cut frame data after 64 bytes in the trace\n"
    "  --retries N       repeat a request without a good answer N times (default 3)\n"
    "  --answer-time MS  the unit's time beyond line time and pauses (default 2000)\n"
    "  --help, --version\n";

// The options that only some verbs take: a flag, or one that takes a value.
struct Switch {
    // A row sets either flag or text, and value goes with text. parseArguments() tests flag first
    // and otherwise writes through text without another test, so a row with both null would write
    // through a null member pointer.
    const char* name;
    const char* shortName; // or null
    const char* value;     // the placeholder of its value, or null for a flag
    // The bit a verb must have in its options for this switch to be accepted, and the key by which
    // optionHelp() finds the verb's own wording.
    Option option;
    // A pointer to a member, so that the parser sets any flag with one statement, and a new switch
    // needs a field in Options and a row here but no new branch.
    bool Options::*flag;
    // The field receives a pointer into the command line, not a copy of the characters.
    const char* Options::*text;
    // Empty for switches such as --output and --all, whose verbs each give their own text. A verb
    // that newly takes one of these needs an OptionText entry, or its help shows the switch with
    // nothing beside it.
    const char* help; // what it means, unless the verb says otherwise
};

// In the order the help lists them.
// clang-format off
const Switch switches[] = {
    {"--output",     "-o",    "FILE",  OptOutput,    nullptr,              &Options::output, ""},
    {"--name",       nullptr, "NAME",  OptName,      nullptr,              &Options::name, ""},
    {"--info",       nullptr, "INFO",  OptInfo,      nullptr,              &Options::info, ""},
    {"--json",       nullptr, nullptr, OptJson,      &Options::json,       nullptr,
     "machine-readable output"},
    {"--all",        nullptr, nullptr, OptAll,       &Options::all,        nullptr, ""},
    {"--long",       nullptr, nullptr, OptLong,      &Options::longLayout, nullptr,
     "blocks 10 to 159 of 3840 bytes (601600 bytes)"},
    {"--keep-going", nullptr, nullptr, OptKeepGoing, &Options::keepGoing,  nullptr, ""},
    {"--from",       nullptr, "IMAGE", OptFrom,      nullptr,              &Options::fromImage,
     "copy from an image file"},
    {"--from-device", nullptr, "PATH", OptFrom,      nullptr,              &Options::fromDevice,
     "copy from a live unit on its serial device"},
    {"--from-unit",  nullptr, "NAME",  OptFrom,      nullptr,              &Options::fromUnit,
     "copy from a disk that a running service serves"},
    {"--into",       nullptr, "DIR",   OptInto,      nullptr,              &Options::into,
     "keep the backup in DIR, named and pruned"},
    {"--keep-last",  nullptr, "N",     OptInto,      nullptr,              &Options::keepLast,
     "keep the newest N backups (default 10)"},
    {"--keep-hourly", nullptr, "N",    OptInto,      nullptr,              &Options::keepHourly,
     "and the first of each of the N latest hours (default 24)"},
    {"--keep-daily", nullptr, "N",     OptInto,      nullptr,              &Options::keepDaily,
     "and the first of each of the N latest days (default 30)"},
    {"--no-verify",  nullptr, nullptr, OptNoVerify,  &Options::noVerify,   nullptr,
     "do not read the blocks back"},
    {"--after-damage", nullptr, nullptr, OptAfterDamage, &Options::afterDamage, nullptr,
     "also apply the whole changes after a damaged record, naming each"},
    {"--yes",        "-y",    nullptr, OptYes,       &Options::yes,        nullptr,
     "nothing to ask here; taken so that scripts may give it to every change"},
    {"--force",      "-f",    nullptr, OptForce,     &Options::force,      nullptr,
     "change an image that a service holds (its next save undoes the change)"},
};
// clang-format on

// Help lines stay within 79 columns, as the progress line does.
constexpr int HelpWidth = 79;

// text (its line breaks taken as spaces) in lines of at most width
// columns, every line but the first indented by indent spaces.
std::string wrapped(const std::string& text, int indent, int width) {
    // out holds the finished lines, line the one being filled and word the one being read. width
    // is what is left beside the indent, as the indent goes straight into out and is not counted
    // in line. Lengths are counted in bytes, which equal columns for ASCII text.
    std::string out, line, word;
    // Ends the current word and places it on this line or the next. An empty word is ignored, so
    // that several separators in a row, such as a space before a line break, come out as one
    // space.
    auto flush = [&]() {
        if (word.empty())
            return;
        // The 1 is the space before the word. At width 58 a line of 50 columns takes a word of 7
        // (58 in all), while a word of 8 would make 59 and starts a new line. An empty line never
        // breaks, so a word longer than width gets a line to itself instead of leaving an empty
        // one before it.
        if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
            out += line + "\n" + std::string(static_cast<size_t>(indent), ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        word.clear();
    };
    for (const char c : text) {
        if (c == ' ' || c == '\n')
            flush();
        else
            word += c;
    }
    // The last word has no separator after it and would be lost without this call.
    flush();
    // No line break follows the last line; the caller's format adds it.
    return out + line;
}

// Goes to standard output in every case, also when main() shows it because no command was given
// and then exits with ExitUsage.
void printHelp() {
    std::printf(
        "Usage: vestran-disk [GLOBAL OPTIONS] COMMAND [ARGUMENTS] [OPTIONS]\n\n"
        "Sees and changes the programs of a VESTRAN disk. The target is a floppy image\n"
        "file (offline), --device PATH for a live unit on its serial line (9600 8E1),\n"
        "or --unit NAME for a disk that vestran-emu serves (through its control socket).\n\n"
        "Commands:\n");
    // Commands appear in table order. The 13 columns fit the longest name, apply-journal; a longer
    // one would push its summary out of line.
    for (const Verb& v : verbs)
        std::printf("  %-13s %s\n", v.name, v.summary);
    std::printf("\n%s\n%s\n%s\n'vestran-disk COMMAND --help' shows a command's own options.\n",
                globalOptions, nameForm, exitCodes);
}

// An option's text as its verb gives it, or the table's.
const char* optionHelp(const Verb& v, const Switch& s) {
    // The verb's own text comes first, because the same switch can mean different things: --force
    // replaces a file for get but overrides a service's hold on the image for rm, which uses the
    // table's text.
    for (const OptionText& t : v.texts)
        if (t.option == s.option && t.text != nullptr)
            return t.text;
    return s.help;
}

// Builds the whole help of one command from its row: usage, summary, details, the switches it
// takes, then what its target is and how names are written. Parts that are empty leave out their
// blank line too.
void printVerbHelp(const Verb& v) {
    // The cast to unsigned char is needed because toupper() is undefined for negative values other
    // than EOF, and char may be signed.
    std::printf("Usage: vestran-disk %s\n\n%c%s.\n", v.usage,
                std::toupper(static_cast<unsigned char>(v.summary[0])), v.summary + 1);
    if (v.details[0] != 0)
        std::printf("\n%s", v.details);
    if (v.options != 0) {
        std::printf("\nOptions:\n");
        for (const Switch& s : switches) {
            // Going through the switches rather than through the verb's bits gives each command
            // the same order of options, and shows every switch of a shared bit.
            if ((v.options & s.option) == 0)
                continue;
            // Joins the short name, the long name and the placeholder, for example "-o, --output
            // FILE", which is 17 characters. The longest now is "--from-device PATH" with 18, the
            // width of the column below; snprintf would cut a text that outgrew the buffer.
            char spelled[40];
            std::snprintf(spelled, sizeof spelled, "%s%s%s%s%s", s.shortName ? s.shortName : "",
                          s.shortName ? ", " : "", s.name, s.value ? " " : "",
                          s.value ? s.value : "");
            // Continuation lines of a text line up under its first.
            constexpr int column = 21;
            // The text starts after 2 spaces, 18 columns of spelling and 1 space, which is
            // column's 21, and leaves 79 - 21 = 58 for each line. A change to this format needs
            // the same change in column.
            std::printf("  %-18s %s\n", spelled,
                        wrapped(optionHelp(v, s), column, HelpWidth - column).c_str());
        }
    }
    // The verb's own text wins, even an empty one; the usual text is used only where that is null
    // and the verb has the Target flag.
    const char* target = v.target != nullptr ? v.target : (v.flags & Target) ? usualTarget : "";
    if (target[0] != 0)
        std::printf("\n%s", target);
    if (v.flags & Names)
        std::printf("\n%s", nameForm);
    std::printf("\nThe global options (--device, --trace, --retries, ...) and the exit codes:\n"
                "vestran-disk --help.\n");
}

// Names must match in full, with no abbreviations. The result points into the constant table and
// so stays valid; null means that there is no such command.
const Verb* findVerb(const char* name) {
    for (const Verb& v : verbs)
        if (std::strcmp(v.name, name) == 0)
            return &v;
    return nullptr;
}

// Reads a decimal number from low to high inclusive. On failure it reports the text under the name
// in what and leaves *out as it was, so a default stored there survives.
bool parseCount(const char* text, int low, int high, int* out, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The empty text needs its own test: strtol gives 0 for it with end at the terminator, which
    // would pass as a number where low is 0, as for --retries. *end catches trailing characters,
    // as in "3x". A number too big for long is clamped by strtol to the limit of long, which lies
    // outside the ranges used here.
    if (text[0] == 0 || *end != 0 || value < low || value > high) {
        complain("%s \"%s\": give a number from %d to %d", what, text, low, high);
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// Knows only the switches that belong to verbs; the global ones are handled by parseGlobal(). It
// says nothing about whether the current verb takes the switch. main() also uses it to tell a
// misplaced option from an unknown one.
const Switch* findSwitch(const std::string& key) {
    for (const Switch& s : switches)
        if (key == s.name || (s.shortName != nullptr && key == s.shortName))
            return &s;
    return nullptr;
}

// The command line as the parser reads it: each argument as given, and as text.
struct Arguments {
    // count and given are argc and argv as main() got them, and an index means the same argument
    // in at() and in text(). The parsers therefore pass indexes around rather than shifted
    // pointers.
    int count;
    char** given;
    const char* at(int i) const { return given[i]; }
    std::string text(int i) const { return argumentText(i, given[i]); }
};

// ParsedOption is 0 but is not an exit code: callers compare with these names and turn ParseFailed
// into ExitUsage themselves.
enum Parsed { ParsedOption = 0, NotGlobal = 1, ParseFailed = 2 };

// A global option at argument i (its value, if any, after it): ParsedOption
// with i on its last argument, NotGlobal, or ParseFailed (reported).
int parseGlobal(const Arguments& a, int& i, const std::string& key, const char* inlineValue,
                Options& options, bool& help, bool& version) {
    // Fetches the option's value from behind its '=' or from the next argument. i is the caller's
    // loop variable, so "--retries 5" moves it onto the 5 and the loop goes on after it, while
    // "--retries=5" leaves it alone.
    auto value = [&](const char** out) {
        if (inlineValue != nullptr) {
            *out = inlineValue;
            return true;
        }
        // Only the end of the command line counts as a missing value. The next argument is taken
        // whatever it looks like, so a value may begin with '-'.
        if (i + 1 >= a.count) {
            complain("%s needs a value", key.c_str());
            return false;
        }
        *out = a.at(++i);
        return true;
    };
    // Holds the digits of the number options until parseCount() has checked them. The && at those
    // options keeps parseCount() from seeing a null text when the value is missing.
    const char* text = nullptr;
    if (key == "--help" || key == "-h")
        help = true;
    else if (key == "--version")
        version = true;
    else if (key == "--device")
        return value(&options.device) ? ParsedOption : ParseFailed;
    else if (key == "--unit")
        return value(&options.unit) ? ParsedOption : ParseFailed;
    else if (key == "--socket")
        return value(&options.socket) ? ParsedOption : ParseFailed;
    else if (key == "--trace")
        return value(&options.trace) ? ParsedOption : ParseFailed;
    else if (key == "--trace-full")
        options.traceFull = true;
    else if (key == "--retries")
        return value(&text) && parseCount(text, 0, 100, &options.retries, "--retries")
                   ? ParsedOption
                   : ParseFailed;
    else if (key == "--answer-time")
        return value(&text) && parseCount(text, 1, 600000, &options.answerMs, "--answer-time")
                   ? ParsedOption
                   : ParseFailed;
    else
        return NotGlobal;
    // Reached by the options without a value; those with one have returned already.
    return ParsedOption;
}

// Splits "--key=value"; key is the whole argument otherwise.
const char* splitInline(const char* arg, std::string& key) {
    // Set before the tests, so that key is filled in also when there is nothing to split. Only
    // arguments with two dashes are split: "-o=FILE" stays whole and then matches no switch.
    key = arg;
    const char* eq = std::strchr(arg, '=');
    if (std::strncmp(arg, "--", 2) != 0 || eq == nullptr)
        return nullptr;
    // The first '=' decides: "--name=A=B" gives the key "--name" and the value "A=B". The returned
    // value is a pointer into arg.
    key.assign(arg, static_cast<size_t>(eq - arg));
    return eq + 1;
}

bool isOption(const char* arg) {
    // A lone "-" is an ordinary argument. "--" does count as an option here, so callers that treat
    // it as the end of the options must test for it themselves.
    return arg[0] == '-' && arg[1] != 0;
}

// Arguments from first on, after the verb. 0 parsed; otherwise an exit code.
int parseArguments(const Arguments& a, int first, const Verb& verb, Options& options, bool& help,
                   bool& version) {
    // Set by the first "--". From then on everything is an ordinary argument, including a program
    // name that begins with '-' and a second "--".
    bool optionsEnded = false;
    for (int i = first; i < a.count; ++i) {
        const char* arg = a.at(i);
        if (optionsEnded || !isOption(arg)) {
            // args keeps the argument as given and argTexts the same one as text. Both must stay
            // equally long, since an index stands for the same argument in both; run() removes the
            // image from both for that reason.
            options.args.push_back(arg);
            options.argTexts.push_back(a.text(i));
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        std::string key;
        const char* inlineValue = splitInline(arg, key);
        // Global options are tried first, so they work after the command too. The call may move i
        // onto the option's value.
        const int global = parseGlobal(a, i, key, inlineValue, options, help, version);
        if (global == ParseFailed)
            return ExitUsage;
        if (global == ParsedOption)
            continue;
        // Looked up before the verb's bits are tested, so that an option that exists but belongs
        // to other commands gets the more precise message below.
        const Switch* sw = findSwitch(key);
        if (sw == nullptr) {
            complain("unknown option %s ('vestran-disk %s --help' lists them; -- before a name "
                     "that begins with -)",
                     arg, verb.name);
            return ExitUsage;
        }
        if ((verb.options & sw->option) == 0) {
            complain("%s: %s does not take %s", verb.name, verb.name, key.c_str());
            return ExitUsage;
        }
        if (sw->flag != nullptr) {
            options.*sw->flag = true;
            continue;
        }
        // The index of the argument that holds the value: the option itself for "--name=X", the
        // next one for "--name X". It is needed because text() works by index.
        int at = i;
        if (inlineValue == nullptr) {
            if (i + 1 >= a.count) {
                complain("%s needs a value", key.c_str());
                return ExitUsage;
            }
            at = ++i;
        }
        // An option given twice keeps its last value, as the pointer is simply overwritten.
        options.*sw->text = inlineValue != nullptr ? inlineValue : a.at(at);
        // A name or info typed there, as text (an inline value is ASCII up to its '=').
        const std::string typed =
            inlineValue != nullptr ? a.text(at).substr(key.size() + 1) : a.text(at);
        // Only these two values are also kept as text; the others are used as given. In
        // "--name=ABC" the key has 6 characters, so the text from position 7 on is "ABC", past the
        // '='.
        if (sw->option == OptName)
            options.nameText = typed;
        else if (sw->option == OptInfo)
            options.infoText = typed;
    }
    return ExitDone;
}

// Checks the arguments against the verb's row before anything is opened, so that a usage mistake
// ends the command without touching a disk or a line. Options must be fully parsed by then, as the
// image is taken from its arguments here.
int run(const Verb& verb, Options& options) {
    if (verb.runAlone != nullptr) {
        // Counts every file, since these verbs receive their targets as plain arguments: diff
        // allows 2 files, or 1 when a live unit takes the first one's place.
        const int count = static_cast<int>(options.args.size());
        if (count < verb.minArgs || (verb.maxArgs >= 0 && count > verb.maxArgs)) {
            complain("usage: vestran-disk %s", verb.usage);
            return ExitUsage;
        }
        if ((verb.flags & OfflineOnly) && liveTarget(options)) {
            complain("%s works on image files only", verb.name);
            return ExitUsage;
        }
        // units has no flags that would rule out a target, so it is recognised by its function.
        if (verb.runAlone == verbUnits && liveTarget(options)) {
            complain("%s takes no target", verb.name);
            return ExitUsage;
        }
        return verb.runAlone(options);
    }
    // Each comparison adds 0 or 1, which gives the number of target options used. An option with
    // an empty value, such as "--device=", still counts, as only null means not given.
    const int targets = (options.device != nullptr) + (options.unit != nullptr) +
                        (options.socket != nullptr);
    if (targets > 1) {
        complain("give one target: --device PATH, --unit NAME or --socket PATH");
        return ExitUsage;
    }
    const bool live = targets == 1;
    const bool socket = options.unit != nullptr || options.socket != nullptr;
    const char* image = nullptr;
    if ((verb.flags & SocketOnly) && !socket) {
        complain("%s needs a running service: --unit NAME or --socket PATH", verb.name);
        return ExitUsage;
    }
    // Holds for backup and restore too, whose one file is not the target: without this test,
    // backup IMAGE alone would go on with no unit to read from.
    if ((verb.flags & LiveOnly) && !live) {
        complain("%s needs a live unit: --device PATH, --unit NAME or --socket PATH", verb.name);
        return ExitUsage;
    }
    // An image target is the first argument, except where the image is the
    // command's own file (backup's output, restore's input).
    if ((verb.flags & LiveOnly) == 0 && !live) {
        if (options.args.empty()) {
            complain("usage: vestran-disk %s", verb.usage);
            return ExitUsage;
        }
        // The pointer is read before the entry is erased. It points to the characters of the
        // command line, not into the vector, so it stays valid afterwards.
        image = options.args.front();
        options.args.erase(options.args.begin());
        options.argTexts.erase(options.argTexts.begin());
    }
    // Taken after the image is gone, so "mv disk.img OLD NEW" and "mv --device COM4 OLD NEW" both
    // count 2. An image given together with --device stays in the list and makes ls, which takes
    // 0, print its usage.
    const int count = static_cast<int>(options.args.size());
    if (count < verb.minArgs || (verb.maxArgs >= 0 && count > verb.maxArgs)) {
        complain("usage: vestran-disk %s", verb.usage);
        return ExitUsage;
    }
    if ((verb.flags & OfflineOnly) && live) {
        complain("%s works on image files only", verb.name);
        return ExitUsage;
    }
    Session session(options);
    // False for status, trace and backup, true for the other verbs that come here. It matters only
    // for a live target, as openImage() does not get it.
    const bool frames = (verb.flags & (SocketOnly | Control)) == 0;
    const int opened = live ? session.openLive(frames)
                            : session.openImage(image, (verb.flags & Writes) != 0);
    // A target that did not open ends the command with that exit code; neither the verb nor
    // finish() is called.
    if (opened != ExitDone)
        return opened;
    // finish() follows whether or not the verb succeeded, and its result is kept apart so that the
    // two can be weighed below.
    const int result = verb.run(session, options);
    const int finished = session.finish();
    // A verb's real failure comes first, because it explains the rest. ExitProblems is a finding,
    // not a failure, so it gives way when finish() fails and is returned only when finish() gives
    // ExitDone. With ExitDone from the verb, the result of finish() decides.
    return result != ExitDone && result != ExitProblems ? result
           : finished != ExitDone                       ? finished
                                                        : result;
}

} // namespace

// Parses in two passes, since which options are allowed depends on the command: first the global
// options up to the command's name, then everything after it against that command's row. help and
// version are set by either pass and answered between and after them.
int main(int argc, char** argv) {
    if (stdoutIsTerminal())
        enableColour();
    showUtf8();
    const Arguments a{argc, argv};
    Options options;
    bool help = false, version = false;
    // Global options may come before the command.
    int i = 1;
    // Stops at the first argument that is not an option, which is the command, or at "--".
    // parseGlobal() leaves i on the last argument it used, so ++i goes to the next unread one.
    for (; i < argc && isOption(argv[i]) && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string key;
        const char* inlineValue = splitInline(argv[i], key);
        const int global = parseGlobal(a, i, key, inlineValue, options, help, version);
        if (global == ParseFailed)
            return ExitUsage;
        // No command is known yet, so a verb's switch cannot be checked or stored here. It is
        // refused, with a hint about its place when it exists.
        if (global == NotGlobal) {
            if (findSwitch(key) != nullptr)
                complain("%s goes after the command it belongs to ('vestran-disk --help')",
                         key.c_str());
            else
                complain("unknown option %s ('vestran-disk --help' lists them)", argv[i]);
            return ExitUsage;
        }
    }
    // One "--" before the command is skipped; what follows it is taken as the command's name even
    // if it begins with '-'.
    if (i < argc && std::strcmp(argv[i], "--") == 0)
        ++i;
    if (version) {
        std::printf("vestran-disk %s\n", VESTRAN_VERSION);
        return ExitDone;
    }
    // The same text answers a request and a missing command, but only the request succeeds: a
    // script that forgot the command gets ExitUsage.
    if (i >= argc) {
        printHelp();
        return help ? ExitDone : ExitUsage;
    }
    // Not a row of the table, so it does not appear in the command list. A name that is missing or
    // unknown after it brings up the general help, also with ExitDone.
    if (std::strcmp(argv[i], "help") == 0) {
        if (i + 1 < argc && findVerb(argv[i + 1]) != nullptr)
            printVerbHelp(*findVerb(argv[i + 1]));
        else
            printHelp();
        return ExitDone;
    }
    const Verb* verb = findVerb(argv[i]);
    if (verb == nullptr) {
        complain("unknown command \"%s\" ('vestran-disk --help' lists them)", argv[i]);
        return ExitUsage;
    }
    // With --help before the command the rest of the line is not parsed, so mistakes in it are not
    // reported.
    if (help) {
        printVerbHelp(*verb);
        return ExitDone;
    }
    // The result is held back until help and version have been looked at. In "ls --help --bogus"
    // the bad option is still reported, but the command's help is shown and the exit code is
    // ExitDone. Parsing stops at the first mistake, so a --help after it is not seen.
    const int parsed = parseArguments(a, i + 1, *verb, options, help, version);
    if (help) {
        printVerbHelp(*verb);
        return ExitDone;
    }
    if (version) {
        std::printf("vestran-disk %s\n", VESTRAN_VERSION);
        return ExitDone;
    }
    // The mistake has been reported where it was found; only its exit code is passed on.
    if (parsed != ExitDone)
        return parsed;
    return run(*verb, options);
}
