// vestran-emu's command line: the options, their parsing, the help text and the exit codes.
#pragma once

#include <cstdint>
#include <string>

#include "image/journal.h"
#include "keeping/backups.h"
#include "service/unit_name.h"

enum ExitCode {
    ExitOk = 0,
    ExitInternal = 1,      // memory, threads, signals
    ExitUsage = 2,         // bad arguments
    ExitImageAccess = 3,   // image missing, may not be read, could not be created or saved there
    ExitImageFormat = 4,   // not an image this program serves
    ExitDeviceMissing = 5, // no such device
    ExitDeviceBusy = 6,    // the device is held by another program
    ExitDeviceError = 7,   // the device exists but could not be opened or made
    ExitNotSaved = 8,      // changes could not be saved before exiting
    ExitImageInUse = 9,    // another service serves the image (its lock is held)
    ExitControlInUse = 10, // another live service answers on the control socket
    ExitLineScheme = 11,   // a line address with a scheme this program does not speak
    ExitLinePort = 12,     // a line address without a host or a usable port
    ExitNoHost = 13,       // the device server's host name was not found
    ExitRefused = 14,      // the device server refused the connection
    ExitLineRefused = 15,  // the device server would not set the line as asked
    ExitImageIo = 16,      // an I/O error or a full disk at the image, its journal or working copy
};


constexpr double DefaultSaveDelay = 2.0;
constexpr int MaxBackupKeep = 10000;
constexpr int64_t MinJournalLimit = 4096;
constexpr int64_t MaxJournalLimit = int64_t(1) << 30;
constexpr double DefaultAlertLineLost = 60.0;

struct Options {
    const char* device = nullptr;
    std::string listen; // --listen tcp://ADDR:PORT, as handed to the engine
    int listenAllowed = 0; // --listen-allow ranges given (handed to the network lines)
    bool acceptUnconfirmed = false; // --accept-unconfirmed
    bool pty = false;
    bool create = false;
    bool autosave = true;
    bool journal = true;
    int64_t journalLimit = JournalCompactSize; // --journal-limit
    bool journalLimitGiven = false;
    double saveDelay = DefaultSaveDelay;
    bool backups = true; // false: --backups 0
    BackupKeeping keeping;
    bool readOnly = false;
    bool waitForDevice = false;
    const char* ptyLink = nullptr;
    bool listPorts = false;
    bool help = false;
    bool version = false;
    const char* image = nullptr;
    const char* trace = nullptr; // protocol trace file
    bool traceFull = false;
    const char* control = nullptr; // --control PATH: the control socket
    bool noControl = false;
    const char* controlGroup = "vestran"; // --control-group: who else may use the socket
    const char* name = nullptr;                  // --name NAME: the unit's name
    double alertLineLost = DefaultAlertLineLost; // --alert-line-lost
    const char* raiseAlert = nullptr;            // --raise-alert EVENT: run the hooks, exit
    const char* alertText = nullptr;             // --text: its VESTRAN_TEXT
    const char* alertQueue = nullptr;            // --run-alert-queue FOLDER: run its alerts, exit
};

// 0 when the options hold together, else an exit code (already reported).
int parseOptions(int argc, char** argv, Options& options);
void printHelp();
void printVersion();

// Relative paths are made absolute against the directory the service was
// started in, since the service then works in a private directory of its own.
// false (with errno) when path is relative and that directory cannot be
// found: resolving it anywhere else would put the file where nobody looks.
// The unit's name in alerts and on the control socket: --name, else the device's base name,
// pty-PID for --pty.
std::string unitName(const Options& options);

bool absolutePath(const char* path, std::string& full);
