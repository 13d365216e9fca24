// vestran-disk: opening a target (image or device), saving offline changes, and the shared helpers.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "client/transfer_progress.h"
#include "client/unit_finder.h"
#include "image/journal.h"
#include "image/name_form.h"
#include "link/protocol_trace.h"
#include "platform/device_access.h"
#include "platform/line_address.h"
#include "platform/disk_host.h"
#include "platform/durable_file.h"
#include "platform/file_system.h"
#include "service/image_file.h"
#include "tool.h"
#include "zorvex.h"

namespace fs = std::filesystem;

namespace {
// The seed mixes the clock into the random device's value, because the standard lets that device
// repeat its sequence from run to run.
std::string randomTag() {
    std::random_device device;
    std::mt19937_64 mix(
        device() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char tag[20];
    // The mask keeps 48 bits, which are 12 hex digits at 4 bits each; smaller values get leading
    // zeros, so a tag always has the same length and fits the buffer with its end mark.
    std::snprintf(tag, sizeof tag, "%012llx",
                  static_cast<unsigned long long>(mix() & 0xFFFFFFFFFFFFULL));
    return tag;
}

// The Controller's slack through a control socket: the line's own controller
// may hold the unit in a Format for several seconds first.
constexpr int SocketSlackMs = 30000;

// Steady time has no fixed starting point, so only the difference of two readings means anything;
// in return a change of the wall clock cannot bend a measured duration.
long long nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// Adds the tool's name in front and the newline behind, so callers pass neither. Text from outside
// has to go in as an argument of "%s", never as the format, or a percent sign in it would be read
// as a conversion.
void complain(const char* format, ...) {
    std::fputs("vestran-disk: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

bool stdoutIsTerminal() {
    return isTerminal(1);
}
bool stderrIsTerminal() {
    return isTerminal(2);
}
bool stdinIsTerminal() {
    return isTerminal(0);
}

namespace {
// A signal handler may portably write little more than a volatile sig_atomic_t, so the handler
// just sets this flag and the work notices it by asking interrupted(). Nothing clears it: once
// set, it stays set until the process ends.
volatile std::sig_atomic_t interruptSeen = 0;
void onInterrupt(int) {
    interruptSeen = 1;
}
} // namespace

void catchInterrupts() {
    onInterruptSignals(onInterrupt);
}

bool interrupted() {
    return interruptSeen != 0;
}

// The question goes to standard error, which keeps standard output free for results. It is asked
// only if both standard input and standard error are terminals; otherwise a script would hang on a
// question that nobody sees, so the answer is no unless --yes was given.
bool confirm(const Options& options, const char* question) {
    if (options.yes)
        return true;
    if (!stdinIsTerminal() || !stderrIsTerminal()) {
        complain("%s: not confirmed; add --yes to do it without asking", question);
        return false;
    }
    std::fprintf(stderr, "%s [y/N] ", question);
    std::fflush(stderr);
    char answer[32] = {};
    // Only the first character decides: "y", "Y" and "yes" agree, while an empty line, a leading
    // space or the end of the input declines.
    if (std::fgets(answer, sizeof answer, stdin) == nullptr ||
        (answer[0] != 'y' && answer[0] != 'Y')) {
        note("Nothing done.");
        return false;
    }
    return true;
}

namespace {
// text in the name form as at most capacity bytes; false (reported) otherwise.
bool encodeField(const std::string& text, uint8_t* out, int capacity, int* length, const char* what,
                 const char* field) {
    char why[256] = "";
    // For a text that is too long, length is printed as the size it would have needed; for the
    // remaining failures the encoder's own words in why are printed.
    switch (encodeNameText(text.c_str(), out, capacity, length, why, sizeof why)) {
    case NameEncoded:
        return true;
    case NameTooLong:
        complain("%s \"%s\": %s has at most %d bytes (this one has %d)", what, text.c_str(), field,
                 capacity, *length);
        return false;
    default:
        complain("%s \"%s\": %s", what, text.c_str(), why);
        return false;
    }
}
} // namespace

// The text is encoded into a local buffer first, so name is left untouched when anything is
// refused. On success the whole field is written: a name of 3 encoded bytes is followed by zeros
// up to ProgramNameLength.
bool parseName(const std::string& text, uint8_t* name, const char* what) {
    uint8_t bytes[ProgramNameLength];
    int length = 0;
    if (!encodeField(text, bytes, ProgramNameLength, &length, what, "a program name"))
        return false;
    if (length == 0) {
        complain("%s: a program name cannot be empty", what);
        return false;
    }
    std::memset(name, 0, ProgramNameLength);
    std::memcpy(name, bytes, static_cast<size_t>(length));
    return true;
}

// Works like parseName, except that an empty text is accepted and gives a field of zeros.
bool parseInfo(const std::string& text, uint8_t* info) {
    uint8_t bytes[ProgramInfoLength];
    int length = 0;
    if (!encodeField(text, bytes, ProgramInfoLength, &length, "--info", "program info"))
        return false;
    std::memset(info, 0, ProgramInfoLength);
    std::memcpy(info, bytes, static_cast<size_t>(length));
    return true;
}

// Accepts a whole decimal number from 0 to BlockCount - 1 and writes n only on success.
bool parseBlock(const char* text, int* n) {
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // The empty text needs its own test, as strtol would leave end on the terminating zero and
    // return 0, a valid block. "12x" fails because end stops at the x, and "-1" parses but fails
    // the range.
    if (text[0] == 0 || *end != 0 || errno != 0 || value < 0 || value >= BlockCount) {
        complain("block number \"%s\": blocks are numbered 0 to %d", text, BlockCount - 1);
        return false;
    }
    *n = static_cast<int>(value);
    return true;
}

// Counts the bytes that do not continue a UTF-8 character (those of the form 10xxxxxx), so "ä",
// stored as C3 A4, has width 1. Each code point counts as one column, even one that a terminal
// draws wider.
int displayWidth(const std::string& text) {
    int width = 0;
    for (const char c : text)
        width += (static_cast<uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
    return width;
}

// Pads by displayed width, since padding by byte count would put columns out of line after a
// non-ASCII name. Text wider than the column is returned whole, not cut.
std::string padded(const std::string& text, int width) {
    const int shown = displayWidth(text);
    return shown >= width ? text : text + std::string(static_cast<size_t>(width - shown), ' ');
}

void putField(Json& object, const char* key, const uint8_t* bytes, int length) {
    object[key] = shownName(bytes, length);
    object[std::string(key) + "_hex"] = hexBytes(bytes, static_cast<size_t>(length));
}

void printJson(const Json& value) {
    std::printf("%s\n", jsonDump(value, 2).c_str());
}

// exists() follows links, so a link whose target is gone counts as absent there; is_symlink()
// looks at the link itself and still reports the name as taken.
bool fileExists(const char* path) {
    std::error_code error;
    return fs::exists(fs::path(path), error) || fs::is_symlink(fs::path(path), error);
}

// Returns an exit code and reports each failure itself, so the caller only passes the code on. The
// kind of file is checked before opening, because opening a pipe, for example, could block.
int readFile(const char* path, std::vector<uint8_t>& bytes) {
    std::error_code error;
    const fs::path p = fs::path(path);
    const fs::file_status status = fs::status(p, error);
    if (!fs::exists(status)) {
        complain("%s: no such file", path);
        return ExitUnreadable;
    }
    if (fs::is_directory(status)) {
        complain("%s: is a directory, not a file", path);
        return ExitUnreadable;
    }
    if (!fs::is_regular_file(status)) {
        complain("%s: not a regular file", path);
        return ExitUnreadable;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        complain("%s: %s", path, std::strerror(errno));
        return ExitUnreadable;
    }
    // Cleared only once the file is open: an earlier failure leaves the caller's bytes alone, a
    // later one leaves what was read so far.
    bytes.clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        // The limit is 64 MiB, 67108864 bytes, and a file of exactly that size still passes.
        // Testing after each chunk also stops a file that grows while it is read, at most one
        // chunk past the limit.
        if (bytes.size() > (64u << 20)) {
            std::fclose(file);
            complain("%s: too large", path);
            return ExitUsage;
        }
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
    // read from a broken one, and it must be asked before fclose ends the stream.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        complain("reading %s failed", path);
        return ExitUnreadable;
    }
    return ExitDone;
}

int writeFileAtomically(const char* path, const uint8_t* bytes, size_t size, bool force) {
    std::error_code error;
    if (fs::is_directory(fs::path(path), error)) {
        complain("%s: is a directory", path);
        return ExitNotWritten;
    }
    // Without --force the name is taken only while it is free, so a file made
    // meanwhile is never replaced.
    DurableWrite how;
    how.mode = force ? DurableReplace : DurableCreate;
    char reason[FileErrorSize] = "";
    switch (durableWrite(path, bytes, size, how, reason, sizeof reason)) {
    case DurableDone:
        return ExitDone;
    case DurableExists:
        complain("%s: exists; kept (--force replaces it)", path);
        return ExitNotWritten;
    // The bytes are in place here, yet the exit code is the one for a failed write, so that a
    // script does not count on a file that a power cut could still take away.
    case DurableUnsynced:
        complain("%s is written, but may not survive a power cut: %s", path, reason);
        return ExitNotWritten;
    default:
        complain("%s; nothing written to %s", reason, path);
        return ExitNotWritten;
    }
}

// With a controller given, this object registers itself as the wait hook, so the display also
// moves while an answer is awaited. The controller keeps the pointer until finish() removes it,
// and therefore has to live at least that long.
Progress::Progress(const char* what, int total, long long totalBytes, Controller* controller)
    : what_(what), total_(total), totalBytes_(totalBytes), terminal_(stderrIsTerminal()),
      startUs_(nowUs()), controller_(controller) {
    if (controller_ != nullptr)
        controller_->setWaitHook(onWait, this);
}

// Covers early returns: without it the controller would go on calling a hook whose object is gone.
Progress::~Progress() {
    finish();
}

// The hook is a plain function with a context pointer; the context is the object the constructor
// passed in.
void Progress::onWait(int waitedMs, void* context) {
    static_cast<Progress*>(context)->draw(waitedMs);
}

// A wait of 0 ms means an ordinary step. A terminal has its one line redrawn in place, while a log
// gets separate lines and so is written to sparingly.
void Progress::draw(int waitingMs) {
    TransferFigures figures;
    figures.what = what_.c_str();
    figures.done = done_;
    figures.total = total_;
    figures.bytes = bytes_;
    figures.totalBytes = totalBytes_;
    figures.seconds = (nowUs() - startUs_) / 1e6;
    figures.waitingMs = waitingMs;
    if (terminal_) {
        std::string line = transferLine(figures);
        const size_t width = line.size();
        // After a line of 46 characters, one of 40 gets 6 spaces to wipe the old tail. The width
        // remembered is the bare 40, so the padding does not carry over into later lines.
        if (width < drawnWidth_)
            line += std::string(drawnWidth_ - width, ' '); // the rest of a longer line goes
        drawnWidth_ = width;
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
        return;
    }
    // A log gets one line when a wait begins, and one every tenth block.
    if (waitingMs > 0) {
        // The hook can fire many times during one wait; the flag holds the log to a single line
        // until the next drawn step clears it.
        if (!waitRecorded_)
            std::fprintf(stderr, "%s\n", transferRecord(figures).c_str());
        waitRecorded_ = true;
        return;
    }
    waitRecorded_ = false;
    // Integer division compares tens: going from 9 to 10 changes 0 to 1 and prints, 10 to 11 does
    // not, and a jump from 8 to 23 prints once. The last block is shown whatever its number.
    if (done_ == total_ || done_ / 10 != lastShown_ / 10)
        std::fprintf(stderr, "%s\n", transferRecord(figures).c_str());
    lastShown_ = done_;
}

void Progress::step(int done, long long bytes) {
    done_ = done;
    bytes_ = bytes;
    // In a log a repeated count would add nothing, and at the total it would print the final line
    // again. A terminal is still redrawn, as the bytes and the time may have moved on.
    if (!terminal_ && done == lastShown_)
        return;
    draw(0);
}

// May be called more than once; the destructor relies on that. The newline takes the cursor off
// the redrawn line, so that the next message does not start in the middle of it.
void Progress::finish() {
    if (finished_)
        return;
    finished_ = true;
    if (controller_ != nullptr)
        controller_->setWaitHook(nullptr, nullptr);
    if (terminal_ && drawnWidth_ > 0)
        std::fputc('\n', stderr);
}

// The order matters: the controller refers to the transport and so goes first, then the unit is
// stopped before it is destroyed. Only openImage() sets a scratch name, so a live session has no
// file to remove.
Session::~Session() {
    controller_.reset();
    if (unit_ != nullptr)
        unit_->stop();
    unit_.reset();
    if (!scratch_.empty())
        std::remove(scratch_.c_str());
}

// diff and restore open two targets: one trace, opened once, keeps both
// controllers' frames in order instead of two files writing over each other.
static int openTrace(const Options& options, ProtocolTrace** trace) {
    static ProtocolTrace shared;
    *trace = nullptr;
    if (options.trace == nullptr)
        return ExitDone;
    char error[512];
    // The second target finds the trace already open and shares it. Without a trace option, or
    // when opening fails, the caller's pointer stays null.
    if (!shared.isOpen() &&
        shared.open(options.trace, options.traceFull, error, sizeof error) != 0) {
        complain("%s", error);
        return ExitNotWritten;
    }
    *trace = &shared;
    return ExitDone;
}

// Each way of opening ends here once its transport is ready. trace_ must already be set by
// openTrace(), and the transport must outlive the controller, which is given a reference to it.
void Session::startController(ControllerTransport& transport) {
    controller_.reset(new Controller(transport, trace_));
    controller_->setRetries(options_.retries);
    controller_->setSlackMs(options_.answerMs);
}

namespace {
// The keeper's words as this tool gives them: facts and warnings on standard error.
class ToolKeeperShell : public KeeperShell {
  public:
    // Status and progress texts are dropped, so that only notes and warnings get through among the
    // tool's own output.
    void showStatus(const char*) override {}
    void progress(const char*) override {}
    // The leading :: is needed: inside the class, a bare note would name this method and call
    // itself without end.
    void note(const char* text) override { ::note("%s", text); }
    void warn(const char* text) override {
        // A warning goes on as the tool's own do; a failure carries the tool's name.
        if (std::strncmp(text, "warning: ", 9) == 0)
            ::note("%s", text);
        else
            complain("%s", text);
    }
};
} // namespace

// Loads the image into a unit running inside this process and connects a controller to it, so that
// commands speak to a file the same way as to a live unit. Changes then live in that unit's memory
// until finish() has the keeper save them.
int Session::openImage(const char* path, bool writes) {
    path_ = path;
    name_ = path;
    writes_ = writes;
    const int traced = openTrace(options_, &trace_);
    if (traced != ExitDone)
        return traced;
    std::error_code tempError;
    fs::path temp = fs::temp_directory_path(tempError);
    if (tempError)
        temp = fs::path(".");
    // The random tag keeps sessions from sharing a scratch file, whether they belong to two runs
    // or to one command that opens two images.
    scratch_ = (temp / ("vestran-disk-" + randomTag() + ".arburgfd")).string();
    unit_.reset(new UnitTransport());
    keeperShell_.reset(new ToolKeeperShell());
    keeper_.reset(new DiskKeeper(unit_->unit(), *keeperShell_));

    KeepSettings settings;
    settings.holder = "vestran-disk";
    settings.readOnly = !writes;
    // The tool's own change is saved before it exits; a journal found (a
    // stopped service's replied changes) is saved into the image at once.
    settings.journal = false;
    // Reading goes ahead without insisting on the lock, and so does writing under --force; only an
    // ordinary change must hold it.
    settings.lockRequired = writes && !options_.force;
    // A save that fails says why; the service checks at its start, as it saves unattended.
    settings.checkSavable = false;
    settings.makeBackups = false;
    settings.scratch = scratch_;
    settings.readOnlyHint = "give the folder write permission";
    settings.inUseHint = ". Change it through the service (--unit NAME, or --device on its line), "
                         "or stop the "
                         "service first; --force changes the file anyway, and the service's "
                         "next save undoes the change";
    switch (keeper_->open(path, settings)) {
    case KeepOk:
        break;
    case KeepInUse:
        return ExitLocked;
    case KeepUnreadable:
        return ExitFormat;
    case KeepUnsavable:
    case KeepJournalKept:
        return ExitNotWritten;
    default:
        return ExitUnreadable;
    }
    // Started only after the keeper has loaded the image, so the controller never meets a unit
    // without its disk.
    if (unit_->start() != 0) {
        complain("starting the in-process unit failed");
        return ExitUnreadable;
    }
    startController(*unit_);
    return ExitDone;
}

// Accepts a serial device or a network address. A failure to open a network line gets an exit code
// of its own kind, while a serial one gets a single code and, where it applies, a hint about
// access rights.
int Session::openDevice(const char* device) {
    name_ = device;
    const int traced = openTrace(options_, &trace_);
    if (traced != ExitDone)
        return traced;
    const LineAddress address = parseLineAddress(device);
    if (address.kind != LineDevice) {
        char reason[512];
        // An empty reason means the address can be used, and the function goes on to open it. The
        // two cases below put in their own text, for addresses that are well formed but cannot be
        // served here.
        describeLineAddressError(device, address, reason, sizeof reason);
        if (address.kind == LineListen)
            std::snprintf(reason, sizeof reason,
                          "%s: only the service waits for device servers to connect", device);
        else if (isNetworkLine(address.kind) && !networkLinesServed())
            std::snprintf(reason, sizeof reason,
                          "%s: this program opens COM ports only; a device server's virtual COM "
                          "port driver gives its port a COM name to use here",
                          device);
        if (reason[0] != 0) {
            complain("%s", reason);
            return address.kind == LineBadPort || address.kind == LineBadHost ? ExitLinePort
                                                                               : ExitLineScheme;
        }
        if (address.kind == LineTcp)
            complain("%s: raw TCP: the line's settings (9600 baud, 8 data bits, even parity, 1 "
                     "stop bit) are the device server's to make",
                     device);
    }
    line_.reset(new EngineTransport());
    // Only a device name is turned into a path; a network address goes to the transport as it was
    // typed.
    const std::string path = address.kind == LineDevice ? devicePath(device) : device;
    const int opened = line_->open(path.c_str());
    if (opened != OpenOk && address.kind != LineDevice) {
        complain("%s", line_->lastError());
        switch (opened) {
        case OpenNoHost: return ExitNoHost;
        case OpenRefused: return ExitRefused;
        case OpenLineRefused: return ExitLineRefused;
        default: return ExitDevice;
        }
    }
    if (opened != OpenOk) {
        const char* reason = line_->lastError();
        complain("%s%s", reason != nullptr && reason[0] != 0 ? reason : "opening the device failed",
                 deviceGroupHint(path.c_str(), "your user").c_str());
        return ExitDevice;
    }
    startController(*line_);
    return ExitDone;
}

// At least one of unitName and socket must be given; with both, the path found for the unit name
// wins. With frames false only the control connection is made and controller_ stays null, so
// failed(), which uses it, must not be called for such a session.
int Session::openUnit(const char* unitName, const char* socket, bool frames) {
    std::string path = socket != nullptr ? socket : "";
    name_ = socket != nullptr ? socket : unitName;
    if (unitName != nullptr) {
        UnitSocket found;
        char error[2048] = "";
        if (findUnit(unitName, found, error, sizeof error) != 0) {
            complain("%s", error);
            return ExitDevice;
        }
        path = found.path;
        name_ = unitName;
    }
    control_.reset(new ControlClient());
    if (control_->connect(path.c_str()) != ControlOk) {
        complain("%s: %s", name_.c_str(), control_->problem());
        return ExitDevice;
    }
    if (!frames)
        return ExitDone;
    const int traced = openTrace(options_, &trace_);
    if (traced != ExitDone)
        return traced;
    if (control_->startFrames() != ControlOk) {
        complain("%s: %s", name_.c_str(), control_->problem());
        return ExitDevice;
    }
    frames_.reset(new ControlFrameTransport(*control_));
    // This sets the slack to answerMs, so raising it has to come afterwards: 5000 ms becomes
    // 30000, while 45000 stays as it is.
    startController(*frames_);
    // A request waits behind the controller's own on the line, and a Format
    // there holds the unit for several seconds.
    controller_->setSlackMs(options_.answerMs > SocketSlackMs ? options_.answerMs : SocketSlackMs);
    return ExitDone;
}

// A unit or socket option takes precedence over a device. The frames argument matters only for the
// control socket, since a device always gets a controller.
int Session::openLive(bool frames) {
    if (options_.unit != nullptr || options_.socket != nullptr)
        return openUnit(options_.unit, options_.socket, frames);
    return openDevice(options_.device);
}

// Null for a live session, whose disk is not in this process.
const DiskImage* Session::disk() const {
    return unit_ != nullptr ? unit_->unit().disk : nullptr;
}

// For image sessions only, as it uses unit_ without a test. The copy and the modified flag are set
// under one lock, so code that takes diskLock sees either both or neither.
void Session::replaceDisk(const DiskImage& disk) {
    Unit& unit = unit_->unit();
    std::lock_guard<std::mutex> hold(unit.diskLock);
    *unit.disk = disk;
    unit.imageModified = FlagSet;
}

std::string Session::formatName() const {
    if (unit_ == nullptr)
        return "live unit";
    const ZvContext context = createContext();
    if (context == 0)
        return "unknown";
    // Loader ids are looked up by name in the image library, not fixed here. They are plain
    // numbers, so they can still be compared after the context is released.
    const int arburg = loaderIdByName(context, "ARBURG");
    const int lossless = loaderIdByName(context, LosslessFormatName);
    releaseContext(context);
    if (unit_->unit().sourceLoaderId == arburg)
        return "ARBURG (raw image)";
    if (unit_->unit().sourceLoaderId == lossless)
        return std::string(LosslessFormatName) + " (every block at its own length)";
    char text[64];
    std::snprintf(text, sizeof text, "image library format %d", unit_->unit().sourceLoaderId);
    return text;
}

// Answers false whenever it cannot tell, for a live unit as well as for a library that gives no
// context, so true is said only of an image whose loader is the lossless one.
bool Session::keepsAnyLayout() const {
    if (unit_ == nullptr)
        return false;
    const ZvContext context = createContext();
    if (context == 0)
        return false;
    const int lossless = loaderIdByName(context, LosslessFormatName);
    releaseContext(context);
    return unit_->unit().sourceLoaderId == lossless;
}

// Saves an image session or closes a live one, once; a later call returns the stored result and
// does not save again.
int Session::finish() {
    if (finished_)
        return finishResult_;
    finished_ = true;
    if (unit_ == nullptr) {
        if (line_ != nullptr)
            line_->close();
        if (control_ != nullptr)
            control_->close();
        return ExitDone;
    }
    // The unit stops first, so that it cannot change the disk while the keeper is saving it.
    unit_->stop();
    int result = ExitDone;
    // Saving is tried only if the session was opened for writing and something is pending, so a
    // read-only session leaves the file alone. The keeper's reason is read before close() below.
    if (writes_ && keeper_->pending() && !keeper_->save()) {
        complain("%s: the changes could not be saved, the file is as it was: %s", path_.c_str(),
                 keeper_->reason());
        result = ExitNotWritten;
    }
    keeper_->close();
    finishResult_ = result;
    return result;
}

// The lines saying what was done are held back until the save has succeeded, so standard output
// never reports a change that did not reach the file.
int Session::commit(const std::vector<std::string>& done) {
    const int saved = finish();
    if (saved != ExitDone)
        return saved;
    for (const std::string& line : done)
        std::printf("%s\n", line.c_str());
    return ExitDone;
}

std::string Session::saveFailure() const {
    return keeper_ != nullptr ? keeper_->reason() : "";
}

namespace {
// Turns a unit's refusal into the tool's exit code; a refusal without a code of its own becomes
// ExitUnknownAnswer.
int exitFor(uint8_t refusal) {
    switch (refusal) {
    case ErrorNoImage:
        return ExitNoImage;
    case ErrorBadBlock:
        return ExitBadBlock;
    case ErrorNotFound:
        return ExitNotFound;
    case ErrorDiskFull:
        return ExitDiskFull;
    default:
        return ExitUnknownAnswer;
    }
}
} // namespace

// Reports a controller call that did not succeed and returns the exit code for it. It needs a
// session with a controller, and doing names the step that failed.
int Session::failed(int result, const char* doing) {
    const Controller& c = *controller_;
    switch (result) {
    case ControllerRefused:
        // A live unit's refusal is quoted as its answer. For an image file there is no unit the
        // user could see, so the common refusals are worded about the file.
        if (!offline()) {
            complain("%s: the unit answered: %s", doing, refusalText(c.refusal()).c_str());
        } else if (c.refusal() == ErrorDiskFull) {
            complain("%s: %s: disk full (all 100 entries are used)", doing, name_.c_str());
        } else if (c.refusal() == ErrorNotFound) {
            complain("%s: %s holds no program of that name", doing, name_.c_str());
        } else if (c.refusal() == ErrorBadBlock) {
            complain("%s: %s: bad block (one that it needs fails its checksum; see check)", doing,
                     name_.c_str());
        } else {
            complain("%s: %s: %s", doing, name_.c_str(), refusalText(c.refusal()).c_str());
        }
        return exitFor(c.refusal());
    case ControllerLinkFailed:
        // Over a control socket the broken link is the socket's, so the control client's account
        // is given in place of the controller's.
        if (control_ != nullptr)
            complain("%s: %s: %s", doing, name_.c_str(), control_->problem());
        else
            complain("%s: %s", doing, c.problem());
        return ExitDevice;
    default:
        break;
    }
    const char* what = result == ControllerBadReply ? "gave no good answer" : "did not answer";
    // Advice about cables and adapters makes sense only on a directly opened line that has never
    // acknowledged anything. An image, a control socket or a line that has worked before gets the
    // short message. Below, heardOnce() separates a silent line from one that carries bytes but no
    // valid answer.
    if (offline() || c.acknowledgedOnce() || control_ != nullptr) {
        complain("%s: the unit %s (%s)", doing, what, c.problem());
        return ExitNoAnswer;
    }
    // Nothing on this line has ever been a unit's answer.
    if (!c.heardOnce())
        complain("%s: the unit did not answer (%s). Nothing at all came back on %s: check that "
                 "the unit is on and has its floppy, that %s is the port its cable is plugged "
                 "into, and put a null-modem adapter between the cable and the port (transmit "
                 "must meet receive)",
                 doing, c.problem(), name_.c_str(), name_.c_str());
    else
        complain("%s: the unit %s (%s). Bytes came back on %s, but never an answer: is a "
                 "VESTRAN unit on that line, at 9600 baud, 8 data bits, even parity? Try with a "
                 "null-modem adapter, or without the one there is",
                 doing, what, c.problem(), name_.c_str());
    return ExitNoAnswer;
}
