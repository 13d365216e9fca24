// vestran-emu: the headless service, one emulated unit on a serial device or a pseudo-terminal.
//
// Threads: the main thread parses the options, loads the image, opens the
// device and then waits in poll() for signals (signalfd) and for word from
// the other threads (an eventfd): the command worker reports changes to the
// disk, the engine's I/O thread reports a lost device. Saving and reopening
// run on the main thread only; the other threads merely set atomics and
// write the eventfd.
//
// The disk is kept by the keeping layer's DiskKeeper (lock, load, journal,
// saves, backups, rescue), the private working folder by WorkFolder, the
// device by DeviceKeeper (open, loss, reopen); this file is the loop that ties
// them together.
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "console_status.h"
#include "control_server.h"
#include "image/file_name.h"
#include "platform/alert_hooks.h"
#include "platform/file_system.h"
#include "service/image_file.h"
#include "device_keeper.h"
#include "platform/posix/network_line.h"
#include "blank_image.h"
#include "keeping/alerts.h"
#include "keeping/disk_keeper.h"
#include "link/serial_link.h"
#include "options.h"
#include "output_writer.h"
#include "port_list.h"
#include "served_image.h"
#include "service/command_worker.h"
#include "service/unit.h"
#include "service_notify.h"
#include "work_folder.h"

namespace {

// After a failed autosave the next try comes this much later, unless the
// disk changes again.
constexpr int SaveRetrySeconds = 30;
// At the stop, the hooks of the last alerts (a rescue file) get this long in all.
constexpr int AlertHooksStopMs = 20000;

void sayLine(void* context, const char* line) {
    (void)context;
    complain("%s", line);
}

AlertHookSettings alertHookSettings() {
    AlertHookSettings settings;
    settings.folder = alertHookFolder();
    settings.say = sayLine;
    return settings;
}

// The service's own: under systemd its sandbox has no network and cannot gain a setgid mail
// helper's group, so its alerts go as files into $RUNTIME_DIRECTORY/alerts, where
// vestran-alert-queue.path sees them and the hooks run in a unit of their own. Elsewhere the
// service runs the hooks itself.
AlertHookSettings serviceAlertSettings() {
    AlertHookSettings settings = alertHookSettings();
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    if (runtime != nullptr && *runtime != 0) {
        // Several RuntimeDirectory= folders come separated by ':'; the first is the unit's.
        const std::string first(runtime, std::strcspn(runtime, ":"));
        settings.queueFolder = first + "/alerts";
    }
    return settings;
}

// The keeper's words: status texts and notes on standard output, warnings on standard error,
// alerts to the journal and the hooks.
class ConsoleKeeperShell : public KeeperShell {
  public:
    ConsoleKeeperShell(ConsoleStatus& console, Alerts& alerts, const std::string& unit)
        : console_(console), alerts_(alerts), unit_(unit) {}
    void showStatus(const char* text) override { console_.showStatus(text); }
    void note(const char* text) override { console_.show("%s", text); }
    void warn(const char* text) override { complain("%s", text); }
    void alert(AlertEvent event, const char* text) override { alerts_.raise(event, unit_, text); }

  private:
    ConsoleStatus& console_;
    Alerts& alerts_;
    const std::string& unit_;
};

// --raise-alert EVENT: what systemd's OnFailure= unit runs. unit-failed takes the failed unit
// from $MONITOR_UNIT, or else from --name, which the alert unit gives as the failed unit's own
// name (vestran-alert@vestran-backup@press1 runs --name vestran-backup@press1): a backup's, or
// the service's. The alert is then press1's.
int raiseAlertNow(const Options& options) {
    AlertEvent event;
    const char* monitored = std::getenv("MONITOR_UNIT");
    const bool unitFailed = std::strcmp(options.raiseAlert, "unit-failed") == 0;
    std::string failedUnit = monitored != nullptr && *monitored != 0 ? monitored : "";
    if (failedUnit.empty() && unitFailed && std::strchr(options.name, '@') != nullptr)
        failedUnit = std::string(options.name) + ".service";
    std::string unit = options.name;
    if (unitFailed) {
        event = failedUnit.compare(0, 15, "vestran-backup@") == 0 ? AlertBackupFailed
                                                                  : AlertServiceFailed;
        // The instance of vestran-emu@NAME.service and the like.
        const size_t at = failedUnit.find('@');
        const size_t suffix = failedUnit.rfind(".service");
        if (at != std::string::npos && suffix != std::string::npos && suffix > at + 1)
            unit = failedUnit.substr(at + 1, suffix - at - 1);
    } else if (!alertEventOfKey(options.raiseAlert, event)) {
        complain("--raise-alert: no event %s (see --help)", options.raiseAlert);
        return ExitUsage;
    }
    std::string text;
    if (options.alertText != nullptr) {
        text = options.alertText;
    } else {
        const char* result = std::getenv("MONITOR_SERVICE_RESULT");
        const char* code = std::getenv("MONITOR_EXIT_CODE");
        const char* status = std::getenv("MONITOR_EXIT_STATUS");
        text = (failedUnit.empty() ? unit : failedUnit) + " failed";
        if (result != nullptr)
            text += std::string(" (") + result +
                    (code != nullptr && status != nullptr
                         ? std::string(", ") + code + " " + status
                         : std::string()) +
                    ")";
    }
    const AlertHookSettings settings = alertHookSettings();
    AlertJournal journal(settings);
    Alert alert;
    alert.event = event;
    alert.unit = unit;
    alert.text = text;
    alert.utcSeconds = systemAlertClock().utcSeconds();
    alert.hooksRun = true;
    journal.record(alert);
    return runAlertHooks(settings, alert) == 0 ? ExitOk : ExitInternal;
}

// --run-alert-queue FOLDER: what vestran-alert-queue.service runs when alert files wait.
int runAlertQueueNow(const Options& options) {
    return runAlertQueue(alertHookSettings(), options.alertQueue) == 0 ? ExitOk : ExitInternal;
}

// The service proper: one unit, its link and the main thread's loop.
class Service final : private ControlHost {
  public:
    explicit Service(const Options& options) : options_(options) {}
    // The last alerts, for the control socket's STATUS.
    std::vector<Alert> recentAlerts() const { return alerts_.recent(); }
    int run();

  private:
    void controlFacts(ControlFacts& facts) override;
    void controlSave() override;
    int startControl();
    void saveForControl();

    static void onChanged(void* context);
    static void onLost(void* context);
    static void onStarted(void* context);
    static void onLineChanged(void* context);
    void wake();

    void loop();
    void finish();
    int open();
    bool save(bool exiting);
    bool rescue();
    bool endRequested();

    const Options& options_;
    const std::string unitName_ = unitName(options_);
    Unit unit_;
    SerialLink link_{&unit_.receiver};
    ConsoleStatus console_;
    Alerts alerts_;
    AlertHookSettings alertSettings_ = serviceAlertSettings();
    AlertJournal alertJournal_{alertSettings_};
    AlertHookRunner alertHooks_{alertSettings_};
    ConsoleKeeperShell keeperShell_{console_, alerts_, unitName_};
    WorkFolder work_{options_, console_};
    DiskKeeper image_{unit_, keeperShell_};
    DeviceKeeper device_{options_, link_, console_};
    ServedImage served_; // the trace
    std::unique_ptr<ControlServer> control_;
    std::thread worker_;
    bool workerRunning_ = false;

    int wakeFd_ = -1;
    int signalFd_ = -1;

    // What the control socket's STATUS reads on its thread.
    std::atomic<bool> lineUp_{false};
    std::atomic<int64_t> lastSaveUtc_{0};
    std::atomic<bool> lastSaveOk_{true};
    std::atomic<uint32_t> savesOk_{0};
    std::atomic<uint32_t> savesFailed_{0};
    std::atomic<bool> controlSaveWanted_{false};
    std::mutex deviceNameLock_;
    std::string deviceName_;

    // Main thread only.
    uint32_t seenChanges_ = 0;
    bool lineLostAlerted_ = false;
    bool saveScheduled_ = false;
    std::chrono::steady_clock::time_point saveAt_;
};

void Service::onChanged(void* context) {
    auto* service = static_cast<Service*>(context);
    service->image_.noteChange();
    service->wake();
}

void Service::onLost(void* context) {
    auto* service = static_cast<Service*>(context);
    service->device_.noteLost();
    service->wake();
}

void Service::onStarted(void* context) {
    auto* service = static_cast<Service*>(context);
    service->device_.noteUp();
    service->wake();
}

void Service::onLineChanged(void* context) {
    auto* service = static_cast<Service*>(context);
    {
        std::lock_guard<std::mutex> hold(service->deviceNameLock_);
        service->deviceName_ = service->device_.shownPath();
    }
    service->lineUp_ = !service->device_.waiting();
}

void Service::wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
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
        if (device_.waiting())
            until(device_.reopenAt());
        if (device_.lineLost() && !lineLostAlerted_)
            until(device_.lostAt() +
                  duration_cast<steady_clock::duration>(duration<double>(options_.alertLineLost)));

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
                    saveScheduled_ = false;
                    if (image_.pending())
                        save(false);
                    else
                        console_.showStatus("No disk modification done");
                } else {
                    return; // SIGTERM, SIGINT, SIGHUP and the others that would end it
                }
            }
        }

        const uint32_t changes = image_.changeCount();
        if (changes != seenChanges_) {
            seenChanges_ = changes;
            if (options_.autosave && !image_.readOnly()) {
                saveScheduled_ = true;
                saveAt_ = steady_clock::now() + delay;
            }
        }
        if (controlSaveWanted_.exchange(false))
            saveForControl();
        device_.handleLoss();
        device_.reopenWhenDue();
        if (!device_.lineLost()) {
            lineLostAlerted_ = false;
        } else if (!lineLostAlerted_ &&
                   steady_clock::now() - device_.lostAt() >=
                       duration_cast<steady_clock::duration>(
                           duration<double>(options_.alertLineLost))) {
            lineLostAlerted_ = true;
            const double gone = duration<double>(steady_clock::now() - device_.lostAt()).count();
            char text[512];
            std::snprintf(text, sizeof text, "the serial line %s has been gone for %.0f s",
                          options_.device != nullptr ? options_.device : "", gone);
            alerts_.raise(AlertLineLost, unitName_, text);
        }
        if (saveScheduled_ && steady_clock::now() >= saveAt_) {
            saveScheduled_ = false;
            if (image_.pending() && !save(false)) {
                saveScheduled_ = true;
                saveAt_ = steady_clock::now() + seconds(SaveRetrySeconds);
            }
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
    // Every signal whose default would end the process unsaved is taken as
    // a request to save and stop; SIGUSR1 saves. The faults a program
    // causes itself (SIGSEGV and the like) are left as they are.
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                       SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU})
        sigaddset(&signals, number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        sigaddset(&signals, number);
    sigdelset(&signals, networkLineWakeSignal());
    std::signal(SIGPIPE, SIG_IGN);
    // A file grown past its limit: the write fails and the save says why.
    std::signal(SIGXFSZ, SIG_IGN);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0 ||
        (signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 ||
        (wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        complain("setting up signals: %s", std::strerror(errno));
        return ExitInternal;
    }

    alerts_.connect(&alertJournal_, alertHooks_.start() ? &alertHooks_ : nullptr);

    // Paths are settled before the service moves to its working directory.
    int result = work_.settlePath();
    if (result == 0)
        result = device_.settlePath();
    if (result == 0)
        result = served_.startTrace(options_, unit_, link_);
    if (result == 0)
        result = work_.makeWorkDirectory();
    if (result != 0)
        return result;
    result = endRequested() ? ExitOk : open();
    if (result == 0 && image_.recovered() > 0 && !image_.readOnly() && options_.journal) {
        // What a crash left unsaved goes into the image at once; should that
        // fail, it stays in memory and in the journal, and is tried again.
        if (!save(false)) {
            saveScheduled_ = true;
            saveAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(SaveRetrySeconds);
        }
    }
    if (result != 0 || endRequested()) {
        image_.close();
        work_.removeWorkDirectory();
        alertHooks_.stop(AlertHooksStopMs);
        return result;
    }

    unit_.link = &link_;
    unit_.status = &console_;
    unit_.sleeper = &realSleeper();
    unit_.changed = onChanged;
    unit_.changedContext = this;
    link_.setLostHandler(onLost, this);
    link_.setStartedHandler(onStarted, this);
    NetworkLineRules rules;
    rules.unitSide = true;
    rules.acceptUnconfirmed = options_.acceptUnconfirmed;
    setNetworkLineRules(rules);
    device_.setLineChanged(onLineChanged, this);

    result = startControl();
    if (result != 0) {
        image_.close();
        work_.removeWorkDirectory();
        return result;
    }
    worker_ = startCommandWorker(unit_);
    if (!worker_.joinable()) {
        complain("starting the command worker failed");
        work_.removeWorkDirectory();
        return ExitInternal;
    }
    workerRunning_ = true;
    result = device_.open();
    if (result == 0) {
        serviceNotifier().ready();
        loop();
        serviceNotifier().stopping();
        // No client changes the disk after the last save.
        if (control_ != nullptr)
            control_->stop();
        finish();
        if (image_.pending() && image_.readOnly()) {
            complain("%s is served read-only: the changes made since the start are not written",
                     image_.path().c_str());
        } else if (image_.pending()) {
            complain("%s: changes could not be saved before exiting", image_.path().c_str());
            // Without a rescue file the changes are only in the journal, when there is one
            // (kept for the next start). A restart would meet the same folders and fail over
            // it again: the exit code is one systemd does not restart over.
            result = rescue() ? ExitNotSaved : ExitImageAccess;
        }
    }
    if (control_ != nullptr)
        control_->stop();
    if (workerRunning_) {
        stopCommandWorker(unit_, worker_);
        workerRunning_ = false;
    }
    image_.close();
    device_.close();
    work_.removeWorkDirectory();
    alertHooks_.stop(AlertHooksStopMs);
    return result;
}

bool Service::endRequested() {
    // A signal that ends the service, sent while it starts, ends the start.
    pollfd fd = {signalFd_, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0)
        return false;
    signalfd_siginfo signal;
    while (::read(signalFd_, &signal, sizeof signal) == sizeof signal) {
        if (signal.ssi_signo != SIGUSR1)
            return true;
    }
    return false;
}

int Service::open() {
    const std::string& path = work_.path();
    FileFacts facts;
    char error[FileErrorSize] = "";
    if (options_.create && fileFacts(path.c_str(), facts, error, sizeof error) == 0 &&
        facts.kind == FileMissing) {
        if (options_.readOnly) {
            complain("%s does not exist, and --read-only does not create it", path.c_str());
            return ExitImageAccess;
        }
        if (createBlankImage(path.c_str(), error, sizeof error) == 0)
            console_.show("Created %s (formatted, 409600 bytes)", path.c_str());
        else if (errno != EEXIST) { // one made meanwhile is simply loaded
            // Under systemd a folder outside the unit's ReadWritePaths= is read-only.
            const bool passes = lastFileFailureMayPass();
            const bool sandbox = std::strstr(error, std::strerror(EROFS)) != nullptr &&
                                 std::getenv("INVOCATION_ID") != nullptr;
            complain("%s%s", error,
                     sandbox ? " (the service's sandbox keeps the folder read-only: let it write "
                               "the folder with ReadWritePaths= in a drop-in, systemctl edit; "
                               "see deploy.md)"
                             : "");
            return passes ? ExitImageIo : ExitImageAccess;
        }
    }
    KeepSettings settings;
    settings.holder = "vestran-emu";
    settings.readOnly = options_.readOnly;
    settings.journal = options_.journal;
    settings.journalLimit = options_.journalLimit;
    settings.makeBackups = options_.backups;
    settings.backups = options_.keeping;
    settings.scratch = work_.scratch();
    settings.missingHint = options_.create ? "" : " (--create makes a formatted image)";
    settings.readOnlyHint = "serve it with --read-only";
    // Under systemd a folder is read-only when the unit's sandbox does not list it.
    if (std::getenv("INVOCATION_ID") != nullptr)
        settings.folderHint = "if the service's sandbox keeps it read-only, let it write the folder "
                              "with ReadWritePaths= in a drop-in (systemctl edit; see deploy.md), or ";
    console_.show("Loading %s...", path.c_str());
    const int opened = image_.open(path.c_str(), settings);
    switch (opened) {
    case KeepOk:
        break;
    case KeepMissing:
        return ExitImageAccess;
    case KeepInUse:
        return ExitImageInUse;
    case KeepUnreadable:
        return ExitImageFormat;
    case KeepIoFailed:
        return ExitImageIo;
    case KeepFailed:
        return ExitInternal;
    default:
        return ExitImageAccess;
    }
    serveDisk(unit_);
    if (options_.readOnly)
        complain("%s is served read-only: the controller's changes stay in memory and will not "
                 "be written",
                 path.c_str());
    const int journal = image_.startJournal();
    return journal == KeepOk ? 0 : journal == KeepIoFailed ? ExitImageIo : ExitImageAccess;
}

int Service::startControl() {
    if (options_.noControl)
        return 0;
    const std::string& name = unitName_;
    char error[ListenerErrorSize] = "";
    std::string path;
    if (options_.control != nullptr) {
        if (!absolutePath(options_.control, path)) {
            complain("--control %s: %s", options_.control, std::strerror(errno));
            return ExitUsage;
        }
    } else {
        path = defaultControlPath(name.c_str(), error, sizeof error);
        if (path.empty()) {
            complain("%s (--no-control starts without the control socket)", error);
            return ExitInternal;
        }
    }
    control_.reset(new (std::nothrow)
                       ControlServer(unit_, served_.trace(), *this, name, VESTRAN_VERSION,
                                     options_.controlGroup));
    if (control_ == nullptr) {
        complain("out of memory");
        return ExitInternal;
    }
    served_.attachTrace(unit_, link_);
    const int started = control_->start(path.c_str(), error, sizeof error);
    if (started != ListenOk) {
        complain("%s", error);
        control_.reset();
        return started == ListenInUse ? ExitControlInUse : ExitInternal;
    }
    console_.show("Control socket %s (unit %s)", path.c_str(), name.c_str());
    return 0;
}

void Service::controlFacts(ControlFacts& facts) {
    {
        std::lock_guard<std::mutex> hold(deviceNameLock_);
        facts.device = deviceName_;
    }
    facts.image = image_.path();
    facts.lineUp = lineUp_;
    facts.readOnly = image_.readOnly();
    facts.journal = options_.journal && !image_.readOnly();
    facts.unsavedChanges = image_.unsavedChanges();
    facts.lastSaveUtc = lastSaveUtc_;
    facts.lastSaveOk = lastSaveOk_;
    facts.savesOk = savesOk_;
    facts.savesFailed = savesFailed_;
    for (const Alert& alert : alerts_.recent())
        facts.alerts.push_back({alertKind(alert.event).key, alert.text, alert.utcSeconds});
}

void Service::controlSave() {
    controlSaveWanted_ = true;
    wake();
}

void Service::saveForControl() {
    if (image_.readOnly()) {
        control_->saveDone(ControlReadOnly, "");
    } else if (!image_.pending()) {
        control_->saveDone(ControlUnchanged, "");
    } else {
        saveScheduled_ = false;
        if (save(false)) {
            control_->saveDone(ControlSaved, "");
        } else {
            saveScheduled_ = true;
            saveAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(SaveRetrySeconds);
            control_->saveDone(ControlSaveFailed, image_.reason());
        }
    }
}

bool Service::save(bool exiting) {
    work_.ensureWorkDirectory();
    const bool saved = image_.save();
    lastSaveOk_ = saved;
    ++(saved ? savesOk_ : savesFailed_);
    if (saved)
        lastSaveUtc_ = static_cast<int64_t>(std::time(nullptr));
    if (saved)
        return true;
    if (!exiting && !image_.readOnly())
        complain("the changes stay in memory; next try in %d s or on SIGUSR1", SaveRetrySeconds);
    return false;
}

bool Service::rescue() {
    const std::string fileName = fileNamePart(image_.path().c_str());
    const size_t dot = fileName.find_last_of('.');
    const std::string stem =
        dot != std::string::npos && dot > 0 ? fileName.substr(0, dot) : fileName;
    std::string folders[4];
    const int count = work_.rescueFolders(folders, 4);
    return !image_
                .rescue(folders, count,
                        stem + "-rescue-" + utcStamp(std::time(nullptr)) + LosslessExtension)
                .empty();
}

void Service::finish() {
    // Save while the unit still runs, so the changes are safe whatever
    // follows; then stop serving and save again what a command in flight
    // changed meanwhile.
    // Read-only: nothing is saved; run() says what stays unwritten.
    const bool saving = !image_.readOnly();
    bool tried = false;
    bool saved = false;
    uint32_t triedChanges = 0;
    if (saving && image_.pending()) {
        tried = true;
        triedChanges = image_.changeCount();
        saved = save(true);
    }
    link_.close();
    stopCommandWorker(unit_, worker_);
    workerRunning_ = false;
    // A save that just failed is not repeated unless there is more to save.
    if (saving && image_.pending() && (!tried || saved || image_.changeCount() != triedChanges))
        save(true);
}

// Everything but the last word to the output: each way out of here ends in main, which waits for
// the lines still queued.
int runProgram(int argc, char** argv) {
    Options options;
    const int parsed = parseOptions(argc, argv, options);
    if (parsed != 0)
        return parsed;
    if (options.help) {
        printHelp();
        return ExitOk;
    }
    if (options.version) {
        printVersion();
        return ExitOk;
    }
    if (options.raiseAlert != nullptr)
        return raiseAlertNow(options);
    if (options.alertQueue != nullptr)
        return runAlertQueueNow(options);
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

} // namespace

int main(int argc, char** argv) {
    const int result = runProgram(argc, argv);
    serviceNotifier().drain(2000);
    // An output nobody reads would hold the process for ever; what it has not taken by then is
    // lost.
    outputWriter().drain(2000);
    return result;
}
