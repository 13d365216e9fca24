// vestran-emu: the headless service, one emulated unit on a serial device or a pseudo-terminal.
//
// Threads: the main thread parses the options, loads the image, opens the
// device and then waits in poll() for signals (signalfd) and for word from
// the other threads (an eventfd): the command worker reports changes to the
// disk, the engine's I/O thread reports a lost device. Saving and reopening
// run on the main thread only; the other threads merely set atomics and
// write the eventfd.
//
// The image is kept by ImageKeeper (load, save), its journal by JournalKeeper
// (replay at start, a durable record per change), the device by DeviceKeeper
// (open, loss, reopen); this file is the loop that ties them together.
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "console_status.h"
#include "device_keeper.h"
#include "image_keeper.h"
#include "journal_keeper.h"
#include "link/serial_link.h"
#include "options.h"
#include "output_writer.h"
#include "port_list.h"
#include "served_image.h"
#include "service/command_worker.h"
#include "service/unit.h"
#include "service_notify.h"

namespace {

// The service proper: one unit, its link and the main thread's loop.
class Service {
  public:
    explicit Service(const Options& options) : options_(options) {}
    int run();

  private:
    static void onChanged(void* context);
    static void onLost(void* context);
    void wake();

    void loop();
    void finish();

    const Options& options_;
    Unit unit_;
    SerialLink link_{&unit_.receiver};
    ConsoleStatus console_;
    ImageKeeper image_{options_, unit_, console_};
    JournalKeeper journal_{unit_, console_};
    DeviceKeeper device_{options_, link_, console_};
    ServedImage served_; // the image's lock and the trace
    std::thread worker_;
    bool workerRunning_ = false;

    int wakeFd_ = -1;
    int signalFd_ = -1;

    // Main thread only.
    uint32_t seenChanges_ = 0;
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
                        image_.save(false);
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
        device_.handleLoss();
        device_.reopenWhenDue();
        if (saveScheduled_ && steady_clock::now() >= saveAt_) {
            saveScheduled_ = false;
            if (image_.pending() && !image_.save(false)) {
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
    std::signal(SIGPIPE, SIG_IGN);
    // A file grown past its limit: the write fails and the save says why.
    std::signal(SIGXFSZ, SIG_IGN);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0 ||
        (signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 ||
        (wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        complain("setting up signals: %s", std::strerror(errno));
        return ExitInternal;
    }

    // Paths are settled before the service moves to its working directory.
    int result = image_.settlePath();
    if (result == 0)
        result = device_.settlePath();
    if (result == 0)
        result = served_.lock(image_.path());
    if (result == 0)
        result = served_.startTrace(options_, unit_, link_);
    if (result == 0)
        result = image_.makeWorkDirectory();
    if (result != 0)
        return result;
    result = image_.load();
    // One that the load made (--create) is locked now that it exists.
    if (result == 0)
        result = served_.lock(image_.path());
    if (result == 0 && options_.journal && !image_.readOnly()) {
        bool recovered = false;
        result = journal_.begin(image_.path(), recovered);
        image_.setJournal(&journal_);
        // What a crash left unsaved goes into the image at once; should that
        // fail, it stays in memory and in the journal, and is tried again.
        if (result == 0 && recovered && !image_.save(false)) {
            saveScheduled_ = true;
            saveAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(SaveRetrySeconds);
        }
    }
    if (result != 0) {
        image_.removeWorkDirectory();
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
        image_.removeWorkDirectory();
        return ExitInternal;
    }
    workerRunning_ = true;
    result = device_.open();
    if (result == 0) {
        serviceNotifier().ready();
        loop();
        serviceNotifier().stopping();
        finish();
        if (image_.pending() && image_.readOnly()) {
            image_.tellNotWritten();
        } else if (image_.pending()) {
            complain("%s: changes could not be saved before exiting", image_.path().c_str());
            image_.rescue();
            result = ExitNotSaved;
        }
    }
    if (workerRunning_) {
        stopCommandWorker(unit_, worker_);
        workerRunning_ = false;
    }
    journal_.end(image_.pending());
    device_.close();
    image_.removeWorkDirectory();
    return result;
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
        saved = image_.save(true);
    }
    link_.close();
    stopCommandWorker(unit_, worker_);
    workerRunning_ = false;
    // A save that just failed is not repeated unless there is more to save.
    if (saving && image_.pending() && (!tried || saved || image_.changeCount() != triedChanges))
        image_.save(true);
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
