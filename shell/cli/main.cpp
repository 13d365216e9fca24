// vestran-emu: the headless service, one emulated unit on a serial device or a pseudo-terminal.
//
// Threads: the main thread parses the options, loads the image, opens the
// device and then waits in poll() for signals (signalfd) and for word from
// the other threads (an eventfd): the command worker reports changes to the
// disk, the engine's I/O thread reports a lost device. Saving and reopening
// run on the main thread only; the other threads merely set atomics and
// write the eventfd.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "blank_image.h"
#include "console_status.h"
#include "image/image_file.h"
#include "link/serial_link.h"
#include "link/serial_port_engine.h"
#include "port_list.h"
#include "pty_bridge.h"
#include "service/command_worker.h"
#include "service/unit.h"
#include "service_notify.h"

namespace {

enum ExitCode {
    ExitOk = 0,
    ExitInternal = 1,      // memory, threads, signals
    ExitUsage = 2,         // bad arguments
    ExitImageAccess = 3,   // image missing, unreadable, or could not be created
    ExitImageFormat = 4,   // the image library could not load the image
    ExitDeviceMissing = 5, // no such device
    ExitDeviceBusy = 6,    // the device is held by another program
    ExitDeviceError = 7,   // the device exists but could not be opened or made
    ExitNotSaved = 8,      // changes could not be saved before exiting
};

const char* const Program = "vestran-emu";
constexpr double DefaultSaveDelay = 2.0;
constexpr double MaxSaveDelay = 86400.0;
constexpr int ReopenIntervalMs = 1000;
constexpr int SaveRetryMs = 30000; // after a failed autosave, unless the disk changes again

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

struct Options {
    const char* device = nullptr;
    bool pty = false;
    bool create = false;
    bool autosave = true;
    double saveDelay = DefaultSaveDelay;
    bool listPorts = false;
    bool help = false;
    const char* image = nullptr;
};

void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fflush(stdout); // keep the order of the two streams on a shared terminal
    std::fprintf(stderr, "%s: %s\n", Program, text);
}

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

// 0 when the options hold together, else an exit code (already reported).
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

// Relative paths are made absolute against the directory the service was
// started in, since the service then works in a private directory of its own.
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

// Whether a device is a terminal. sysfs answers for real ports without
// opening them (an open would raise DTR); pseudo-terminals are not in sysfs
// and are asked directly.
bool isTerminal(const char* path, const struct stat& info) {
    if (!S_ISCHR(info.st_mode))
        return false;
    char node[64];
    std::snprintf(node, sizeof node, "/sys/dev/char/%u:%u/subsystem", major(info.st_rdev),
                  minor(info.st_rdev));
    char subsystem[PATH_MAX];
    if (realpath(node, subsystem) != nullptr)
        return std::strcmp(fileNamePart(subsystem), "tty") == 0;
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true; // let the engine's open report why
    const bool terminal = isatty(fd) != 0;
    ::close(fd);
    return terminal;
}

// Sorts a failed open into missing, busy or otherwise, by looking at the
// device the way the engine does (an flock is how the engine holds it).
int classifyOpenFailure(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0)
        return ExitDeviceMissing;
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY)
            return ExitDeviceBusy;
        if (errno == ENOENT || errno == ENXIO || errno == ENODEV)
            return ExitDeviceMissing;
        return ExitDeviceError;
    }
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? ExitDeviceBusy : ExitDeviceError;
}

// The service proper: one unit, its link and the main thread's loop.
class Service {
  public:
    explicit Service(const Options& options) : options_(options) {}
    int run();

  private:
    static void onChanged(void* context);
    static void onLost(void* context);
    void wake();

    int prepareImage();
    int openServedDevice();
    void loop();
    bool pending() const;
    bool save(bool exiting);
    void reopen();
    void finish();
    bool makeWorkDirectory();
    void removeWorkDirectory();

    const Options& options_;
    Unit unit_;
    SerialLink link_{&unit_.receiver};
    ConsoleStatus console_;
    PtyBridge bridge_;
    std::thread worker_;
    bool workerRunning_ = false;

    std::string imagePath_;
    std::string devicePath_; // as opened, absolute
    std::string shownPath_;  // as the user names it
    std::string workDirectory_;

    int wakeFd_ = -1;
    int signalFd_ = -1;

    // Written by the worker and the I/O thread, read here.
    std::atomic<uint32_t> changeCount_{0};
    std::atomic<bool> lost_{false};

    // Main thread only.
    uint32_t seenChanges_ = 0;
    uint32_t savedChanges_ = 0;
    bool saveScheduled_ = false;
    std::chrono::steady_clock::time_point saveAt_;
    bool waitingForDevice_ = false;
    std::chrono::steady_clock::time_point reopenAt_;
    std::string lastReopenError_;
};

void Service::onChanged(void* context) {
    auto* service = static_cast<Service*>(context);
    service->changeCount_.fetch_add(1);
    service->wake();
}

void Service::onLost(void* context) {
    auto* service = static_cast<Service*>(context);
    service->lost_ = true;
    service->wake();
}

void Service::wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

bool Service::makeWorkDirectory() {
    // The image library converts through a fixed file name in the working
    // directory; a private one keeps two services started in the same
    // directory from converting through each other's file.
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || *base == 0)
        base = "/tmp";
    std::string pattern = std::string(base) + "/vestran-emu.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
        complain("making a working directory in %s: %s", base, std::strerror(errno));
        return false;
    }
    workDirectory_ = pattern;
    return true;
}

void Service::removeWorkDirectory() {
    if (workDirectory_.empty())
        return;
    unlink((workDirectory_ + "/" + TemporaryImageName).c_str());
    if (chdir("/") == 0)
        rmdir(workDirectory_.c_str());
    workDirectory_.clear();
}

int Service::prepareImage() {
    if (imagePath_.size() >= LoadedImagePathSize) {
        complain("%s: path too long", options_.image);
        return ExitUsage;
    }
    struct stat info;
    if (stat(imagePath_.c_str(), &info) != 0 && errno == ENOENT && options_.create) {
        char error[512];
        if (createBlankImage(imagePath_.c_str(), error, sizeof error) == 0) {
            console_.show("Created %s (formatted, 409600 bytes)", imagePath_.c_str());
        } else if (errno != EEXIST) { // one made meanwhile is simply loaded
            complain("%s", error);
            return ExitImageAccess;
        }
    }
    const int fd = ::open(imagePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        complain("%s: %s%s", imagePath_.c_str(), std::strerror(errno),
                 errno == ENOENT && !options_.create ? " (--create makes a formatted image)" : "");
        return ExitImageAccess;
    }
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) {
        complain("%s: not a regular file", imagePath_.c_str());
        return ExitImageAccess;
    }
    if (access(imagePath_.c_str(), W_OK) != 0)
        complain("%s: %s; changes will not be saved", imagePath_.c_str(), std::strerror(errno));

    console_.show("Loading %s...", imagePath_.c_str());
    if (loadImage(unit_, imagePath_.c_str()) < 0) {
        console_.showStatus("Loading error !");
        complain("%s: not an image format the image library reads", imagePath_.c_str());
        return ExitImageFormat;
    }
    std::snprintf(unit_.loadedImagePath, sizeof unit_.loadedImagePath, "%s", imagePath_.c_str());
    console_.showStatus("Loading done...");
    unit_.imageLoaded = FlagSet;
    return 0;
}

int Service::openServedDevice() {
    if (options_.pty) {
        char error[256];
        if (bridge_.start(error, sizeof error) != 0) {
            complain("%s", error);
            return ExitDeviceError;
        }
        devicePath_ = bridge_.enginePath();
        shownPath_ = bridge_.clientPath();
    } else {
        shownPath_ = options_.device;
        // A file or another kind of device would "open" and then read as
        // end of file, again at every reopen.
        struct stat info;
        if (stat(devicePath_.c_str(), &info) == 0 && !isTerminal(devicePath_.c_str(), info)) {
            console_.show("%s access error !", shownPath_.c_str());
            complain("%s: not a serial device", shownPath_.c_str());
            return ExitDeviceError;
        }
    }
    if (link_.openDevice(devicePath_.c_str()) != OpenOk) {
        console_.show("%s access error !", shownPath_.c_str());
        const char* reason = link_.engine != nullptr ? link_.engine->lastError() : "no engine";
        complain("%s", reason != nullptr && *reason != 0 ? reason : "cannot open");
        return options_.pty ? ExitDeviceError : classifyOpenFailure(devicePath_.c_str());
    }
    console_.show("Serial interface set to %s ", shownPath_.c_str());
    return 0;
}

bool Service::pending() const {
    return unit_.imageModified != FlagClear || changeCount_.load() != savedChanges_;
}

bool Service::save(bool exiting) {
    saveScheduled_ = false;
    // A command still running changes the disk after this save has copied
    // it; it reports the change when it ends, and that change counts as
    // pending again.
    const uint32_t changes = changeCount_.load();
    console_.show("Saving %s...", fileNamePart(unit_.loadedImagePath));
    if (saveImage(unit_, unit_.loadedImagePath) != 0) {
        console_.showStatus("Saving error !");
        if (exiting)
            complain("%s: changes not saved", unit_.loadedImagePath);
        else
            complain("%s: changes not saved; they stay in memory, next try in %d s or on SIGUSR1",
                     unit_.loadedImagePath, SaveRetryMs / 1000);
        unit_.imageModified = FlagSet;
        return false;
    }
    savedChanges_ = changes;
    console_.showStatus("Disk changes saved...");
    return true;
}

void Service::reopen() {
    using namespace std::chrono;
    reopenAt_ = steady_clock::now() + milliseconds(ReopenIntervalMs);
    struct stat info;
    if (stat(devicePath_.c_str(), &info) != 0)
        return;
    if (link_.openDevice(devicePath_.c_str()) == OpenOk) {
        waitingForDevice_ = false;
        lastReopenError_.clear();
        console_.show("Serial interface set to %s ", shownPath_.c_str());
        return;
    }
    // The path is back but will not open (still settling, or taken): say so
    // once per reason, and keep trying.
    const char* reason = link_.engine != nullptr ? link_.engine->lastError() : "no engine";
    if (reason == nullptr)
        reason = "cannot open";
    if (lastReopenError_ != reason) {
        lastReopenError_ = reason;
        console_.show("%s access error !", shownPath_.c_str());
        complain("%s; trying again every second", reason);
    }
}

void Service::loop() {
    using namespace std::chrono;
    const auto delay = duration_cast<steady_clock::duration>(duration<double>(options_.saveDelay));
    for (;;) {
        const auto now = steady_clock::now();
        int timeout = -1;
        auto until = [&](steady_clock::time_point at) {
            const auto left = duration_cast<milliseconds>(at - now).count() + 1;
            const int ms = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (timeout < 0 || ms < timeout)
                timeout = ms;
        };
        if (saveScheduled_)
            until(saveAt_);
        if (waitingForDevice_)
            until(reopenAt_);

        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            complain("waiting: %s", std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
            (void)ignored;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo signal;
            while (::read(signalFd_, &signal, sizeof signal) == sizeof signal) {
                if (signal.ssi_signo == SIGUSR1) {
                    if (pending())
                        save(false);
                    else
                        console_.showStatus("No disk modification done");
                } else {
                    return; // SIGTERM, SIGINT, SIGHUP
                }
            }
        }

        const uint32_t changes = changeCount_.load();
        if (changes != seenChanges_) {
            seenChanges_ = changes;
            if (options_.autosave) {
                saveScheduled_ = true;
                saveAt_ = steady_clock::now() + delay;
            }
        }
        if (lost_.exchange(false) && !waitingForDevice_) {
            const char* reason = link_.engine != nullptr ? link_.engine->lastError() : nullptr;
            console_.show("Serial interface %s lost, waiting for it to return", shownPath_.c_str());
            if (reason != nullptr && *reason != 0)
                complain("%s", reason);
            link_.close(); // the I/O thread has ended; collect it
            waitingForDevice_ = true;
            reopenAt_ = steady_clock::now() + milliseconds(ReopenIntervalMs);
        }
        const auto later = steady_clock::now();
        if (waitingForDevice_ && later >= reopenAt_)
            reopen();
        if (saveScheduled_ && later >= saveAt_ && pending()) {
            if (!save(false)) {
                saveScheduled_ = true;
                saveAt_ = steady_clock::now() + milliseconds(SaveRetryMs);
            }
        } else if (saveScheduled_ && later >= saveAt_) {
            saveScheduled_ = false;
        }
    }
}

int Service::run() {
    if (unit_.disk == nullptr || link_.engine == nullptr) {
        complain("out of memory");
        return ExitInternal;
    }
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals arrive only through the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    std::signal(SIGPIPE, SIG_IGN);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0 ||
        (signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 ||
        (wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        complain("setting up signals: %s", std::strerror(errno));
        return ExitInternal;
    }

    // Paths are settled before the service moves to its working directory.
    imagePath_ = absolutePath(options_.image);
    if (options_.device != nullptr)
        devicePath_ = absolutePath(options_.device);
    if (!makeWorkDirectory())
        return ExitInternal;
    int result = prepareImage();
    if (result != 0) {
        removeWorkDirectory();
        return result;
    }

    unit_.link = &link_;
    unit_.status = &console_;
    unit_.sleeper = &realSleeper();
    unit_.changed = onChanged;
    unit_.changedContext = this;
    link_.setLostHandler(onLost, this);

    worker_ = startCommandWorker(unit_);
    if (!worker_.joinable()) {
        complain("starting the command worker failed");
        removeWorkDirectory();
        return ExitInternal;
    }
    workerRunning_ = true;
    result = openServedDevice();
    if (result == 0) {
        serviceNotifier().ready();
        loop();
        serviceNotifier().stopping();
        finish();
        if (pending()) {
            complain("%s: changes could not be saved before exiting", unit_.loadedImagePath);
            result = ExitNotSaved;
        }
    }
    if (workerRunning_) {
        stopCommandWorker(unit_, worker_);
        workerRunning_ = false;
    }
    link_.close();
    bridge_.stop();
    removeWorkDirectory();
    return result;
}

void Service::finish() {
    // Save while the unit still runs, so the changes are safe whatever
    // follows; then stop serving and save again what a command in flight
    // changed meanwhile.
    bool tried = false;
    bool saved = false;
    uint32_t triedChanges = 0;
    if (pending()) {
        tried = true;
        triedChanges = changeCount_.load();
        saved = save(true);
    }
    link_.close();
    stopCommandWorker(unit_, worker_);
    workerRunning_ = false;
    // A save that just failed is not repeated unless there is more to save.
    if (pending() && (!tried || saved || changeCount_.load() != triedChanges))
        save(true);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parseOptions(argc, argv, options);
    if (parsed != 0)
        return parsed;
    if (options.help) {
        std::fputs(HelpText, stdout);
        return ExitOk;
    }
    if (options.listPorts) {
        if (listSerialPorts(stdout) == 0)
            std::puts("No serial ports found");
        return ExitOk;
    }
    // The unit is large (the disk, the request store); it lives on the heap.
    Service* service = new (std::nothrow) Service(options);
    if (service == nullptr) {
        complain("out of memory");
        return ExitInternal;
    }
    const int result = service->run();
    delete service;
    return result;
}
