// vestran-disk: what the verbs share: options, exit codes, the target session and small helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/control_client.h"
#include "client/controller.h"
#include "client/engine_transport.h"
#include "client/unit_transport.h"
#include "image/directory.h"
#include "keeping/disk_keeper.h"
#include "service/json_text.h"

class ProtocolTrace;

enum ExitCode {
    ExitDone = 0,
    ExitProblems = 1,       // check found problems, diff found differences
    ExitUsage = 2,          // bad arguments or input files
    ExitUnreadable = 3,     // target or input missing, unreadable, a directory
    ExitFormat = 4,         // not a format the image library reads
    ExitDevice = 5,         // device missing, busy, or the line failed
    ExitNoAnswer = 6,       // the unit did not answer (or only garbled), after the retries
    ExitNoImage = 7,        // the unit answered: no image loaded
    ExitBadBlock = 8,       // the unit answered: bad block
    ExitNotFound = 9,       // the unit answered: not found
    ExitDiskFull = 10,      // the unit answered: disk full
    ExitNotWritten = 11,    // an output file or the image could not be written, or exists
    ExitLocked = 12,        // the image is being served (locked); --force overrides
    ExitNotConfirmed = 13,  // the question was answered no, or needs --yes without a terminal
    ExitUnknownAnswer = 14, // the unit answered with an error byte this program does not know
    ExitBlocksMissing = 15, // backup: blocks not read (listed); --keep-going writes the rest
    ExitLineScheme = 16,    // a line address this program does not reach (scheme, or platform)
    ExitLinePort = 17,      // a line address without a host or a usable port
    ExitNoHost = 18,        // the device server's host name was not found
    ExitRefused = 19,       // the device server refused the connection
    ExitLineRefused = 20,   // the device server would not set the line as asked
    ExitInterrupted = 130
};

struct Options {
    const char* device = nullptr;
    const char* unit = nullptr;   // a running service by its name (--unit)
    const char* socket = nullptr; // or by its control socket's path (--socket)
    // cp's source: an image, a device or a unit (one of them).
    const char* fromImage = nullptr;
    const char* fromDevice = nullptr;
    const char* fromUnit = nullptr;
    // backup --into: the folder, and how many backups stay there (null: the default).
    const char* into = nullptr;
    const char* keepLast = nullptr;
    const char* keepHourly = nullptr;
    const char* keepDaily = nullptr;
    const char* trace = nullptr;
    bool traceFull = false;
    int retries = 3;
    int answerMs = 2000;
    bool yes = false;
    bool force = false;
    bool json = false;
    bool all = false;
    bool longLayout = false;
    bool keepGoing = false;
    bool noVerify = false;
    bool afterDamage = false;
    const char* output = nullptr;
    const char* name = nullptr; // as given; nameText is what was typed, as UTF-8
    const char* info = nullptr;
    std::string nameText;
    std::string infoText;
    std::vector<const char*> args;     // positional arguments after the verb (paths as given)
    std::vector<std::string> argTexts; // the same, as UTF-8 text (names typed there)
};

// Whether the options name a live target: a device, a unit or a control socket.
inline bool liveTarget(const Options& options) {
    return options.device != nullptr || options.unit != nullptr || options.socket != nullptr;
}

// One target: an image file (an in-process unit serving it), a live unit on
// its line, or a running service through its control socket.
class Session {
  public:
    explicit Session(const Options& options) : options_(options) {}
    ~Session();

    // 0 or an exit code (reported). writes: the command changes the target.
    int openImage(const char* path, bool writes);
    int openDevice(const char* device);
    // A running service: by unit name, or by socket path when name is null.
    // frames: the Controller speaks through it; otherwise only control() does.
    int openUnit(const char* name, const char* socket, bool frames);
    // The live target the options name (device, unit or socket).
    int openLive(bool frames);
    // Offline: saves the changes made, atomically in the image's own format.
    // 0 or an exit code (reported). Once only; a second call returns the first's result.
    int finish();
    // What a changing verb did, printed only once it is kept: offline after
    // finish() saved it, live at once (the unit's reply said so). 0, or the
    // save's exit code (reported, and done not printed).
    int commit(const std::vector<std::string>& done);
    // Why the last save failed, with the system's text and the path.
    std::string saveFailure() const;

    Controller& controller() { return *controller_; }
    bool offline() const { return unit_ != nullptr; }
    // A service reached through its control socket (openUnit).
    bool throughSocket() const { return control_ != nullptr; }
    ControlClient& control() { return *control_; }
    // Offline only: the served disk, for what no request can show.
    const DiskImage* disk() const;
    // Offline only: the disk becomes disk (changes no request makes, a journal
    // applied by hand), saved by finish().
    void replaceDisk(const DiskImage& disk);
    const std::string& name() const { return name_; }
    // The image library's format name of an offline image ("ARBURG"), or a description.
    std::string formatName() const;
    // Offline: the image is in the lossless format, which holds any mix of block lengths.
    bool keepsAnyLayout() const;

    // A controller failure as a message and its exit code.
    int failed(int result, const char* doing);

  private:
    void startController(ControllerTransport& transport);

    const Options& options_;
    ProtocolTrace* trace_ = nullptr; // the run's one trace, when --trace gave it
    std::unique_ptr<UnitTransport> unit_;
    std::unique_ptr<EngineTransport> line_;
    std::unique_ptr<ControlClient> control_;
    std::unique_ptr<ControlFrameTransport> frames_;
    std::unique_ptr<Controller> controller_;
    std::unique_ptr<KeeperShell> keeperShell_;
    std::unique_ptr<DiskKeeper> keeper_; // offline: the image, its lock and journal
    std::string path_;
    std::string scratch_;
    std::string name_;
    bool writes_ = false;
    bool finished_ = false;
    int finishResult_ = 0;
};

void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool stdoutIsTerminal();
bool stderrIsTerminal();
bool stdinIsTerminal();

// Asks on a terminal; true with --yes. Without a terminal and --yes: false (reported).
bool confirm(const Options& options, const char* question);

// A program name typed in the name form (image/name_form.h) as 15 bytes,
// NUL-padded; false (reported, with what it is) when empty, too long or not
// one Windows-1252 can hold.
bool parseName(const std::string& text, uint8_t* name, const char* what);
// The same for a program info, which may be empty.
bool parseInfo(const std::string& text, uint8_t* info);
// A block number argument 0..159; false (reported) otherwise.
bool parseBlock(const char* text, int* n);
// The columns a text takes on a terminal: its characters (every one the name form writes is one
// column wide).
int displayWidth(const std::string& text);
// text padded with spaces to width columns.
std::string padded(const std::string& text, int width);
// A name or info field for --json: KEY, its shown form, and KEY_hex, its raw bytes (up to length).
void putField(Json& object, const char* key, const uint8_t* bytes, int length);
// A --json output on stdout, indented, with a line end.
void printJson(const Json& value);

// Reads a whole regular file; 0, or an exit code (reported).
int readFile(const char* path, std::vector<uint8_t>& bytes);
// Writes path whole or not at all, synced, by the durable writer. An existing
// path, one made meanwhile included, is kept unless force. 0, or an exit code
// (reported with the writer's reason).
int writeFileAtomically(const char* path, const uint8_t* bytes, size_t size, bool force);
bool fileExists(const char* path);
// The disk as a raw image holds it: every block at its length, back to back.
std::vector<uint8_t> rawBytes(const DiskImage& disk);

// One line on stderr redrawn in place on a terminal; every tenth block
// elsewhere. Given the controller, it says "waiting for the unit" while a
// request gets no answer.
class Progress {
  public:
    Progress(const char* what, int total, long long totalBytes, Controller* controller = nullptr);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void step(int done, long long bytes);
    void setTotalBytes(long long totalBytes) { totalBytes_ = totalBytes; }
    void finish();

  private:
    static void onWait(int waitedMs, void* context);
    void draw(int waitingMs);

    std::string what_;
    int total_;
    long long totalBytes_;
    bool terminal_;
    long long startUs_;
    Controller* controller_;
    int done_ = 0;
    long long bytes_ = 0;
    int lastShown_ = -1;
    size_t drawnWidth_ = 0;
    bool waitRecorded_ = false;
    bool finished_ = false;
};

// The verbs.
int verbLs(Session& session, const Options& options);
int verbGet(Session& session, const Options& options);
int verbPut(Session& session, const Options& options);
int verbRm(Session& session, const Options& options);
int verbMv(Session& session, const Options& options);
int verbBlock(Session& session, const Options& options);
int verbWriteBlock(Session& session, const Options& options);
int verbFormat(Session& session, const Options& options);
int verbCheck(Session& session, const Options& options);
// What check finds, as check prints it (json: as --json prints it). ExitDone
// when clean, ExitProblems, or the exit code of a failure (reported).
int checkReport(Session& session, bool json, std::string& out);
int verbMap(Session& session, const Options& options);
int verbInfo(Session& session, const Options& options);
int verbBackup(Session& session, const Options& options);
// backup's output IMAGE: 0 when it (or IMAGE.zvb, where a disk that fits no raw
// layout goes) may be written, else an exit code (reported).
int checkBackupTarget(const std::string& image, bool force);
// Writes disk as backup does: raw at IMAGE when it fits a raw layout, else the
// lossless format at IMAGE.zvb; written and size say where and how much.
int writeBackupImage(const DiskImage& disk, const std::string& image, bool force,
                     std::string& written, size_t* size);
int verbStatus(Session& session, const Options& options);
int verbTrace(Session& session, const Options& options);
int verbCp(Session& session, const Options& options);
// The backup a service's socket gives (SNAPSHOT): into a file, or into a folder kept pruned.
int backupFromSocket(Session& session, const Options& options);
int verbRestore(Session& session, const Options& options);
// These open their own targets.
int verbCreate(const Options& options);
int verbDiff(const Options& options);
int verbApplyJournal(const Options& options);
int verbUnits(const Options& options);

// From now on an interrupt (Ctrl-C) only sets a flag, which interrupted() reads.
void catchInterrupts();
// Whether an interrupt asked the tool to stop.
bool interrupted();
