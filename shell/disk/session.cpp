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

#include "image/journal.h"
#include "link/protocol_trace.h"
#include "platform/disk_host.h"
#include "platform/durable_file.h"
#include "service/image_file.h"
#include "tool.h"
#include "zorvex.h"

namespace fs = std::filesystem;

namespace {
std::string randomTag() {
    std::random_device device;
    std::mt19937_64 mix(
        device() ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char tag[20];
    std::snprintf(tag, sizeof tag, "%012llx",
                  static_cast<unsigned long long>(mix() & 0xFFFFFFFFFFFFULL));
    return tag;
}

long long nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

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
    if (std::fgets(answer, sizeof answer, stdin) == nullptr ||
        (answer[0] != 'y' && answer[0] != 'Y')) {
        note("Nothing done.");
        return false;
    }
    return true;
}

bool parseName(const char* text, uint8_t* name, const char* what) {
    const size_t length = std::strlen(text);
    if (length == 0) {
        complain("%s: a program name cannot be empty", what);
        return false;
    }
    if (length > ProgramNameLength) {
        complain("%s \"%s\": a program name has at most %d bytes (this one has %d)", what, text,
                 ProgramNameLength, static_cast<int>(length));
        return false;
    }
    std::memset(name, 0, ProgramNameLength);
    std::memcpy(name, text, length);
    return true;
}

bool parseBlock(const char* text, int* n) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (text[0] == 0 || *end != 0 || errno != 0 || value < 0 || value >= BlockCount) {
        complain("block number \"%s\": blocks are numbered 0 to %d", text, BlockCount - 1);
        return false;
    }
    *n = static_cast<int>(value);
    return true;
}

std::string shownField(const uint8_t* bytes, int length) {
    std::string out;
    for (int i = 0; i < length && bytes[i] != 0; ++i) {
        const uint8_t b = bytes[i];
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

std::string jsonString(const uint8_t* bytes, int length) {
    std::string out = "\"";
    for (int i = 0; i < length && bytes[i] != 0; ++i) {
        const uint8_t b = bytes[i];
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            // Bytes above 0x7F are shown as the characters of the same number.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
        }
    }
    return out + "\"";
}

// Text of our own or from the command line (a path): quotes, backslashes and
// control bytes escaped, other bytes passed on as they are (a UTF-8 path stays one).
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool fileExists(const char* path) {
    std::error_code error;
    return fs::exists(fs::path(path), error) || fs::is_symlink(fs::path(path), error);
}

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
    bytes.clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > (64u << 20)) {
            std::fclose(file);
            complain("%s: too large", path);
            return ExitUsage;
        }
    }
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
    case DurableUnsynced:
        complain("%s is written, but may not survive a power cut: %s", path, reason);
        return ExitNotWritten;
    default:
        complain("%s; nothing written to %s", reason, path);
        return ExitNotWritten;
    }
}

Progress::Progress(const char* what, int total, long long totalBytes)
    : what_(what), total_(total), totalBytes_(totalBytes), terminal_(stderrIsTerminal()),
      startUs_(nowUs()) {}

void Progress::step(int done, long long bytes) {
    const double seconds = (nowUs() - startUs_) / 1e6;
    const double rate = seconds > 0 ? bytes / seconds : 0;
    if (terminal_) {
        const int width = 30;
        const int filled = total_ > 0 ? done * width / total_ : width;
        char bar[64];
        for (int i = 0; i < width; ++i)
            bar[i] = i < filled ? '#' : '-';
        bar[width] = 0;
        char left[32] = "--:--";
        if (rate > 0 && totalBytes_ > bytes) {
            const int s = static_cast<int>((totalBytes_ - bytes) / rate + 0.5);
            std::snprintf(left, sizeof left, "%d:%02d", s / 60, s % 60);
        } else if (done >= total_) {
            std::snprintf(left, sizeof left, "0:00");
        }
        std::fprintf(stderr, "\r%s [%s] %3d/%d blocks %7lld bytes %6.0f B/s %s left ",
                     what_.c_str(), bar, done, total_, bytes, rate, left);
        std::fflush(stderr);
    } else if (done == total_ || done / 10 != lastShown_ / 10) {
        std::fprintf(stderr, "%s: %d/%d blocks, %lld bytes\n", what_.c_str(), done, total_, bytes);
    }
    lastShown_ = done;
}

void Progress::finish() {
    if (terminal_)
        std::fputc('\n', stderr);
}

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
    if (!shared.isOpen() &&
        shared.open(options.trace, options.traceFull, error, sizeof error) != 0) {
        complain("%s", error);
        return ExitNotWritten;
    }
    *trace = &shared;
    return ExitDone;
}

void Session::startController(ControllerTransport& transport) {
    controller_.reset(new Controller(transport, trace_));
    controller_->setRetries(options_.retries);
    controller_->setSlackMs(options_.answerMs);
}

namespace {
// The keeper's words as this tool gives them: facts and warnings on standard error.
class ToolKeeperShell : public KeeperShell {
  public:
    void showStatus(const char*) override {}
    void progress(const char*) override {}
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
    settings.lockRequired = writes && !options_.force;
    // A save that fails says why; the service checks at its start, as it saves unattended.
    settings.checkSavable = false;
    settings.makeBackups = false;
    settings.scratch = scratch_;
    settings.readOnlyHint = "give the folder write permission";
    settings.inUseHint = ". Change it through the service (--device on its line), or stop the "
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
    if (unit_->start() != 0) {
        complain("starting the in-process unit failed");
        return ExitUnreadable;
    }
    startController(*unit_);
    return ExitDone;
}

int Session::openDevice(const char* device) {
    name_ = device;
    const int traced = openTrace(options_, &trace_);
    if (traced != ExitDone)
        return traced;
    line_.reset(new EngineTransport());
    const std::string path = devicePath(device);
    const int opened = line_->open(path.c_str());
    if (opened != OpenOk) {
        const char* reason = line_->lastError();
        complain("%s", reason != nullptr && reason[0] != 0 ? reason : "opening the device failed");
        return ExitDevice;
    }
    startController(*line_);
    return ExitDone;
}

const DiskImage* Session::disk() const {
    return unit_ != nullptr ? unit_->unit().disk : nullptr;
}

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

int Session::finish() {
    if (unit_ == nullptr) {
        if (line_ != nullptr)
            line_->close();
        return ExitDone;
    }
    unit_->stop();
    int result = ExitDone;
    if (writes_ && keeper_->pending() && !keeper_->save()) {
        complain("%s: saving the changes failed: %s; the file is as it was", path_.c_str(),
                 keeper_->reason());
        result = ExitNotWritten;
    }
    keeper_->close();
    return result;
}

std::string Session::saveFailure() const {
    return keeper_ != nullptr ? keeper_->reason() : "";
}

int Session::failed(int result, const char* doing) {
    switch (result) {
    case ControllerRefused:
        complain("%s: the unit answered: %s", doing, refusalText(controller_->refusal()));
        switch (controller_->refusal()) {
        case ErrorNoImage:
            return ExitNoImage;
        case ErrorBadBlock:
            return ExitBadBlock;
        case ErrorNotFound:
            return ExitNotFound;
        case ErrorDiskFull:
            return ExitDiskFull;
        default:
            return ExitNoAnswer;
        }
    case ControllerLinkFailed:
        complain("%s: %s", doing, controller_->problem());
        return ExitDevice;
    default:
        complain("%s: the unit did not answer (%s)", doing, controller_->problem());
        return ExitNoAnswer;
    }
}
